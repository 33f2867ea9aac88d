// What admission and the poller decide without storage: the outcome of a
// rate-limit excess and its deferral, and the queues a poll may take from.
#include <gtest/gtest.h>

#include "scheduler/active_queues.h"
#include "scheduler/rate_limit_excess.h"

namespace tarvel {
namespace {

// true asks for a drop that names the queue or task subject; false defers by 1000 ms.
TEST(RateLimitExcess, DropNamesTheBucketAndDeferWaitsOneSecond) {
  EXPECT_EQ(rate_limit_excess_outcome(true, rate_limit_queue_subject("emails")),
            AdmissionOutcome(Drop{"rate_limit: queue 'emails' is over its dispatch rate limit, and "
                                  "its on_excess is drop"}));
  EXPECT_EQ(rate_limit_excess_outcome(true, rate_limit_task_subject("send_mail")),
            AdmissionOutcome(Drop{"rate_limit: task 'send_mail' is over its dispatch rate limit, "
                                  "and its on_excess is drop"}));
  EXPECT_EQ(rate_limit_excess_outcome(false, rate_limit_queue_subject("emails")),
            AdmissionOutcome(Defer{1000}));
  EXPECT_EQ(kRateLimitShedMarker, R"({"shed":"rate_limit"})");
}

TEST(RateLimitExcess, DeferredDueTimeJittersUpToHalfTheDelay) {
  struct Case {
    int64_t now;
    int64_t delay;
    uint64_t random;
    int64_t due;
  };
  // The jitter is random % (delay / 2 + 1): with delay 1000 it is taken modulo 501, so random 500
  // adds 500 and random 501 adds 0. A delay of 0 adds nothing, and a sum past INT64_MAX stops at
  // INT64_MAX.
  const Case cases[] = {
      {100, 1000, 0, 1100},
      {100, 1000, 500, 1600},
      {100, 1000, 501, 1100},
      {100, 1000, UINT64_MAX, 100 + 1000 + static_cast<int64_t>(UINT64_MAX % 501)},
      {100, 1, 7, 101},
      {100, 0, 7, 100},
      {INT64_MAX - 10, 1000, 3, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deferred_due_at(c.now, c.delay, c.random), c.due) << c.delay << " " << c.random;
  }
}

TEST(ActiveQueues, PausedNamesDropOutInConfiguredOrder) {
  // Paused names drop out while duplicates and order are kept, and a paused name that is not
  // configured changes nothing.
  EXPECT_EQ(active_queue_names({"a", "b", "a"}, {"b"}), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(active_queue_names({"a", "b"}, {"c"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(active_queue_names({"a"}, {"a"}).empty());
}

}  // namespace
}  // namespace tarvel
