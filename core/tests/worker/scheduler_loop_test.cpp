// The scheduler loop's waits and passes on a stepped clock.
#include "worker/scheduler_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/scheduler_fixture.h"
#include "worker/dispatch_pool.h"
#include "worker/run_wakes.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(SchedulerInterval, DoublesWhileIdleUpTo200msAndFallsBackAfterWork) {
  struct Case {
    int64_t current, base;
    bool did_work;
    int64_t next;
  };
  const Case cases[] = {
      {50, 50, false, 100},   {100, 50, false, 200}, {200, 50, false, 200},  {200, 50, true, 50},
      {500, 500, false, 200}, {200, 500, true, 500}, {150, 150, false, 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_scheduler_interval(milliseconds(c.current), milliseconds(c.base), c.did_work),
              milliseconds(c.next))
        << c.current << " " << c.base << " " << c.did_work;
  }
}

// A manual clock that tells the test each time the loop starts waiting, and
// on which deadline.
class SteppedClock final : public Clock {
 public:
  SteppedClock(int64_t wall, const std::atomic<int>& passes) : inner_(wall), passes_(passes) {}
  int64_t now_millis() const override { return inner_.now_millis(); }
  TimePoint monotonic_now() const override { return inner_.monotonic_now(); }
  bool wait_until(Notify& notify, TimePoint deadline) const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      passes_at_wait_ = passes_.load();
      deadline_ = deadline;
    }
    waiting_.notify_all();
    return inner_.wait_until(notify, deadline);
  }

  // Waits until the loop waits after `want` passes, and answers how long
  // that wait's timer runs.
  milliseconds interval_after(int want) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waiting_.wait_for(lock, 30s, [&] { return passes_at_wait_ == want; })) {
      ADD_FAILURE() << "no wait after pass " << want << "; last after " << passes_at_wait_;
      return 0ms;
    }
    return std::chrono::duration_cast<milliseconds>(deadline_ - inner_.monotonic_now());
  }
  void advance(milliseconds step) { inner_.advance(step); }

 private:
  ManualClock inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable waiting_;
  const std::atomic<int>& passes_;
  mutable int passes_at_wait_ = -1;  // guarded by mutex_
  mutable TimePoint deadline_{};     // guarded by mutex_
};

class SchedulerLoopTest : public SchedulerTest {
 protected:
  std::shared_ptr<Scheduler> shared(const Clock* clock, SchedulerSettings settings = {}) {
    SchedulerEnv env;
    env.clock = clock;
    env.random = &random_;
    return build_scheduler(std::move(settings), storage(), {"q"}, std::nullopt, env);
  }
};

TEST_P(SchedulerLoopTest, LoopBacksOffWhileIdleAndMergesWakeUpsIntoOnePass) {
  std::atomic<int> passes{0};
  SteppedClock clock(kNow, passes);
  std::shared_ptr<Scheduler> scheduler = shared(&clock);
  std::atomic<bool> busy_pass{false};
  SchedulerLoopSteps steps{
      [&](Scheduler& s, Sender<Job>&) {
        if (passes.load() == 4) {
          for (int i = 0; i < 3; ++i) s.wake_up().notify();  // during the pass
        }
        return false;
      },
      [&](Scheduler&, MaintenanceCounters& counters) {
        ++passes;
        // The loop keeps one set of counters, from 0, across its passes.
        EXPECT_EQ(++counters.reap_ticks, static_cast<uint32_t>(passes.load()));
        return busy_pass.exchange(false);
      },
  };
  auto [tx, rx] = make_channel<Job>(2);
  std::thread loop([&, tx = std::move(tx)]() mutable { scheduler_loop(*scheduler, std::move(tx), steps); });

  // The first pass ran as the loop started, with the clock standing still.
  std::vector<int64_t> waits;
  for (int pass = 1; pass < 4; ++pass) {
    const milliseconds interval = clock.interval_after(pass);
    waits.push_back(interval.count());
    if (pass == 3) busy_pass = true;  // the fourth pass does work
    clock.advance(interval);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{100, 200, 200}));
  EXPECT_EQ(clock.interval_after(4), 50ms);  // back to the base
  clock.advance(50ms);
  // Pass 5 notified three wake-ups: one more pass, then a plain wait.
  EXPECT_EQ(clock.interval_after(6), 200ms);  // two idle passes since the busy one
  EXPECT_EQ(passes.load(), 6);

  scheduler->shutdown().notify();
  loop.join();
  EXPECT_EQ(rx.recv(std::chrono::steady_clock::now()).status, RecvStatus::Closed);  // the loop closed it
}

