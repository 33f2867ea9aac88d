// Notify: a wake-up with a single stored permit.
//
// notify() hands a permit to the waiter. A waiter that is already blocked
// wakes and takes it; when nobody waits the permit is stored, and the next
// wait takes it and returns at once. Notices given before that wait merge
// into the one stored permit: n notifies without a wait in between release
// exactly one wait. A wait that ends by timing out leaves no permit behind
// and takes none.
//
// Meant for one waiting thread (a loop that sleeps until it has work) and
// any number of notifying threads. With several waiters each permit still
// releases only one of them.
//
// Thread-safety: every member may be called from any thread at any time.
// Waits use std::chrono::steady_clock deadlines; to wait on the deadline of
// an injected Clock use Clock::wait_until (common/clock.h), which lets a
// ManualClock end the wait when it is advanced instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarvel {

class ManualClock;

class Notify {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Gives the permit (keeps it stored when nobody waits). The waiter is
  // signalled under the lock, so it may destroy the Notify as soon as its
  // wait returns: the notifier no longer touches it by then.
  void notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    permit_ = true;
    cv_.notify_one();
    // A wait on several notifies (common/wait_any.h) listens here too. The
    // listener is never itself listened to, so locks nest one deep only.
    for (Notify* listener : listeners_) listener->notify();
  }

  // Blocks until a permit is there, and takes it.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return permit_; });
    permit_ = false;
  }

  // Takes a permit, waiting for one until `deadline`. Returns true when a
  // permit was taken, false on time-out.
  bool wait_until(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

  // Takes a stored permit without waiting; returns whether there was one.
  bool try_take() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool had = permit_;
    permit_ = false;
    return had;
  }

 private:
  friend class ManualClock;
  friend class NotifyListening;

  // For NotifyListening: every later notify() also notifies `listener`.
  void add_listener(Notify* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(listener);
  }
  void remove_listener(Notify* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (*it == listener) {
        listeners_.erase(it);
        return;
      }
    }
  }

  // For ManualClock: the count of pokes so far, read before the waiter looks
  // at its clock, so a poke between that look and the wait is not missed.
  uint64_t pokes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pokes_;
  }

  // For ManualClock: wakes every waiter to look at its clock again. Stores
  // no permit.
  void poke() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pokes_;
    cv_.notify_all();
  }

  // For ManualClock: waits until a permit is there (takes it, returns true)
  // or the poke count moved past `seen` (returns false).
  bool wait_permit_or_poke(uint64_t seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return permit_ || pokes_ != seen; });
    if (!permit_) return false;
    permit_ = false;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;  // guarded by mutex_
  uint64_t pokes_ = 0;   // guarded by mutex_
  std::vector<Notify*> listeners_;  // guarded by mutex_
};

}  // namespace tarvel
