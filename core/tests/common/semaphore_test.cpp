/*
 * Tests Semaphore and its move-only Permit. A permit returns its place exactly once, whether
 * released, assigned over or destroyed, and it keeps its semaphore alive. A returned place wakes a
 * blocked acquire. The ThreadPool tests use permits to bound how many pieces run at once, and
 * check that shutdown finishes queued work and then refuses new work.
 */
#include "common/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/thread_pool.h"

namespace tarvel {
namespace {

TEST(Semaphore, PermitsGoBackOnceWhetherReleasedMovedOrDestroyed) {
  auto slots = std::make_shared<Semaphore>(2);
  Permit a = slots->acquire();
  std::optional<Permit> b = slots->try_acquire();
  ASSERT_TRUE(b);
  EXPECT_FALSE(slots->try_acquire());
  // A deadline that has already passed fails at once when no place is free.
  EXPECT_FALSE(slots->acquire_until(std::chrono::steady_clock::now()));

  a.release();
  a.release();  // a second release gives nothing back
  EXPECT_EQ(slots->available(), 1u);

  // After the move *b holds nothing, so resetting the optional returns no place, and 1 stays
  // available.
  Permit moved = std::move(*b);
  b.reset();  // the moved-from permit holds nothing
  EXPECT_EQ(slots->available(), 1u);
  // acquire takes the last free place, leaving 0, and assigning over moved returns the place it
  // held, bringing the count back to 1.
  moved = slots->acquire();  // the permit assigned over goes back
  EXPECT_EQ(slots->available(), 1u);
  {
    Permit gone = std::move(moved);
  }
  EXPECT_EQ(slots->available(), 2u);
}

TEST(Semaphore, APermitOutlivesItsSemaphoreHandle) {
  auto slots = std::make_shared<Semaphore>(1);
  Permit permit = slots->acquire();
  std::weak_ptr<Semaphore> watch = slots;
  slots.reset();
  // The permit keeps the semaphore alive after the last outside handle is gone, and releasing it
  // drops that last reference.
  EXPECT_FALSE(watch.expired());
  permit.release();
  EXPECT_TRUE(watch.expired());
}

TEST(Semaphore, AWaitEndsWhenAnotherThreadGivesAPlaceBack) {
  auto slots = std::make_shared<Semaphore>(1);
  Permit held = slots->acquire();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    Permit p = slots->acquire();
    got = true;
  });
  held.release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(slots->available(), 1u);
}

TEST(ThreadPool, RunsEveryPieceWithPermitsBoundingTheConcurrency) {
  constexpr int kPieces = 400;
  auto slots = std::make_shared<Semaphore>(3);
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    ThreadPool pool(6, "test-pool", "tarvel_core::test");
    for (int i = 0; i < kPieces; ++i) {
      // Acquiring on the submitting thread blocks once 3 pieces hold permits, so at most 3 run
      // even with 6 workers.
      Permit permit = slots->acquire();
      ASSERT_TRUE(pool.submit([&, p = std::move(permit)]() mutable {
        const int now = ++running;
        int seen = peak.load();
        // The compare-exchange loop raises peak to now unless another thread has already set it at
        // least that high.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
        ++done;
        p.release();
      }));
    }
  }
  // The pool was destroyed at the end of the block, so every piece had finished before done is
  // read.
  EXPECT_EQ(done, kPieces);
  EXPECT_LE(peak, 3);
  EXPECT_EQ(slots->available(), 3u);
}

TEST(ThreadPool, ShutdownFinishesQueuedWorkAndThenRefuses) {
  std::atomic<int> done{0};
  ThreadPool pool(1, "test-pool", "tarvel_core::test");
  pool.submit([] { throw std::runtime_error("boom"); });  // logged; the thread goes on
  for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
  pool.shutdown();
  EXPECT_EQ(done, 50);

  auto slots = std::make_shared<Semaphore>(1);
  // submit returns false after shutdown, and the permit captured in the refused lambda is back at
  // once.
  EXPECT_FALSE(pool.submit([p = slots->acquire()] {}));
  EXPECT_EQ(slots->available(), 1u);  // refused work is destroyed at once
  // A second shutdown is allowed.
  pool.shutdown();
}

}  // namespace
}  // namespace tarvel
