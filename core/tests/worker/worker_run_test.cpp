// A whole worker run over a real store of each kind: the real
// scheduler loop, poller, maintenance and result handler, with a pool that
// reports each job's outcome from threads of its own. Through the start,
// the drain and the stop, every job ends once with its outcome.
#include "worker/worker_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/semaphore.h"
#include "common/thread_pool.h"
#include "scheduler/scheduler_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// A gate that jobs of the task "hold" wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

// Runs each job on a thread of its own and reports what the job's task
// asks for: "ok" succeeds; "flaky" fails on its first attempt and is
// retried, then succeeds; "fail" fails for good; "cancel" is cancelled;
// "hold" waits at the gate, then succeeds; "elsewhere" is handed on to
// something that never reports (as a coroutine left to the host's event
// loop). A thread is free before each receive, so every job the pool took
// is running: the others are still in the dispatch channel.
class OutcomePool final : public DispatchPool {
 public:
  explicit OutcomePool(size_t threads) : threads_(threads) {}

  std::deque<Job> run(Receiver<Job> dispatch, Sender<JobResult> results) override {
    auto slots = std::make_shared<Semaphore>(threads_);
    ThreadPool threads(threads_, "test-task", "tarvel_core::test");
    for (;;) {
      Permit permit = slots->acquire();
      RecvResult<Job> got = dispatch.recv();
      if (got.status != RecvStatus::Received) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++started_[got.value->id + "@" + std::to_string(got.value->retry_count)];
      }
      if (got.value->task_name == "elsewhere") {
        away_.push_back(std::move(permit));  // its place stays taken
        continue;
      }
      threads.submit([this, job = std::move(*got.value), results, p = std::move(permit)]() mutable {
        if (results.send(outcome_of(job)) == SendResult::Closed) ++dropped;
      });
    }
    threads.shutdown();
    ended = true;
    return {};
  }
  void request_stop() noexcept override {}
  void cancel_job(std::string_view) noexcept override {}
  void attach_lease_table(std::shared_ptr<LeaseTable>) noexcept override {}

  // How often each attempt ("id@retry_count") was started.
  std::map<std::string, int> started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  size_t running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_.size();
  }

  Gate gate;
  std::atomic<int> dropped{0};  // results sent after the run closed its channel
  std::atomic<bool> ended{false};

 private:
  JobResult outcome_of(const Job& job) {
    const std::string& task = job.task_name;
    if (task == "hold") gate.pass();
    if (task == "cancel") return JobCancelled{job.id, task, 1, std::nullopt};
    if (task == "fail" || (task == "flaky" && job.retry_count == 0)) {
      return JobFailed{job.id,          task,  "broke",     job.retry_count, job.max_retries, 1,
                       task == "flaky", false, std::nullopt};
    }
    return JobSucceeded{job.id, task, Bytes{'o', 'k'}, 1, std::nullopt};
  }

  const size_t threads_;
  std::vector<Permit> away_;  // only run() touches it
  mutable std::mutex mutex_;
  std::map<std::string, int> started_;  // guarded by mutex_
};

// The outcomes the host was handed, per job, in order.
class Outcomes {
 public:
  void add(std::span<const ResultOutcome> batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ResultOutcome& o : batch) {
      std::visit([&](const auto& v) { by_job_[v.job_id].push_back(name_of(o)); }, o);
    }
  }
  std::map<std::string, std::vector<std::string>> by_job() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_job_;
  }

 private:
  static std::string name_of(const ResultOutcome& o) {
    static const char* const names[] = {"completed", "retrying", "dead", "cancelled", "superseded", "slept"};
    return names[o.index()];
  }
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> by_job_;  // guarded by mutex_
};

// The worker record a run is given to delete.
constexpr const char* kWorker = "run-worker";

class WorkerRunTest : public SchedulerTest {
 protected:
  // A run on the system clock (or `clock`), its pool not yet started.
  std::shared_ptr<WorkerRun> make_run(SchedulerSettings settings, size_t capacity,
                                      uint64_t drain_limit_secs = 30, const Clock* clock = &system_clock(),
                                      std::chrono::milliseconds result_wait = kResultWait) {
    SchedulerEnv env;
    env.clock = clock;
    env.random = &random_;
    auto scheduler = build_scheduler(std::move(settings), storage(), {"q"}, std::nullopt, env);
    TaskConfig retried_at_once;
    retried_at_once.retry.retry_delays = std::vector<int64_t>{0};
    scheduler->register_circuit_breakers("flaky", retried_at_once);
    control_ = std::make_shared<RunControl>();
    WorkerRunOptions options;
    options.scheduler = scheduler;
    options.control = control_;
    options.channel_capacity = capacity;
    options.drain_limit_secs = drain_limit_secs;
    options.worker_id = kWorker;
    options.result_wait = result_wait;
    WorkerRegistration worker;
    worker.worker_id = kWorker;
    worker.queues = "q";
    storage_register_worker(storage(), worker, kNow);
    return WorkerRun::create(std::move(options));
  }

