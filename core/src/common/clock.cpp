#include "common/clock.h"

#include <algorithm>

#include "common/checked.h"
#include "common/time.h"

namespace tarvel {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t now_millis() const override { return tarvel::now_millis(); }
  TimePoint monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& system_clock() {
  // Never destroyed: threads that outlive static destruction may still read it.
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}

ManualClock::ManualClock(int64_t wall_millis) : wall_millis_(wall_millis), monotonic_() {}

int64_t ManualClock::now_millis() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wall_millis_;
}

Clock::TimePoint ManualClock::monotonic_now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return monotonic_;
}

void ManualClock::set_millis(int64_t wall_millis) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_millis_ = wall_millis;
}

void ManualClock::advance(std::chrono::milliseconds step) {
  const int64_t ms = std::max<int64_t>(step.count(), 0);
  std::lock_guard<std::mutex> lock(mutex_);
  wall_millis_ = saturating_add(wall_millis_, ms);
  monotonic_ += std::chrono::milliseconds(ms);
  // Poked under mutex_: a waiter unregisters under it too, so no notify
  // here can be gone yet.
  for (Notify* notify : waiting_) notify->poke();
}

bool ManualClock::wait_until(Notify& notify, TimePoint deadline) const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(&notify);
  }
  struct Unregister {
    const ManualClock& clock;
    Notify* notify;
    ~Unregister() {
      std::lock_guard<std::mutex> lock(clock.mutex_);
      clock.waiting_.erase(std::find(clock.waiting_.begin(), clock.waiting_.end(), notify));
    }
  } unregister{*this, &notify};

  for (;;) {
    // The poke count is read before the clock: an advance after this point
    // moves the count, so the wait below cannot miss it.
    const uint64_t seen = notify.pokes();
    if (notify.try_take()) return true;
    if (monotonic_now() >= deadline) return false;
    if (notify.wait_permit_or_poke(seen)) return true;
  }
}

}  // namespace tarvel
