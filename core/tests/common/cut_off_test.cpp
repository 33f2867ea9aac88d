#include "common/cut_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// Advances `clock` in small steps until `done`, as a test moves time while
// another thread waits on it.
void advance_until(ManualClock& clock, const std::atomic<bool>& done) {
  while (!done) {
    clock.advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(CutOff, APauseRunsToItsDeadlineOnTheClockWhenNothingCutsIt) {
  ManualClock clock;
  CutOff cut_off;
  const auto start = clock.monotonic_now();
  std::atomic<bool> done{false};
  bool ran_out = false;
  std::thread pause([&] {
    ran_out = cut_off.pause_until(clock, start + 100ms);
    done = true;
  });
  advance_until(clock, done);
  pause.join();
  EXPECT_TRUE(ran_out);
  EXPECT_GE(clock.monotonic_now() - start, 100ms);
}

// A cut ends every pause in progress at once, the clock standing still;
// from then on pauses return without waiting, and a later cut-off does not
// move it back.
TEST(CutOff, ACutEndsThePausesInProgressAndEveryLaterOne) {
  ManualClock clock;
  CutOff cut_off;
  const auto start = clock.monotonic_now();
  std::atomic<int> cut_short{0};
  std::vector<std::thread> pauses;
  for (int i = 0; i < 3; ++i) {
    pauses.emplace_back([&] {
      if (!cut_off.pause_until(clock, start + 1h)) ++cut_short;
    });
  }
  std::this_thread::sleep_for(5ms);  // most are waiting by now; the others see the cut first
  cut_off.cut_at(start);
  for (std::thread& t : pauses) t.join();
  EXPECT_EQ(cut_short.load(), 3);
  EXPECT_EQ(clock.monotonic_now(), start);

  cut_off.cut_at(start + 1h);
  EXPECT_EQ(cut_off.at(), start);
  EXPECT_FALSE(cut_off.pause_until(clock, start + 1h));
}

// A cut-off ahead ends a longer pause when the clock reaches it, and leaves
// a shorter one to run out.
TEST(CutOff, ACutOffAheadEndsOnlyThePausesThatWouldOutlastIt) {
  ManualClock clock;
  CutOff cut_off;
  const auto start = clock.monotonic_now();
  cut_off.cut_at(start + 200ms);
  std::atomic<bool> done{false};
  bool short_ran_out = false, long_ran_out = true;
  std::thread pause([&] {
    short_ran_out = cut_off.pause_until(clock, start + 100ms);
    long_ran_out = cut_off.pause_until(clock, start + 1h);
    done = true;
  });
  advance_until(clock, done);
  pause.join();
  EXPECT_TRUE(short_ran_out);
  EXPECT_FALSE(long_ran_out);
  EXPECT_LT(clock.monotonic_now() - start, 1h);
}

}  // namespace
}  // namespace tarvel