  bool registered() const {
    const std::vector<WorkerRow> workers = storage_list_workers(storage());
    return std::any_of(workers.begin(), workers.end(), [](const WorkerRow& w) { return w.worker_id == kWorker; });
  }

  // The error texts recorded for the job's attempts.
  std::vector<std::string> errors_of(const std::string& id) const {
    std::vector<std::string> out;
    for (const JobError& e : storage_get_job_errors(storage(), id, std::nullopt)) out.push_back(e.error);
    return out;
  }

  static std::vector<std::string> stopped(const std::string& id) {
    return {"worker stopped before job " + id + " finished"};
  }

  WorkerRunHost host() {
    return WorkerRunHost{[this](std::span<const ResultOutcome> o) { outcomes_.add(o); },
                         [this] { return interrupt_.load(); }};
  }

  // Runs `run()` on a thread of its own, as the host's thread would.
  void start_host(const std::shared_ptr<WorkerRun>& run) {
    host_thread_ = std::thread([this, run] { end_ = run->run(); });
  }
  WorkerRunEnd join_host() {
    host_thread_.join();
    return end_;
  }

  // Waits (up to 60 s) until `done` holds.
  static void wait_until(const std::function<bool()>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiting for " << what;
      std::this_thread::sleep_for(5ms);
    }
  }

  int64_t pending() const { return probe().count_jobs(JobPlace::Live, JobStatus::Pending); }

  std::shared_ptr<RunControl> control_;
  Outcomes outcomes_;
  std::atomic<bool> interrupt_{false};
  std::thread host_thread_;
  WorkerRunEnd end_ = WorkerRunEnd::Stopped;
};

TEST_P(WorkerRunTest, EveryJobEndsOnceWithItsOutcomeAndAStopRequestEndsTheRun) {
  constexpr int kEach = 30;
  std::map<std::string, std::string> task_of;
  for (const char* task : {"ok", "flaky", "fail", "cancel"}) {
    for (int i = 0; i < kEach; ++i) task_of[add(task, "q", 3)] = task;
  }
  SchedulerSettings settings;
  settings.batch_size = 8;
  settings.in_flight_cap = 6;
  std::shared_ptr<WorkerRun> run = make_run(settings, 4);
  auto pool = std::make_shared<OutcomePool>(4);
  run->start(pool, host());
  start_host(run);

  const std::map<std::string, std::vector<std::string>> expected_of = {{"ok", {"completed"}},
                                                                       {"flaky", {"retrying", "completed"}},
                                                                       {"fail", {"dead"}},
                                                                       {"cancel", {"cancelled"}}};
  wait_until(
      [&] {
        const auto got = outcomes_.by_job();
        size_t finished = 0;
        for (const auto& [id, seen] : got) finished += seen.size() == expected_of.at(task_of.at(id)).size();
        return finished == task_of.size();
      },
      "every outcome");
  control_->request_shutdown();
  EXPECT_EQ(join_host(), WorkerRunEnd::Stopped);

  EXPECT_TRUE(pool->ended);
  EXPECT_TRUE(run->scheduler()->in_flight_empty());
  const auto got = outcomes_.by_job();
  ASSERT_EQ(got.size(), task_of.size());
  for (const auto& [id, task] : task_of) {
    EXPECT_EQ(got.at(id), expected_of.at(task)) << task << " " << id;
    const Job j = job(id);
    const JobStatus want = task == "fail"     ? JobStatus::Dead
                           : task == "cancel" ? JobStatus::Cancelled
                                              : JobStatus::Complete;
    EXPECT_EQ(j.status, want) << task << " " << id;
    EXPECT_EQ(j.retry_count, task == "flaky" ? 1 : 0) << id;
  }
  // No attempt ran twice, and every attempt that ran was reported.
  int attempts = 0;
  for (const auto& [attempt, times] : pool->started()) {
    EXPECT_EQ(times, 1) << attempt;
    ++attempts;
  }
  EXPECT_EQ(attempts, 5 * kEach);
  EXPECT_EQ(pool->dropped, 0);
  EXPECT_EQ(probe().count(Record::Claim), 0);
  EXPECT_EQ(probe().count(Record::DeadLetter), kEach);
  EXPECT_EQ(probe().count_jobs(JobPlace::Live, JobStatus::Running), 0);
}

