// CoDel shedding of a queue's dequeued jobs under sustained overload.
//
// The sojourn of a job is how long it has waited past its due time. While a
// queue's sojourns stay at or above its target for longer than an interval,
// jobs are shed (moved to the dead-letter queue) at a rate that grows with
// the square root of the sheds of the episode. A sojourn below the target
// ends the episode; the shed count is kept so that an episode starting
// again soon after resumes near its old rate.
#pragma once

#include <cstdint>

namespace tarvel {

// A queue's CoDel settings; both positive.
struct CodelSettings {
  int64_t target_ms = 0;
  int64_t interval_ms = 0;

  bool operator==(const CodelSettings&) const = default;
};

struct CodelState {
  int64_t first_above_time = 0;  // 0: last sojourn below target
  int64_t drop_next = 0;         // earliest next shed while dropping
  uint32_t count = 0;            // sheds of the current (or last) episode
  bool dropping = false;

  bool operator==(const CodelState&) const = default;
};


// interval / sqrt(count), truncated, at least 1.
int64_t codel_control_interval(int64_t interval_ms, uint32_t count);

// The sojourn of a job due at `scheduled_at`, seen at `now` (0 when due in
// the future).
int64_t codel_sojourn(int64_t now, int64_t scheduled_at);

// Advances the queue's state for one job with `sojourn` at `now`; true when
// the job is to be shed.
bool codel_should_shed(CodelState& state, const CodelSettings& settings, int64_t sojourn, int64_t now);

}  // namespace tarvel
