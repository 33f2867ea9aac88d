/*
 * Tests OwnedThread, which runs a body on a named thread and hands it a StopFlag whose sleeps and
 * waits end on request_stop or destruction. The fixture sends logging to a CapturedLog. This lets
 * the tests check that an exception escaping a body is logged with the thread name, and that
 * normal runs log nothing. Other cases cover the wake callback for bodies blocked elsewhere,
 * wake() ending one sleep, sleeps against a ManualClock, an owner destroyed on its own thread, the
 * OS thread name, and repeated start, stop and move.
 */
#include "common/owned_thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/log.h"
#include "support/captured_log.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tarvel_core::test";

class OwnedThreadTest : public ::testing::Test {
 protected:
  // Installed for each test and cleared in TearDown, so each test sees only its own lines.
  void SetUp() override { set_log_sink(sink_); }
  void TearDown() override { set_log_sink(nullptr); }
  std::shared_ptr<testing::CapturedLog> sink_ = std::make_shared<testing::CapturedLog>();
};

TEST_F(OwnedThreadTest, AStopEndsALongSleepAndTheDestructorJoins) {
  std::atomic<bool> slept_through{false};
  std::atomic<bool> returned{false};
  {
    OwnedThread thread("tarvel-test", std::string(kTarget), [&](const StopFlag& stop) {
      // sleep_for returns false when a stop ends the sleep, and that is what slept_through
      // records. The destructor at the end of the block requests the stop and joins.
      slept_through = stop.sleep_for(1h);
      EXPECT_TRUE(stop.stop_requested());
      returned = true;
    });
    EXPECT_TRUE(thread.running());
  }
  // These flags are read after the owner's scope closed, so the join has already happened.
  EXPECT_TRUE(returned);
  EXPECT_FALSE(slept_through);
  EXPECT_TRUE(sink_->leveled_lines().empty());
}

// Each owner is a temporary whose stop_and_join runs before the statement ends, so both lines are
// logged before the check. The leading number in each line is the record's level.
TEST_F(OwnedThreadTest, WhatTheBodyThrowsIsCaughtAndLogged) {
  OwnedThread("tarvel-boom", std::string(kTarget), [](const StopFlag&) {
    throw std::runtime_error("boom");
  }).stop_and_join();
  // A thrown value that is not an exception is logged as an unknown error.
  OwnedThread("tarvel-odd", std::string(kTarget), [](const StopFlag&) { throw 42; }).stop_and_join();
  EXPECT_EQ(sink_->leveled_lines(), (std::vector<std::string>{
                                        "1 tarvel_core::test thread tarvel-boom stopped by an error: boom",
                                        "1 tarvel_core::test thread tarvel-odd stopped by an unknown error",
                                    }));
}

// A body blocked outside its StopFlag is released by the wake callback.
TEST_F(OwnedThreadTest, TheWakeCallbackReleasesABodyBlockedElsewhere) {
  // The body owns the receiver and loops until recv reports anything other than Received.
  auto [tx, rx] = make_channel<int>(4);
  std::atomic<int> received{0};
  {
    // The second lambda is the wake callback. On stop it closes its copy of the sender, which ends
    // the body's recv loop, something the StopFlag alone cannot reach.
    OwnedThread thread(
        "tarvel-recv", std::string(kTarget),
        [&received, rx = std::move(rx)](const StopFlag&) mutable {
          while (rx.recv().status == RecvStatus::Received) received.fetch_add(1);
        },
        [tx = tx]() mutable { tx.close(); });
    // The send happens before the owner is destroyed, so the value is queued ahead of the close
    // and is still drained.
    ASSERT_EQ(tx.send(1), SendResult::Sent);
  }
  EXPECT_EQ(received, 1);  // drained before the end
}

TEST_F(OwnedThreadTest, WakeEndsOneSleepWithoutStopping) {
  Notify woke;
  std::atomic<int> passes{0};
  OwnedThread thread("tarvel-wake", std::string(kTarget), [&](const StopFlag& stop) {
    // sleep_for returns true when woken without a stop, so the loop makes one pass per wake and
    // ends on stop.
    while (stop.sleep_for(1h)) {
      passes.fetch_add(1);
      woke.notify();
    }
  });
  thread.wake();
  // Waiting for the body's notice ensures the pass has run before the count is checked.
  woke.wait();
  EXPECT_EQ(passes, 1);
  thread.stop_and_join();
  thread.stop_and_join();  // idempotent
  EXPECT_FALSE(thread.running());
  EXPECT_EQ(passes, 1);
}

