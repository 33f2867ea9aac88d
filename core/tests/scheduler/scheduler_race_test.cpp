// Two schedulers on one store, each with its own connection pool (as two
// processes would have), claiming under registered worker ids and draining
// one queue while test threads answer every job they dispatch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "common/time.h"
#include "scheduler/maintenance.h"
#include "scheduler/poller.h"
#include "scheduler/result_handler.h"
#include "scheduler/scheduler_fixture.h"

namespace tarvel::testing {
namespace {

class SchedulerRaceTest : public SchedulerTest {};

// A scheduler with its loop and its pool: the loop ticks until stopped,
// the pool answers each job and hands the results it has gathered to the
// result handler. The first attempt of about one job in five fails (and is
// retried after its backoff); every other attempt succeeds.
struct Runner {
  Runner(Storage store, const std::string& worker_id, uint64_t batch) {
    SchedulerSettings settings;
    settings.batch_size = batch;
    settings.in_flight_cap = 8;
    settings.reap_interval = 1;
    SchedulerEnv env;
    env.owner_id = worker_id;
    scheduler = std::make_unique<Scheduler>(settings, std::move(store), std::vector<std::string>{"q"},
                                            std::nullopt, env);
    auto [tx, rx] = make_channel<Job>(8);
    loop = std::thread([this, tx = std::move(tx)]() mutable {
      MaintenanceCounters counters;
      while (!stop) {
        while (poller_tick(*scheduler, tx)) {
        }
        maintenance_tick(*scheduler, counters);
        scheduler->wake_up().wait_for(std::chrono::milliseconds(2));
      }
    });
    pool = std::thread([this, rx = std::move(rx)]() mutable {
      while (true) {
        RecvResult<Job> r = rx.recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        if (r.status == RecvStatus::Closed) return;
        std::vector<JobResult> batch;
        while (r.status == RecvStatus::Received) {
          const Job& job = *r.value;
          if (job.retry_count == 0 && static_cast<unsigned char>(job.id.back()) % 5 == 0) {
            batch.push_back(JobFailed{job.id, job.task_name, "flaky", job.retry_count, job.max_retries, 10,
                                      true, false, std::nullopt});
            failures.fetch_add(1);
          } else {
            batch.push_back(JobSucceeded{job.id, job.task_name, Bytes{1}, 10, std::nullopt});
          }
          r = rx.try_recv();
        }
        if (!batch.empty()) {
          for (const ResultEntry& e : handle_result_batch(*scheduler, std::move(batch))) {
            if (const auto* err = std::get_if<QueueError>(&e)) ADD_FAILURE() << err->what();
          }
        } else if (stop) {
          return;
        }
      }
    });
  }
  ~Runner() {
    stop = true;
    loop.join();
    pool.join();
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> failures{0};
  std::unique_ptr<Scheduler> scheduler;
  std::thread loop;
  std::thread pool;
};

TEST_P(SchedulerRaceTest, TwoSchedulersDrainOneQueueOnce) {
  constexpr int kRounds = 4;
  constexpr int kJobs = 200;
  int64_t failures = 0;
  std::vector<std::string> ids;
  for (const char* id : {"w-one", "w-two"}) {
    WorkerRegistration w;
    w.worker_id = id;
    w.queues = "q";
    storage_register_worker(storage(), w, now_millis());
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    for (const char* id : {"w-one", "w-two"}) {
      storage_worker_heartbeat(storage(), id, std::nullopt, now_millis());
    }
    for (int i = 0; i < kJobs; ++i) {
      ids.push_back(storage_enqueue(storage(), request(), now_millis() - 1000).id);
    }
    {
      Runner one(open_again(), "w-one", 1);
      Runner two(open_again(), "w-two", 8);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (count_jobs() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      failures += one.failures + two.failures;
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(count_jobs(), 0);
    const int64_t total = (round + 1) * kJobs;
    EXPECT_EQ(probe().count_jobs(JobPlace::Archived, JobStatus::Complete), total);
    EXPECT_EQ(probe().count_jobs(JobPlace::Archived), total);
    // Each job completed once, with at most one failed attempt before it,
    // whose error was recorded; a metric for every attempt.
    for (const std::string& id : ids) {
      const Job j = job(id);
      EXPECT_EQ(j.status, JobStatus::Complete) << id;
      EXPECT_LE(j.retry_count, 1) << id;
      EXPECT_EQ(probe().count_of_job(Record::JobError, id), j.retry_count) << id;
    }
    EXPECT_EQ(probe().count(Record::JobError), failures);
    EXPECT_EQ(probe().count(Record::TaskMetric), total + failures);
    EXPECT_EQ(probe().count(Record::Claim), 0);
    {
      int64_t succeeded = 0;
      int64_t failed = 0;
      std::set<std::string> succeeded_jobs;
      for (const TaskMetricRow& m : storage_get_metrics(storage(), std::nullopt, 0, std::nullopt)) {
        if (m.succeeded) {
          ++succeeded;
          succeeded_jobs.insert(m.job_id);
        } else {
          ++failed;
        }
      }
      EXPECT_EQ(succeeded, total);
      EXPECT_EQ(static_cast<int64_t>(succeeded_jobs.size()), total);
      EXPECT_EQ(failed, failures);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SchedulerRaceTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
