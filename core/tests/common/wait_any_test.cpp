#include "common/wait_any.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarvel {
namespace {

using namespace std::chrono_literals;

TEST(WaitAny, TakesOnePermitStartingAtTheRandomEvent) {
  ManualClock clock;
  Notify a, b;
  Notify* events[] = {&a, &b};
  const auto deadline = clock.monotonic_now() + 50ms;
  a.notify();
  b.notify();
  // Start at event 1 (b), then 2 (the timer, not due), then 0.
  EXPECT_EQ(wait_any(clock, events, deadline, 1), std::optional<size_t>(1));
  // b's permit is gone, a's is kept.
  EXPECT_EQ(wait_any(clock, events, deadline, 1), std::optional<size_t>(0));
  EXPECT_FALSE(a.try_take());
  // With the deadline passed and a permit stored, the start decides.
  b.notify();
  clock.advance(50ms);
  EXPECT_EQ(wait_any(clock, events, deadline, 2), std::nullopt);
  EXPECT_EQ(wait_any(clock, events, deadline, 0), std::optional<size_t>(1));
}

TEST(WaitAny, WakesOnANotifyFromAnotherThreadOrOnTheClock) {
  ManualClock clock;
  Notify a, b;
  Notify* events[] = {&a, &b};
  std::thread notifier([&] { b.notify(); });
  EXPECT_EQ(wait_any(clock, events, clock.monotonic_now() + 1h, 0), std::optional<size_t>(1));
  notifier.join();

  std::optional<size_t> got = 0;
  std::atomic<bool> done{false};
  const auto start = clock.monotonic_now();
  std::thread waiter([&] {
    got = wait_any(clock, events, start + 100ms, 0);
    done = true;
  });
  // The wait ends only once the clock reaches its deadline.
  while (!done) {
    clock.advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_GE(clock.monotonic_now() - start, 100ms);
  EXPECT_FALSE(a.try_take());
}

}  // namespace
}  // namespace tarvel
