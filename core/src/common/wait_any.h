// wait_any: the first of several notifies and a timer.
//
// A loop that sleeps until it is told to stop, told there is work, or its
// timer runs out waits on all three at once:
//
//   Notify* events[] = {&shutdown, &wake_up};
//   std::optional<size_t> got = wait_any(clock, events, deadline, random_u64());
//   // got: the index of the notify whose permit was taken, or nullopt when
//   // the deadline came first.
//
// Exactly one event is taken per call: one permit of one notify, or the
// timer. When several are ready the check starts at event random % (n + 1)
// (the timer being event n) and goes round in index order, so none is
// favoured. Permits of the other notifies stay stored for the next wait.
//
// The deadline is a reading of `clock`'s monotonic_now() plus a duration; a
// ManualClock ends the wait when it is advanced to it, so tests step a loop
// through its timers without sleeping.
//
// Thread-safety: any thread may notify the notifies meanwhile. The notifies
// must outlive the call; a notify should have one waiting thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/clock.h"
#include "common/notify.h"

namespace tarvel {

std::optional<size_t> wait_any(const Clock& clock, std::span<Notify* const> notifies,
                               Clock::TimePoint deadline, uint64_t random);

// Registers `listener` on every notify of a list for its lifetime (each
// notify() of theirs then also notifies the listener). Used by wait_any.
class NotifyListening {
 public:
  NotifyListening(std::span<Notify* const> notifies, Notify& listener);
  ~NotifyListening();
  NotifyListening(const NotifyListening&) = delete;
  NotifyListening& operator=(const NotifyListening&) = delete;

 private:
  std::span<Notify* const> notifies_;
  Notify& listener_;
};

}  // namespace tarvel
