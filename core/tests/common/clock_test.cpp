#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "common/time.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenToldAndEachClockByItself) {
  ManualClock clock(1'000);
  ManualClock other(5);
  const Clock::TimePoint start = clock.monotonic_now();
  EXPECT_EQ(clock.now_millis(), 1'000);

  clock.advance(250ms);
  EXPECT_EQ(clock.now_millis(), 1'250);
  EXPECT_EQ(clock.monotonic_now() - start, 250ms);

  // The wall reading may step back; the monotonic one never does.
  clock.set_millis(10);
  clock.advance(-5s);
  EXPECT_EQ(clock.now_millis(), 10);
  EXPECT_EQ(clock.monotonic_now() - start, 250ms);

  clock.set_millis(std::numeric_limits<int64_t>::max() - 1);
  clock.advance(1s);
  EXPECT_EQ(clock.now_millis(), std::numeric_limits<int64_t>::max());

  EXPECT_EQ(other.now_millis(), 5);
}

// A wait on a ManualClock ends by time only once the clock has been advanced
// to its deadline, however the advances are cut, and never sleeps on the
// real clock.
TEST(ManualClock, AWaitEndsWhenTheClockReachesItsDeadline) {
  ManualClock clock;
  Notify notify;
  const Clock::TimePoint deadline = clock.monotonic_now() + 10s;
  std::atomic<bool> done{false};
  Clock::TimePoint ended_at{};
  std::thread waiter([&] {
    EXPECT_FALSE(clock.wait_until(notify, deadline));
    ended_at = clock.monotonic_now();
    done = true;
  });
  for (int i = 0; i < 20 && !done; ++i) clock.advance(1s);
  waiter.join();
  EXPECT_GE(ended_at, deadline);
}

TEST(ManualClock, ANoticeEndsTheWaitBeforeItsDeadline) {
  ManualClock clock;
  Notify notify;
  std::thread waiter([&] { EXPECT_TRUE(clock.wait_until(notify, clock.monotonic_now() + 1h)); });
  clock.advance(1s);
  notify.notify();
  waiter.join();

  // A permit stored before the wait wins even over a deadline already passed.
  notify.notify();
  EXPECT_TRUE(clock.wait_until(notify, clock.monotonic_now()));
  EXPECT_FALSE(clock.wait_until(notify, clock.monotonic_now()));
}

TEST(SystemClock, ReadsTheProcessClockAndHonoursAPin) {
  const Clock& clock = system_clock();
  EXPECT_EQ(&clock, &system_clock());
  {
    ScopedClockPin pin(1'234);
    EXPECT_EQ(clock.now_millis(), 1'234);
  }
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(clock.monotonic_now(), before);
  Notify notify;
  EXPECT_FALSE(clock.wait_until(notify, clock.monotonic_now() + 1ms));
}

// Advances racing with waits that register and unregister: every wait ends
// either on its notice or at its deadline, and none hangs.
TEST(ManualClockStress, AdvancesRacingWithWaitsLoseNoWakeUp) {
  ManualClock clock;
  constexpr int kWaiters = 4;
  constexpr int kRounds = 300;
  std::atomic<int> finished{0};
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      Notify notify;
      for (int i = 0; i < kRounds; ++i) {
        const Clock::TimePoint deadline = clock.monotonic_now() + 3ms;
        if (!clock.wait_until(notify, deadline)) {
          EXPECT_GE(clock.monotonic_now(), deadline);
        }
      }
      finished.fetch_add(1);
    });
  }
  while (finished.load() < kWaiters) clock.advance(1ms);
  for (std::thread& t : waiters) t.join();
}

}  // namespace
}  // namespace tarvel
