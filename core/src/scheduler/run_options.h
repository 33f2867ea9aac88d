// The texts a worker run is configured with, read into scheduler values:
// rates ("100/m"), a task's on_excess, and the per-queue settings object.
// Pure functions; a refusal is QueueError::config with the text the host
// shows as its ValueError.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "scheduler/codel.h"
#include "scheduler/task_config.h"

namespace tarvel {

// A parsed rate: `count` per unit, and the same count per second.
struct RateSpec {
  double count = 0;
  double per_second = 0;

  BucketLimit bucket() const { return BucketLimit{count, per_second}; }
  bool operator==(const RateSpec&) const = default;
};

// "<count>/<unit>": exactly one "/", both parts trimmed of white space
// (Unicode's, not only ASCII's). The count is a decimal float (sign,
// digits with an optional point, optional exponent; or inf, infinity, nan
// in any case); the unit one of s sec second, m min minute, h hr hour,
// exactly. A count that is NaN or negative is no rate either: a NaN bucket
// never grants and cannot be stored, and a negative one would refuse every
// job. Absent when the text is not a rate.
std::optional<RateSpec> parse_rate_text(std::string_view text);

// A task's rate option ("rate_limit" or "retry_budget"): none gives none;
// a text that is not a rate throws QueueError::config
// "invalid {option} {text} for task {task}: expected a rate like "100/m"".
std::optional<RateSpec> parse_task_rate_option(const std::optional<std::string>& text, std::string_view option,
                                               std::string_view task_name);

// A task's on_excess: none and "defer" give false, "drop" gives true;
// another text throws QueueError::config
// "invalid on_excess {text} for task {task}: expected "defer" or "drop"".
bool parse_on_excess(const std::optional<std::string>& text, std::string_view task_name);

// Both "codel_target_ms" and "codel_interval_ms" of an object, as integers
// from 1 to 2^63-1; absent otherwise (no error).
std::optional<CodelSettings> parse_queue_codel_settings(const JsonValue& value);

// The per-queue settings object of a run: queue name to {rate_limit,
// max_concurrent, codel_target_ms, codel_interval_ms, dispatch_order}.
// Every key gets an entry (its members possibly absent); a member of the
// wrong form is skipped, and a text that is not a JSON object gives
// nothing at all. No error.
struct QueueRunSettings {
  std::vector<std::pair<std::string, QueueSettings>> queues;
  std::vector<std::pair<std::string, CodelSettings>> codel;
  std::set<std::string> newest_first;
};
QueueRunSettings parse_queue_configs(std::string_view json_text);

}  // namespace tarvel