// One thread and a dispatch channel of two: the job at the gate runs, two
// wait in the channel. A stop request begins the drain: the two go back to
// Pending unstarted, the running job finishes, and the run ends once the
// pool's results are in, without waiting for the drain limit.
TEST_P(WorkerRunTest, AStopDuringTheDrainFinishesTheRunningJobAndPutsTheWaitingOnesBack) {
  const std::string held = add("hold");
  std::vector<std::string> rest;
  for (int i = 0; i < 5; ++i) rest.push_back(add("ok"));
  SchedulerSettings settings;
  settings.in_flight_cap = 3;
  std::shared_ptr<WorkerRun> run = make_run(settings, 2);
  auto pool = std::make_shared<OutcomePool>(1);
  run->start(pool, host());
  start_host(run);
  wait_until([&] { return pool->running() == 1 && run->scheduler()->in_flight_of_task("ok") == 2; },
             "a running job and two waiting");

  control_->request_shutdown();
  wait_until([&] { return pending() == 5; }, "the waiting jobs put back");
  pool->gate.open();
  EXPECT_EQ(join_host(), WorkerRunEnd::Stopped);

  EXPECT_EQ(job(held).status, JobStatus::Complete);
  EXPECT_EQ(outcomes_.by_job().at(held), std::vector<std::string>{"completed"});
  EXPECT_EQ(outcomes_.by_job().size(), 1u);
  EXPECT_EQ(pool->started().size(), 1u);
  for (const std::string& id : rest) {
    const Job j = job(id);
    EXPECT_EQ(j.status, JobStatus::Pending) << id;
    EXPECT_EQ(j.retry_count, 0) << id;
    EXPECT_EQ(probe().count_of_job(Record::Claim, id), 0) << id;
  }
  EXPECT_TRUE(run->scheduler()->in_flight_empty());
}

// The drain limit is read on the run's clock. It ends the wait for jobs the
// run cannot see end (one handed on elsewhere), not the recording of the
// bodies its pool still waits for: a result that comes past the limit is
// recorded, and once the pool has ended, the job that never reported is put
// back as stopped and the worker record deleted.
TEST_P(WorkerRunTest, PastTheDrainLimitResultsAreRecordedAndWhatNeverEndsIsPutBack) {
  ManualClock clock(kNow);
  const std::string held = add("hold");
  const std::string away = add("elsewhere");
  const std::string waiting = add("ok");
  SchedulerSettings settings;
  settings.in_flight_cap = 3;
  std::shared_ptr<WorkerRun> run = make_run(settings, 2, 3600, &clock);
  auto pool = std::make_shared<OutcomePool>(2);
  run->start(pool, host());
  start_host(run);
  // The loop polls when its timer runs out on the clock.
  wait_until(
      [&] {
        clock.advance(50ms);
        return pool->running() == 2 && run->scheduler()->in_flight_of_task("ok") == 1;
      },
      "two jobs taken and one waiting");

  control_->request_shutdown();
  wait_until([&] { return job(waiting).status == JobStatus::Pending; }, "the waiting job put back");
  // An hour on the run's clock, not in real time.
  clock.advance(1h);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(job(held).status, JobStatus::Running);  // the run waits for the body
  EXPECT_TRUE(registered());
  pool->gate.open();
  EXPECT_EQ(join_host(), WorkerRunEnd::Stopped);

  EXPECT_EQ(pool->dropped, 0);
  EXPECT_EQ(job(held).status, JobStatus::Complete);
  EXPECT_EQ(outcomes_.by_job().at(held), std::vector<std::string>{"completed"});
  const Job j = job(away);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.retry_count, 0);
  EXPECT_FALSE(j.started_at);
  EXPECT_EQ(probe().count_of_job(Record::Claim, away), 0);
  EXPECT_EQ(errors_of(away), stopped(away));
  EXPECT_TRUE(errors_of(waiting).empty());  // put back unstarted: no error
  EXPECT_TRUE(run->scheduler()->in_flight_empty());
  EXPECT_FALSE(registered());
}

// The completion that leaves nothing in flight wakes the loop: the job
// waiting on it is taken while the run's clock stands still (its timer never
// runs out), and the host hears that the worker went idle.
TEST_P(WorkerRunTest, ACompletionLeavingNothingInFlightTakesItsDependentWithoutTheTimer) {
  ManualClock clock(kNow);
  const std::string first = add("hold");
  EnqueueOptions o = request("ok", "q");
  o.depends_on = {first};
  const std::string after = storage_enqueue(storage(), std::move(o), kNow - 1000).id;
  std::shared_ptr<WorkerRun> run = make_run(SchedulerSettings{}, 2, 30, &clock);
  auto pool = std::make_shared<OutcomePool>(2);
  std::atomic<int> idle{0};
  WorkerRunHost with_idle = host();
  with_idle.on_idle = [&idle] { ++idle; };
  run->start(pool, with_idle);
  start_host(run);
  wait_until(
      [&] {
        clock.advance(50ms);
        return pool->running() == 1;
      },
      "the first job taken");
  EXPECT_EQ(idle, 0);
  pool->gate.open();
  wait_until([&] { return job(after).status == JobStatus::Complete; }, "the dependent run");
  EXPECT_EQ(job(first).status, JobStatus::Complete);
  wait_until([&] { return idle > 0; }, "the idle notice");
  control_->request_shutdown();
  EXPECT_EQ(join_host(), WorkerRunEnd::Stopped);
}

