// The retention windows of a queue: how long each history table keeps its
// rows before the retention pass deletes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarvel {

// Explicit retention windows in milliseconds, one per table, in this order.
// A window is on only when present. A queue without a configuration at all
// leaves the choice of windows to the core's defaults.
struct RetentionConfig {
  std::optional<int64_t> archived_jobs_ttl_ms;
  std::optional<int64_t> dead_letter_ttl_ms;
  std::optional<int64_t> task_logs_ttl_ms;
  std::optional<int64_t> task_metrics_ttl_ms;
  std::optional<int64_t> job_errors_ttl_ms;

  bool operator==(const RetentionConfig&) const = default;
};

// Reads windows given as seconds per table name. Per entry, in the map's
// order, throws QueueError::config with the text: "retention windows must be
// non-negative" for a negative value, "retention window too large, would
// overflow" for a value whose milliseconds leave the signed 64-bit range,
// then "unknown retention table '{}'" for a name outside the five tables.
// An empty map gives a configuration with every window off.
RetentionConfig parse_retention_windows(const std::map<std::string, int64_t>& windows);

}  // namespace tarvel
