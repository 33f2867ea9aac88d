#include "scheduler/retention.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "common/error.h"

namespace tarvel {
namespace {

TEST(RetentionWindows, ReadSecondsPerTableAsMilliseconds) {
  EXPECT_EQ(parse_retention_windows({}), RetentionConfig{});
  const RetentionConfig all = parse_retention_windows(
      {{"archived_jobs", 1}, {"dead_letter", 2}, {"task_logs", 3}, {"task_metrics", 0}, {"job_errors", 5}});
  EXPECT_EQ(all, (RetentionConfig{1000, 2000, 3000, 0, 5000}));
  EXPECT_EQ(parse_retention_windows({{"task_logs", 7}}).task_logs_ttl_ms, 7000);
}

TEST(RetentionWindows, RefusalsInMapOrderValueBeforeName) {
  const int64_t too_large = std::numeric_limits<int64_t>::max() / 1000 + 1;
  const struct {
    std::map<std::string, int64_t> windows;
    const char* text;
  } cases[] = {
      {{{"archived_jobs", -1}}, "retention windows must be non-negative"},
      {{{"archived_jobs", too_large}}, "retention window too large, would overflow"},
      {{{"jobs", 1}}, "unknown retention table 'jobs'"},
      // A negative value under an unknown name reports the value.
      {{{"nope", -1}}, "retention windows must be non-negative"},
      // Entries are judged in name order: "archived_jobs" < "zzz".
      {{{"zzz", 1}, {"archived_jobs", -5}}, "retention windows must be non-negative"},
  };
  for (const auto& c : cases) {
    try {
      parse_retention_windows(c.windows);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Config);
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

}  // namespace
}  // namespace tarvel