// A loop that filled the dispatch queue does not wait for its timer once the
// pool has emptied half of it: the pool's receive wakes it, and the next pass
// fills the queue again, with the clock standing still.
TEST_P(SchedulerLoopTest, APoolEmptyingAFullQueueWakesTheLoopBeforeItsTimer) {
  std::atomic<int> passes{0};
  SteppedClock clock(kNow, passes);
  std::shared_ptr<Scheduler> scheduler = shared(&clock);
  std::atomic<int> offered{0};
  SchedulerLoopSteps steps{
      [&](Scheduler&, Sender<Job>& dispatch) {
        bool sent = false;
        for (;;) {
          Job job;
          job.id = fmt::format("j{}", offered.load());
          if (dispatch.try_send(std::move(job)) != TrySendResult::Sent) return sent;
          ++offered;
          sent = true;
        }
      },
      [&](Scheduler&, MaintenanceCounters&) {
        ++passes;
        return false;
      },
  };
  auto [tx, rx] = make_channel<Job>(4);
  std::thread loop([&, tx = std::move(tx)]() mutable { scheduler_loop(*scheduler, std::move(tx), steps); });

  EXPECT_EQ(clock.interval_after(1), 50ms);
  EXPECT_EQ(offered.load(), 4);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(rx.recv().status, RecvStatus::Received);  // 4 -> 2: half
  EXPECT_EQ(clock.interval_after(2), 50ms);                                       // woken, no time passed
  EXPECT_EQ(offered.load(), 6);  // and the queue is full again

  scheduler->shutdown().notify();
  loop.join();
  // The loop took its notice off the queue as it ended.
  while (rx.try_recv().status == RecvStatus::Received) {
  }
  EXPECT_FALSE(scheduler->wake_up().try_take());
}

// A shutdown given before the loop starts ends it before its first pass.
TEST_P(SchedulerLoopTest, AShutdownGivenBeforeTheStartEndsTheLoopWithoutAPass) {
  std::atomic<int> passes{0};
  SteppedClock clock(kNow, passes);
  std::shared_ptr<Scheduler> scheduler = shared(&clock);
  SchedulerLoopSteps steps{
      [&](Scheduler&, Sender<Job>&) {
        ++passes;
        return false;
      },
      [&](Scheduler&, MaintenanceCounters&) { return false; },
  };
  auto [tx, rx] = make_channel<Job>(2);
  scheduler->shutdown().notify();
  scheduler_loop(*scheduler, std::move(tx), steps);
  EXPECT_EQ(passes.load(), 0);
}

// A pool that only records the cancel requests it hears.
class RecordingPool final : public DispatchPool {
 public:
  std::deque<Job> run(Receiver<Job>, Sender<JobResult>) override { return {}; }
  void request_stop() noexcept override {}
  void cancel_job(std::string_view job_id) noexcept override { cancelled.emplace_back(job_id); }
  void attach_lease_table(std::shared_ptr<LeaseTable>) noexcept override {}

  std::vector<std::string> cancelled;
};

// A job made through the queue wakes each of its running workers that has
// room for it; a worker at its in-flight cap, or whose run has ended, is
// left alone.
TEST_P(SchedulerLoopTest, AJobMadeInTheProcessWakesTheRunningWorkersWithRoom) {
  std::atomic<int> passes{0};
  SteppedClock clock(kNow, passes);
  SchedulerSettings capped;
  capped.in_flight_cap = 1;
  std::shared_ptr<Scheduler> full = shared(&clock, capped);
  std::shared_ptr<Scheduler> roomy = shared(&clock, capped);
  std::shared_ptr<Scheduler> uncapped = shared(&clock);
  full->track_in_flight("running", "t", 0, 1);
  auto wakes = std::make_shared<RunWakeSet>();
  {
    RunWakeEntry a{wakes, full}, b{wakes, roomy}, c{wakes, uncapped};
    wakes->wake();
    EXPECT_FALSE(full->wake_up().try_take());
    EXPECT_TRUE(roomy->wake_up().try_take());
    EXPECT_TRUE(uncapped->wake_up().try_take());
  }
  EXPECT_EQ(wakes->size(), 0u);
  wakes->wake();
  EXPECT_FALSE(roomy->wake_up().try_take());
}

INSTANTIATE_TEST_SUITE_P(Stores, SchedulerLoopTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);

TEST(CancelNotifierSet, ReachesEveryPoolAndARunRemovesOnlyItsOwn) {
  CancelNotifierSet set;
  auto first = std::make_shared<RecordingPool>();
  auto second = std::make_shared<RecordingPool>();
  set.add(first);
  set.add(second);
  set.notify_cancel("job-1");
  set.remove(first.get());
  set.notify_cancel("job-2");
  set.remove(first.get());  // already gone: the other stays
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(first->cancelled, (std::vector<std::string>{"job-1"}));
  EXPECT_EQ(second->cancelled, (std::vector<std::string>{"job-1", "job-2"}));
}

}  // namespace
}  // namespace tarvel::testing
