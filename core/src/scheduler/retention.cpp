#include "scheduler/retention.h"

#include <fmt/format.h>

#include "common/checked.h"
#include "common/error.h"

namespace tarvel {

RetentionConfig parse_retention_windows(const std::map<std::string, int64_t>& windows) {
  RetentionConfig config;
  for (const auto& [table, seconds] : windows) {
    // The value is judged before the name, so a negative value under an
    // unknown name reports the value.
    if (seconds < 0) throw QueueError::config("retention windows must be non-negative");
    const std::optional<int64_t> millis = checked_seconds_to_millis(seconds);
    if (!millis) throw QueueError::config("retention window too large, would overflow");
    if (table == "archived_jobs") {
      config.archived_jobs_ttl_ms = millis;
    } else if (table == "dead_letter") {
      config.dead_letter_ttl_ms = millis;
    } else if (table == "task_logs") {
      config.task_logs_ttl_ms = millis;
    } else if (table == "task_metrics") {
      config.task_metrics_ttl_ms = millis;
    } else if (table == "job_errors") {
      config.job_errors_ttl_ms = millis;
    } else {
      throw QueueError::config(fmt::format("unknown retention table '{}'", table));
    }
  }
  return config;
}

}  // namespace tarvel