// The pattern of a timed loop: passes follow the injected clock, not the
// wall. The schedule is fixed before the thread starts, so an advance made
// before the body first sleeps still counts.
TEST_F(OwnedThreadTest, ALoopOnAManualClockRunsAPassPerInterval) {
  ManualClock clock;
  Notify pass_done;
  std::atomic<int> passes{0};
  const Clock::TimePoint first = clock.monotonic_now() + 30s;
  // next is copied into the mutable lambda, and its first deadline (30s after the clock's start)
  // is fixed before the thread exists.
  OwnedThread thread("tarvel-tick", std::string(kTarget), [&, next = first](const StopFlag& stop) mutable {
    while (stop.sleep_until(clock, next)) {
      // A wake before the deadline goes back to sleep without counting a pass.
      if (clock.monotonic_now() < next) continue;  // woken early
      next += 30s;
      passes.fetch_add(1);
      pass_done.notify();
    }
  });
  for (int i = 1; i <= 3; ++i) {
    // Each 30s advance reaches exactly one deadline, so passes become 1, 2 and 3 at 30s, 60s and
    // 90s. At the end the thread is destroyed first, since it was declared last, and the stop ends
    // its final sleep.
    clock.advance(30s);
    pass_done.wait();
    EXPECT_EQ(passes, i);
  }
}

TEST_F(OwnedThreadTest, TheOwnerDestroyedOnItsOwnThreadDetachesInsteadOfJoining) {
  // The body captures the holder by shared_ptr, so the optional stays alive while the body resets
  // it from inside the thread.
  auto holder = std::make_shared<std::optional<OwnedThread>>();
  Notify go;
  Notify done;
  holder->emplace("tarvel-self", std::string(kTarget), [holder, &go, &done](const StopFlag& stop) {
    go.wait();
    holder->reset();  // runs the destructor here, on the thread itself
    // The destructor requested the stop even though it could not join its own thread.
    EXPECT_TRUE(stop.stop_requested());
    done.notify();
  });
  go.notify();
  done.wait();
  // Destroying the owner on its own thread logs nothing.
  EXPECT_TRUE(sink_->leveled_lines().empty());
}

#if defined(__linux__)
TEST_F(OwnedThreadTest, TheOsThreadCarriesTheNameCutToFit) {
  for (const std::string name : {"tarvel-short", "tarvel-a-rather-long-name"}) {
    std::string seen;
    OwnedThread(name, std::string(kTarget), [&](const StopFlag&) {
      char buffer[64] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      seen = buffer;
    }).stop_and_join();
    // Linux thread names hold at most 15 characters plus the terminator, so the long name is cut
    // to its first 15.
    EXPECT_EQ(seen, name.substr(0, 15));
  }
}
#endif

// Threads started and stopped over and over, some stopped before their
// body begins: every body runs once, and every stop returns.
TEST(OwnedThreadStress, StartAndStopManyTimes) {
  constexpr int kRounds = 300;
  std::atomic<int> bodies{0};
  for (int i = 0; i < kRounds; ++i) {
    // Each round's owner is destroyed at the end of the loop body. A wake on every third round and
    // an early request_stop on even rounds mix stops issued before and after the body starts.
    OwnedThread thread("tarvel-churn", "tarvel_core::test", [&](const StopFlag& stop) {
      bodies.fetch_add(1);
      while (stop.sleep_for(1h)) {
      }
    });
    if (i % 3 == 0) thread.wake();
    if (i % 2 == 0) thread.request_stop();
  }
  // Each body ran exactly once, even in rounds where the stop came before the body started.
  EXPECT_EQ(bodies.load(), kRounds);

  // Moved and move-assigned owners still join exactly the threads they own.
  std::vector<OwnedThread> owners;
  for (int i = 0; i < 16; ++i) {
    owners.emplace_back("tarvel-move", "tarvel_core::test", [](const StopFlag& stop) { stop.wait(); });
  }
  OwnedThread spare("tarvel-move", "tarvel_core::test", [](const StopFlag& stop) { stop.wait(); });
  // The owner at the front gives up its earlier thread in this assignment. clear() then destroys
  // all 16 owners, and the test finishes only if every stop ends a wait and every join returns.
  owners.front() = std::move(spare);
  owners.clear();
}

}  // namespace
}  // namespace tarvel