// An interrupt abandons the run at once, with a job still running: nothing
// more is started, the waiting jobs go back, and before run() returns the
// worker record is gone and the running job is put back as stopped. The
// run lets itself go when its threads have ended, without anyone joining
// them; the body's late result is dropped.
TEST_P(WorkerRunTest, AnInterruptedRunGivesItsJobsBackAndGoesWhenItsThreadsEnd) {
  const std::string held = add("hold");
  std::vector<std::string> rest;
  for (int i = 0; i < 3; ++i) rest.push_back(add("ok"));
  SchedulerSettings settings;
  settings.in_flight_cap = 3;
  std::shared_ptr<WorkerRun> run = make_run(settings, 2);
  auto pool = std::make_shared<OutcomePool>(1);
  run->start(pool, host());
  start_host(run);
  wait_until([&] { return pool->running() == 1 && run->scheduler()->in_flight_of_task("ok") == 2; },
             "a running job and two waiting");

  interrupt_ = true;
  EXPECT_EQ(join_host(), WorkerRunEnd::Interrupted);
  EXPECT_FALSE(registered());
  EXPECT_EQ(job(held).status, JobStatus::Pending);
  EXPECT_EQ(probe().count(Record::Claim), 0);
  EXPECT_EQ(errors_of(held), stopped(held));
  EXPECT_EQ(pending(), 4);
  for (const std::string& id : rest) EXPECT_TRUE(errors_of(id).empty()) << id;
  std::weak_ptr<WorkerRun> left = run;
  run.reset();  // does not wait for the job at the gate
  EXPECT_FALSE(left.expired());
  pool->gate.open();
  wait_until([&] { return left.expired(); }, "the run to let itself go");

  EXPECT_TRUE(pool->ended);
  EXPECT_EQ(pool->started().size(), 1u);
  EXPECT_EQ(pool->dropped, 1);
  EXPECT_EQ(job(held).status, JobStatus::Pending);
}

// The result loop's waits last 20 s here, and yet a stop request begins the
// drain at once and the end of the threads ends it: neither waits for a wait
// to run out. A reporter outside the pool (as the host's async executor
// holds) keeps the result channel from disconnecting when the pool ends.
TEST_P(WorkerRunTest, AStopRequestAndTheThreadsEndCutTheResultLoopsWaitShort) {
  const std::string id = add("ok");
  SchedulerSettings settings;
  settings.in_flight_cap = 2;  // as a run is given: the drain then ends on an empty in-flight set
  std::shared_ptr<WorkerRun> run = make_run(settings, 2, 30, &system_clock(), 20s);
  const Sender<JobResult> reporter = run->result_sender();
  auto pool = std::make_shared<OutcomePool>(1);
  run->start(pool, host());
  start_host(run);
  wait_until([&] { return job(id).status == JobStatus::Complete; }, "the job done");
  control_->request_shutdown();
  auto ended = std::async(std::launch::async, [&] { return join_host(); });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the run waited out its result wait";
  EXPECT_EQ(ended.get(), WorkerRunEnd::Stopped);
  EXPECT_TRUE(pool->ended);
  EXPECT_FALSE(registered());
}

class FailingPool final : public DispatchPool {
 public:
  std::deque<Job> run(Receiver<Job>, Sender<JobResult>) override { throw std::runtime_error("pool broke"); }
  void request_stop() noexcept override {}
  void cancel_job(std::string_view) noexcept override {}
  void attach_lease_table(std::shared_ptr<LeaseTable>) noexcept override {}
};

// The pool held the only sender of the result channel: its end disconnects
// the channel, and the run stops by itself.
TEST_P(WorkerRunTest, AFailedPoolEndsTheRunWhenItWasTheLastReporter) {
  std::shared_ptr<WorkerRun> run = make_run({}, 2);
  run->start(std::make_shared<FailingPool>(), host());
  EXPECT_EQ(run->run(), WorkerRunEnd::Stopped);
  EXPECT_TRUE(logged("tarvel: the dispatch pool stopped by an error: pool broke"));
  EXPECT_TRUE(outcomes_.by_job().empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, WorkerRunTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
