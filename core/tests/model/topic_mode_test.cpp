/*
 * Checks that only the exact names 'log' and 'fanout' parse as subscription modes, that any other
 * text throws a QueueError quoting it, and that split_at_pipe splits a name in two at its first
 * '|'.
 */
#include "model/topic_mode.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace tarvel {
namespace {

TEST(TopicMode, HostModesAreExactAndSubscriptionMembersSplitAtTheFirstPipe) {
  EXPECT_EQ(parse_subscription_mode("log"), TopicMode::Log);
  EXPECT_EQ(parse_subscription_mode("fanout"), TopicMode::Fanout);
  for (const char* bad : {"Fanout", "LOG", ""}) {
    try {
      parse_subscription_mode(bad);
      ADD_FAILURE() << bad;
    } catch (const QueueError& e) {
      EXPECT_EQ(e.text(), std::string("unknown subscription mode '") + bad + "' (expected 'fanout' or 'log')");
    }
  }
  EXPECT_EQ(default_subscription_mode(), "fanout");

  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(split_at_pipe("orders|audit"), (Pair{"orders", "audit"}));
  // The cut is made at the first pipe only, so any later pipes stay inside the second part.
  EXPECT_EQ(split_at_pipe("a|b|c"), (Pair{"a", "b|c"}));
  EXPECT_EQ(split_at_pipe("|x"), (Pair{"", "x"}));
  EXPECT_FALSE(split_at_pipe("plain"));
}

}  // namespace
}  // namespace tarvel
