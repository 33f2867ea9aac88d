// OwnedThread: a named thread that belongs to exactly one object.
//
//   auto body = [state, &clock, next = clock.monotonic_now() + interval](const StopFlag& stop) mutable {
//     while (stop.sleep_until(clock, next)) {
//       if (clock.monotonic_now() < next) continue;  // woken early
//       next += interval;
//       pass(*state);
//     }
//   };
//   maintenance_ = OwnedThread("tarvel-pool", "tarvel_core::storage::pool", std::move(body));
//
// (The first deadline is read before the thread starts, so the schedule does
// not depend on when the thread first runs; a test that advances a
// ManualClock right after starting the owner relies on that.)
//
// What it promises:
//   - the body runs on a new thread whose OS name is `name` (cut to what the
//     platform allows) and gets a StopFlag to poll and to sleep on;
//   - nothing the body throws escapes: the exception is caught and logged at
//     error level under `log_target`, naming the thread, and the thread ends;
//   - request_stop() sets the flag, calls the `wake` callback given at start
//     (for a body blocked elsewhere, e.g. closing the channel it receives
//     on), and ends any sleep of the StopFlag at once;
//   - stop_and_join(), and the destructor, request a stop and join, so the
//     thread is gone before its owner is. Called on the thread itself (its
//     owner destroyed from inside the body) it cannot join: it requests the
//     stop and detaches instead, and the body must not touch its owner after
//     that.
//
// The body must watch the flag (or be woken by `wake`) and return soon after
// a stop: the owner's destructor waits for it.
//
// Thread-safety: request_stop() and wake() may be called from any thread;
// stop_and_join() and the destructor belong to the owner (one thread). A
// StopFlag is safe to read and sleep on from the body while the owner stops.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/notify.h"

namespace tarvel {

// Gives the calling thread an OS name (cut to what the platform allows).
void set_current_thread_name(const std::string& name);

class StopFlag {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  StopFlag() = default;
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  bool stop_requested() const noexcept { return stop_.load(std::memory_order_acquire); }

  // Sleeps until `deadline`, a stop, or a wake() of the owning thread.
  // Returns false when a stop was requested (the body should return), true
  // otherwise, early or not.
  bool sleep_until(TimePoint deadline) const {
    if (!stop_requested()) wake_.wait_until(deadline);
    return !stop_requested();
  }

  // As above with the deadline read on `clock` (see Clock::wait_until): a
  // ManualClock ends the sleep when advanced to the deadline.
  bool sleep_until(const Clock& clock, Clock::TimePoint deadline) const {
    if (!stop_requested()) clock.wait_until(wake_, deadline);
    return !stop_requested();
  }

  template <class Rep, class Period>
  bool sleep_for(std::chrono::duration<Rep, Period> timeout) const {
    return sleep_until(std::chrono::steady_clock::now() + timeout);
  }

  // Sleeps until a stop or a wake(); same answer as sleep_until.
  bool wait() const {
    if (!stop_requested()) wake_.wait();
    return !stop_requested();
  }

 private:
  friend class OwnedThread;

  void request() {
    stop_.store(true, std::memory_order_release);
    wake_.notify();
  }

  std::atomic<bool> stop_{false};
  mutable Notify wake_;
};

// Runs `body()` on a new named thread that nobody owns or joins: for work
// that may block without bound (a network call to a server that never
// answers) and must not hold up its caller's owner. The body must own
// everything it touches (capture by value or shared_ptr). Nothing it throws
// escapes: it is logged at error level under `log_target`. Returns false,
// running nothing, when the thread cannot be started.
bool start_unowned_thread(std::string name, std::string log_target, std::function<void()> body) noexcept;

class OwnedThread {
 public:
  // No thread; stop_and_join() does nothing.
  OwnedThread() noexcept = default;

  // Starts `body(const StopFlag&)` on a new thread. Throws std::system_error
  // when the thread cannot be started.
  template <class Body>
  OwnedThread(std::string name, std::string log_target, Body body, std::function<void()> wake = {})
      : state_(std::make_shared<State>(std::move(name), std::move(log_target), std::move(wake))) {
    thread_ = std::thread([state = state_, body = std::move(body)]() mutable {
      run(
          *state, [](void* b, const StopFlag& stop) { (*static_cast<Body*>(b))(stop); }, &body);
    });
  }

  OwnedThread(OwnedThread&& other) noexcept = default;
  // Stops and joins the thread this object owned first.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  ~OwnedThread() { stop_and_join(); }

  // Asks the body to stop and wakes it; does not wait.
  void request_stop() noexcept;

  // Ends the body's current or next StopFlag sleep early, without a stop.
  void wake() noexcept;

  // request_stop(), then waits for the body to return. Idempotent.
  void stop_and_join() noexcept;

  // Whether a thread was started and not yet joined or detached.
  bool running() const noexcept { return thread_.joinable(); }

 private:
  struct State {
    State(std::string n, std::string t, std::function<void()> w)
        : name(std::move(n)), log_target(std::move(t)), wake(std::move(w)) {}
    const std::string name;
    const std::string log_target;
    const std::function<void()> wake;
    StopFlag stop;
  };

  // The thread entry: names the thread, runs the body, catches and logs.
  static void run(State& state, void (*call)(void*, const StopFlag&), void* body) noexcept;

  // Shared with the thread, so a detached thread keeps its state alive.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tarvel
