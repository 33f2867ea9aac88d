/*
 * Checks the texts a scheduler reads its run options from: rates such as "100/m", a task's
 * rate_limit, retry_budget and on_excess options, and the per-queue JSON configuration with its
 * CoDel members. Accepted inputs are compared field by field. Refused ones must throw a Config
 * error with an exact text or come back empty.
 */
#include "scheduler/run_options.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/error.h"

namespace tarvel {
namespace {

// A rate is a count, a slash and a unit, with any white space around each part. per_second is the
// count over the unit's seconds, so 100/m gives 100/60. A count may carry a sign, a bare dot or an
// exponent, and overflow becomes infinity.
TEST(RateText, ReadsCountAndUnitStrictly) {
  struct Case {
    const char* text;
    double count, per_second;
  };
  const Case rates[] = {
      {"100/m", 100, 100.0 / 60},
      {" 10 / s ", 10, 10},
      {"\xC2\xA0" "10\xE3\x80\x80/\tsec\n", 10, 10},  // Unicode white space too
      {"1/hour", 1, 1.0 / 3600},
      {"1e3/h", 1000, 1000.0 / 3600},
      {"+.5/min", 0.5, 0.5 / 60},
      {"5./hr", 5, 5.0 / 3600},
      {"0/second", 0, 0},
      {"INF/s", INFINITY, INFINITY},
      {"1e999/s", INFINITY, INFINITY},
  };
  for (const Case& c : rates) {
    std::optional<RateSpec> r = parse_rate_text(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->count, c.count) << c.text;
    EXPECT_DOUBLE_EQ(r->per_second, c.per_second) << c.text;
  }
  const char* not_rates[] = {"100/mins", "100", "100/m/s", "abc/s", "100/d", "100/M", "0x10/s", "1_000/s",
                             "1 0/s", "./s", "1e/s", "1e+/s", "/s", "10/", "nan/s", "-1/s", "-inf/m"};
  for (const char* text : not_rates) EXPECT_FALSE(parse_rate_text(text)) << text;
}

TEST(RateText, TaskOptionsAndOnExcessRefuseWithTheirTexts) {
  EXPECT_FALSE(parse_task_rate_option(std::nullopt, "rate_limit", "t"));
  // 6 per minute is 0.1 per second.
  EXPECT_EQ(parse_task_rate_option("6/m", "retry_budget", "t"), (RateSpec{6, 0.1}));
  struct Case {
    std::optional<std::string> text;
    std::string option;
    std::string message;
  };
  const Case refused[] = {
      {"100/mins", "rate_limit", "invalid rate_limit 100/mins for task t: expected a rate like \"100/m\""},
      {"NaN/s", "retry_budget", "invalid retry_budget NaN/s for task t: expected a rate like \"100/m\""},
      {"-5/s", "rate_limit", "invalid rate_limit -5/s for task t: expected a rate like \"100/m\""},
  };
  for (const Case& c : refused) {
    try {
      parse_task_rate_option(c.text, c.option, "t");
      ADD_FAILURE() << *c.text;
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Config);
      EXPECT_EQ(e.text(), c.message);
    }
  }

  // Only the exact word "drop" answers true. Absence and "defer" answer false, and any other
  // spelling, case included, throws.
  EXPECT_FALSE(parse_on_excess(std::nullopt, "t"));
  EXPECT_FALSE(parse_on_excess("defer", "t"));
  EXPECT_TRUE(parse_on_excess("drop", "t"));
  try {
    parse_on_excess("Drop", "t");
    ADD_FAILURE();
  } catch (const QueueError& e) {
    EXPECT_EQ(e.text(), "invalid on_excess Drop for task t: expected \"defer\" or \"drop\"");
  }
}

// CoDel needs both members as integers, so a 0 target, a missing interval, 5.0 or an array give
// nothing.
TEST(QueueConfigs, EveryKeyGetsAnEntryAndMalformedMembersAreSkipped) {
  EXPECT_EQ(parse_queue_codel_settings(parse_json_value(R"({"codel_target_ms":5,"codel_interval_ms":100})")),
            (CodelSettings{5, 100}));
  for (const char* no : {R"({"codel_target_ms":0,"codel_interval_ms":100})", R"({"codel_target_ms":5})",
                         R"({"codel_target_ms":5.0,"codel_interval_ms":100})", "[5, 100]"}) {
    EXPECT_FALSE(parse_queue_codel_settings(parse_json_value(no))) << no;
  }

  const QueueRunSettings s = parse_queue_configs(R"({
    "a": {"rate_limit": "120/m", "max_concurrent": 4, "dispatch_order": "lifo",
          "codel_target_ms": 5, "codel_interval_ms": 100},
    "b": {"rate_limit": "-1/m", "max_concurrent": 4.0, "dispatch_order": "LIFO"},
    "c": 7,
    "d": {"max_concurrent": 4294967296, "rate_limit": 3}
  })");
  // Every top-level key keeps an entry in input order. A non-object member such as "c", or members
  // whose fields are all malformed such as "b" and "d", get default settings. For "a", 120/m gives
  // BucketLimit{120, 2}, since 120 / 60 = 2.
  ASSERT_EQ(s.queues.size(), 4u);
  EXPECT_EQ(s.queues[0].first, "a");
  EXPECT_EQ(s.queues[0].second, (QueueSettings{BucketLimit{120, 2}, 4}));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(s.queues[i].second, QueueSettings{}) << s.queues[i].first;
  EXPECT_EQ(s.newest_first, (std::set<std::string>{"a"}));
  ASSERT_EQ(s.codel.size(), 1u);
  EXPECT_EQ(s.codel[0], (std::pair<std::string, CodelSettings>{"a", {5, 100}}));

  // Empty, unparseable or non-object input gives empty settings rather than an error.
  for (const char* ignored : {"", "not json", "[1]", "\"a\""}) {
    const QueueRunSettings none = parse_queue_configs(ignored);
    EXPECT_TRUE(none.queues.empty() && none.codel.empty() && none.newest_first.empty()) << ignored;
  }
}

}  // namespace
}  // namespace tarvel
