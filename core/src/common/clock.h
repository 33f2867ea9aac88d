// Clock: the time source a loop or a store is given, so tests can drive it.
//
// A Clock answers two readings: the wall-clock instant in Unix milliseconds
// (what gets stamped on rows and compared with stored times) and a monotonic
// time point (what ages, intervals and sleeps are measured with). Code that
// decides by time takes a `const Clock&` and reads it, instead of reading the
// wall or std::chrono::steady_clock itself; production passes system_clock(),
// tests a ManualClock of their own, one per object under test.
//
// Sleeping until a deadline of a Clock: Clock::wait_until(notify, deadline)
// waits on a Notify until it is notified or the clock reaches the deadline.
// On the system clock that is an ordinary timed wait. On a ManualClock no
// real time counts: the wait ends when advance() moves the clock to the
// deadline (or past it), so a test steps a loop through its timers without
// sleeping. The deadline must be a reading of the same clock's
// monotonic_now() plus a duration.
//
// Thread-safety: every member of both clocks may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/notify.h"

namespace tarvel {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The wall-clock instant in Unix milliseconds (see common/time.h).
  virtual int64_t now_millis() const = 0;

  // A reading that never goes backwards, for ages and deadlines.
  virtual TimePoint monotonic_now() const = 0;

  // Waits until `notify` gives a permit (takes it, returns true) or this
  // clock's monotonic_now() reaches `deadline` (returns false).
  virtual bool wait_until(Notify& notify, TimePoint deadline) const { return notify.wait_until(deadline); }
};

// The process-wide real clock: now_millis() of common/time.h (so a
// ScopedClockPin pins it too) and std::chrono::steady_clock. Lives for the
// whole process.
const Clock& system_clock();

// A clock that moves only when told to, for tests. It starts at the given
// wall instant and at a fixed monotonic point; its monotonic readings are
// not comparable with std::chrono::steady_clock::now().
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t wall_millis = 0);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  int64_t now_millis() const override;
  TimePoint monotonic_now() const override;

  // Pins the wall reading (backwards too, as a wall clock may step); the
  // monotonic reading does not move.
  void set_millis(int64_t wall_millis);

  // Moves both readings forward by `step` (negative steps count as zero;
  // the wall reading saturates) and wakes every wait_until in progress on
  // this clock so it can see whether its deadline has come.
  void advance(std::chrono::milliseconds step);

  bool wait_until(Notify& notify, TimePoint deadline) const override;

 private:
  mutable std::mutex mutex_;
  int64_t wall_millis_;  // guarded by mutex_
  TimePoint monotonic_;  // guarded by mutex_
  // The notifies that wait_until calls are waiting on right now, once per
  // call (guarded by mutex_).
  mutable std::vector<Notify*> waiting_;
};

}  // namespace tarvel
