// The worker thread: the scheduler loop's waits and passes on a stepped
// clock, and a whole run (real poller, maintenance and result handler over
// a real store) with a pool that reports from threads of its own.
#include "worker/worker_thread.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/semaphore.h"
#include "common/thread_pool.h"
#include "scheduler/result_handler.h"
#include "scheduler/scheduler_fixture.h"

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

class WorkerThreadTest : public SchedulerTest {
 protected:
  std::shared_ptr<Scheduler> shared(const Clock* clock, SchedulerSettings settings = {}) {
    SchedulerEnv env;
    env.clock = clock;
    env.random = &random_;
    return build_scheduler(std::move(settings), storage(), {"q"}, std::nullopt, env);
  }
};

TEST_P(WorkerThreadTest, LoopBacksOffWhileIdleAndMergesWakeUpsIntoOnePass) {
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

  std::vector<int64_t> waits;
  for (int pass = 0; pass < 4; ++pass) {
    const milliseconds interval = clock.interval_after(pass);
    waits.push_back(interval.count());
    if (pass == 3) busy_pass = true;  // the fourth pass does work
    clock.advance(interval);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{50, 100, 200, 200}));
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
TEST_P(WorkerThreadTest, APoolEmptyingAFullQueueWakesTheLoopBeforeItsTimer) {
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

  clock.advance(clock.interval_after(0));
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

// Runs each job on a thread pool and reports success, as the in-process
// pool does; records cancel requests.
class ReportingPool final : public DispatchPool {
 public:
  void run(Receiver<Job> dispatch, Sender<JobResult> results) override {
    auto slots = std::make_shared<Semaphore>(4);
    ThreadPool threads(4, "test-task", "tarvel_core::test");
    for (;;) {
      RecvResult<Job> got = dispatch.recv();
      if (got.status != RecvStatus::Received) break;
      Permit permit = slots->acquire();
      threads.submit([job = std::move(*got.value), results, p = std::move(permit)]() mutable {
        results.send(JobSucceeded{job.id, job.task_name, Bytes{'o', 'k'}, 1});
      });
    }
    ran_to_end = true;
  }
  void request_stop() noexcept override {}
  void cancel_job(std::string_view job_id) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled.emplace_back(job_id);
  }
  void attach_lease_table(std::shared_ptr<LeaseTable>) noexcept override {}

  std::atomic<bool> ran_to_end{false};
  std::mutex mutex;
  std::vector<std::string> cancelled;  // guarded by mutex
};

TEST_P(WorkerThreadTest, ARunDrainsEveryJobOnceAndEndsOnTheShutdownNotice) {
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) add();
  SchedulerSettings settings;
  settings.batch_size = 16;
  settings.in_flight_cap = 8;
  std::shared_ptr<Scheduler> scheduler = shared(&system_clock(), settings);
  auto pool = std::make_shared<ReportingPool>();
  auto [dispatch_tx, dispatch_rx] = make_channel<Job>(8);
  auto [results_tx, results_rx] = make_channel<JobResult>(8);
  WorkerThread worker(WorkerHandover{std::move(results_tx), scheduler, std::move(dispatch_tx), pool,
                                     std::move(dispatch_rx), true});

  int completed = 0;
  while (completed < kJobs) {
    RecvResult<JobResult> got = results_rx.recv(std::chrono::steady_clock::now() + 30s);
    ASSERT_EQ(got.status, RecvStatus::Received) << completed << " of " << kJobs;
    std::vector<JobResult> batch;
    batch.push_back(std::move(*got.value));
    for (RecvResult<JobResult> more = results_rx.try_recv(); more.status == RecvStatus::Received;
         more = results_rx.try_recv()) {
      batch.push_back(std::move(*more.value));
    }
    for (const ResultEntry& entry : handle_result_batch(*scheduler, std::move(batch))) {
      ASSERT_TRUE(std::holds_alternative<ResultOutcome>(entry));
      ASSERT_TRUE(std::holds_alternative<Completed>(std::get<ResultOutcome>(entry)));
      ++completed;
    }
  }
  EXPECT_FALSE(worker.finished());
  scheduler->shutdown().notify();
  worker.join();
  EXPECT_TRUE(worker.finished());
  EXPECT_TRUE(pool->ran_to_end);
  EXPECT_EQ(probe().count_jobs(JobPlace::Archived, JobStatus::Complete), kJobs);
  EXPECT_EQ(count_jobs(), 0);
  EXPECT_TRUE(scheduler->in_flight_empty());
  EXPECT_TRUE(logged("push dispatch requested but this build lacks the 'push-dispatch' feature"));
}

class FailingPool final : public DispatchPool {
 public:
  void run(Receiver<Job>, Sender<JobResult>) override { throw std::runtime_error("pool broke"); }
  void request_stop() noexcept override {}
  void cancel_job(std::string_view) noexcept override {}
  void attach_lease_table(std::shared_ptr<LeaseTable>) noexcept override {}
};

TEST_P(WorkerThreadTest, AFailedPoolLeavesTheLoopRunningUntilTheShutdown) {
  std::shared_ptr<Scheduler> scheduler = shared(&system_clock());
  auto [dispatch_tx, dispatch_rx] = make_channel<Job>(2);
  auto [results_tx, results_rx] = make_channel<JobResult>(2);
  WorkerThread worker(WorkerHandover{std::move(results_tx), scheduler, std::move(dispatch_tx),
                                     std::make_shared<FailingPool>(), std::move(dispatch_rx)});
  // The pool's sender went with it: the result channel closes.
  EXPECT_EQ(results_rx.recv(std::chrono::steady_clock::now() + 30s).status, RecvStatus::Closed);
  EXPECT_FALSE(worker.finished());
  scheduler->shutdown().notify();
  worker.join();
  EXPECT_TRUE(logged("tarvel: the dispatch pool stopped by an error: pool broke"));
}

INSTANTIATE_TEST_SUITE_P(Stores, WorkerThreadTest, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

TEST(CancelNotifierSet, ReachesEveryPoolAndARunRemovesOnlyItsOwn) {
  CancelNotifierSet set;
  auto first = std::make_shared<ReportingPool>();
  auto second = std::make_shared<ReportingPool>();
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
