// CutOff: a moment after which no pause lasts.
//
//   CutOff cut_off;                                      // none yet: pauses run out
//   cut_off.pause_until(clock, clock.monotonic_now() + 100ms);   // on any thread
//   cut_off.cut_at(clock.monotonic_now());               // elsewhere: ends it now
//
// A pause ends at its own deadline or at the cut-off, whichever comes
// first. The cut-off only moves earlier: cut_at() with a later moment than
// the one set leaves it as it is. A pause in progress sees a new cut-off at
// once; once the clock has passed the cut-off, every pause returns without
// waiting.
//
// Deadlines and the cut-off are readings of one clock's monotonic_now()
// plus a duration (see Clock::wait_until): on a ManualClock a pause ends
// when the clock is advanced to the earlier of the two.
//
// Thread-safety: every member may be called from any thread, several
// pauses at once. mutex_ guards cut_ and waiting_; a pause's Notify is
// notified under it, so it is never notified after its pause unregistered.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/notify.h"

namespace tarvel {

class CutOff {
 public:
  CutOff() = default;
  CutOff(const CutOff&) = delete;
  CutOff& operator=(const CutOff&) = delete;

  // Brings the cut-off forward to `at` (or sets it), waking the pauses.
  void cut_at(Clock::TimePoint at);

  // Waits until `deadline` or the cut-off on `clock`. True when the pause
  // ran to its deadline; false when the cut-off ended it (early or not).
  bool pause_until(const Clock& clock, Clock::TimePoint deadline);

  // The cut-off, when one is set.
  std::optional<Clock::TimePoint> at() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::TimePoint> cut_;  // guarded by mutex_
  std::vector<Notify*> waiting_;         // guarded by mutex_; one per pause in progress
};

}  // namespace tarvel
