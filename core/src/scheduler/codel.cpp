/*
 * Decides CoDel shedding for one queue. The control interval shrinks with the square root of the
 * shed count. A due time in the future gives a sojourn of zero. codel_should_shed advances the
 * queue's state once per job.
 */
#include "scheduler/codel.h"

#include <cmath>
#include <limits>

#include "common/checked.h"

namespace tarvel {

int64_t codel_control_interval(int64_t interval_ms, uint32_t count) {
  // A count of 0 acts as 1; interval 100 with count 4 gives 100/2 = 50.
  const double root = std::sqrt(static_cast<double>(count == 0 ? 1 : count));
  const int64_t v = saturating_float_to_i64(static_cast<double>(interval_ms) / root);
  return v < 1 ? 1 : v;
}

int64_t codel_sojourn(int64_t now, int64_t scheduled_at) {
  return now < scheduled_at ? 0 : saturating_sub(now, scheduled_at);
}

bool codel_should_shed(CodelState& s, const CodelSettings& settings, int64_t sojourn, int64_t now) {
  if (sojourn < settings.target_ms) {
    s.first_above_time = 0;
    s.dropping = false;
    return false;
  }
  if (s.first_above_time == 0) {
    s.first_above_time = saturating_add(now, settings.interval_ms);
    return false;
  }
  if (now < s.first_above_time) return false;
  if (s.dropping) {
    if (now < s.drop_next) return false;
    if (s.count < std::numeric_limits<uint32_t>::max()) ++s.count;
    s.drop_next = saturating_add(now, codel_control_interval(settings.interval_ms, s.count));
    return true;
  }
  s.dropping = true;
  // Re-entering within 8 intervals of the last scheduled shed resumes at count - 2 (10 becomes 8);
  // otherwise the episode restarts at 1.
  if (s.count > 2 && saturating_sub(now, s.drop_next) < saturating_mul<int64_t>(8, settings.interval_ms)) {
    s.count -= 2;
  } else {
    s.count = 1;
  }
  s.drop_next = saturating_add(now, codel_control_interval(settings.interval_ms, s.count));
  return true;
}

}  // namespace tarvel
