#include "common/cut_off.h"

#include <algorithm>

namespace tarvel {

void CutOff::cut_at(Clock::TimePoint at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cut_ && *cut_ <= at) return;
  cut_ = at;
  for (Notify* pause : waiting_) pause->notify();
}

std::optional<Clock::TimePoint> CutOff::at() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cut_;
}

bool CutOff::pause_until(const Clock& clock, Clock::TimePoint deadline) {
  Notify moved;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(&moved);
  }
  struct Unregister {
    CutOff& cut_off;
    Notify* pause;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(cut_off.mutex_);
      cut_off.waiting_.erase(std::find(cut_off.waiting_.begin(), cut_off.waiting_.end(), pause));
    }
  } unregister{*this, &moved};

  // Registered before the first look at the cut-off: a cut from here on
  // leaves a permit in `moved`, so the wait below cannot miss it.
  for (;;) {
    const std::optional<Clock::TimePoint> cut = at();
    const bool cut_first = cut && *cut <= deadline;
    const Clock::TimePoint until = cut_first ? *cut : deadline;
    if (clock.monotonic_now() >= until) return !cut_first;
    clock.wait_until(moved, until);
  }
}

}  // namespace tarvel
