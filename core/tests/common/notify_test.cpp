#include "common/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const Steady::time_point kPassed{};

TEST(Notify, NoticesWithoutAWaiterMergeIntoOneStoredPermit) {
  Notify n;
  n.notify();
  n.notify();
  n.notify();
  EXPECT_TRUE(n.wait_until(kPassed));   // the stored permit, at once
  EXPECT_FALSE(n.wait_until(kPassed));  // the merged notices left nothing else
  EXPECT_FALSE(n.try_take());

  n.notify();
  n.wait();  // returns at once on the stored permit
  EXPECT_FALSE(n.try_take());
}

TEST(Notify, ATimedOutWaitTakesNoLaterPermitAndLeavesNone) {
  Notify n;
  EXPECT_FALSE(n.wait_for(2ms));
  EXPECT_FALSE(n.try_take());
  n.notify();
  EXPECT_TRUE(n.try_take());
}

TEST(Notify, ANoticeWakesABlockedWaiter) {
  Notify n;
  std::thread waiter([&] { n.wait(); });
  n.notify();
  waiter.join();
  EXPECT_FALSE(n.try_take());  // the waiter took the permit
}

// Notifiers that each bump a counter and then notify, and one waiter that
// sleeps until it has seen the final count: a lost wake-up would leave the
// waiter asleep for good. Merging means fewer wakes than notices.
TEST(NotifyStress, NoWakeUpIsLostUnderManyNotifiers) {
  constexpr int kNotifiers = 4;
  constexpr int kEach = 20000;
  Notify n;
  std::atomic<int> count{0};
  int wakes = 0;
  std::thread waiter([&] {
    while (count.load() < kNotifiers * kEach) {
      if (wakes % 2 == 0) {
        n.wait();
      } else {
        n.wait_for(1h);  // timed path, but long enough to expose a lost wake-up
      }
      ++wakes;
    }
  });
  std::vector<std::thread> notifiers;
  for (int i = 0; i < kNotifiers; ++i) {
    notifiers.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        count.fetch_add(1);
        n.notify();
      }
    });
  }
  for (std::thread& t : notifiers) t.join();
  waiter.join();
  EXPECT_LE(wakes, kNotifiers * kEach);
}

}  // namespace
}  // namespace tarvel
