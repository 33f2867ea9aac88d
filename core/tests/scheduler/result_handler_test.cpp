// The result handler against real stores: jobs dispatched by the poller,
// results handed back in batches.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "scheduler/circuit_breaker.h"
#include "scheduler/poller.h"
#include "scheduler/result_handler.h"
#include "scheduler/scheduler_fixture.h"

namespace tarvel::testing {
namespace {

class ResultHandlerTest : public SchedulerTest {
 protected:
  // Dispatches every due job through the poller, as a run would.
  std::unique_ptr<Scheduler> dispatch_all(SchedulerSettings settings = {}) {
    settings.batch_size = 10;
    auto s = make(std::move(settings));
    auto [tx, rx] = make_channel<Job>(16);
    while (poller_tick(*s, tx)) {
    }
    return s;
  }
  void configure(Scheduler& s, TaskConfig cfg, const std::string& task = "task") {
    s.register_circuit_breakers(task, std::move(cfg));
  }

  static JobResult success(const std::string& id) { return JobSucceeded{id, "task", Bytes{9}, 5'000'000}; }
  static JobResult failure(const std::string& id, int32_t retry_count = 0, int32_t max_retries = 3,
                           bool should_retry = true) {
    return JobFailed{id, "task", "boom", retry_count, max_retries, 7, should_retry, false};
  }
  static JobResult cancelled(const std::string& id) { return JobCancelled{id, "task", 3}; }

  template <class T>
  static const T& outcome(const ResultEntry& e) {
    const auto* o = std::get_if<ResultOutcome>(&e);
    if (o == nullptr) throw std::runtime_error(std::get<QueueError>(e).what());
    return std::get<T>(*o);
  }
  int64_t metrics(const std::string& id, bool ok) const {
    return count("SELECT COUNT(*) FROM task_metrics WHERE job_id = " + quoted(id) +
                 " AND succeeded = " + (ok ? (pg() ? "true" : "1") : (pg() ? "false" : "0")));
  }
  int64_t errors(const std::string& id) const {
    return count("SELECT COUNT(*) FROM job_errors WHERE job_id = " + quoted(id));
  }
};

TEST_P(ResultHandlerTest, ABatchAnswersInItsOwnOrder) {
  const std::string a = add(), b = add(), c = add();
  auto s = dispatch_all();
  EXPECT_TRUE(handle_result_batch(*s, {}).empty());
  const std::vector<ResultEntry> out = handle_result_batch(*s, {failure(a), success(b), cancelled(c)});
  ASSERT_EQ(out.size(), 3u);
  const Retrying& ra = outcome<Retrying>(out[0]);
  EXPECT_EQ(ra.retry_count, 0);
  EXPECT_EQ(ra.queue, "q");
  EXPECT_EQ(ra.error, "boom");
  EXPECT_EQ(outcome<Completed>(out[1]), (Completed{b, "task", 5'000'000}));
  EXPECT_EQ(outcome<Cancelled>(out[2]).queue, "q");

  EXPECT_EQ(job(a).status, JobStatus::Pending);
  EXPECT_EQ(job(a).retry_count, 1);
  EXPECT_EQ(errors(a), 1);
  EXPECT_EQ(metrics(a, false), 1);
  EXPECT_EQ(job(b).status, JobStatus::Complete);
  EXPECT_EQ(job(b).result, std::optional<Bytes>(Bytes{9}));
  EXPECT_EQ(metrics(b, true), 1);
  EXPECT_EQ(job(c).status, JobStatus::Cancelled);
  EXPECT_EQ(metrics(c, false), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
  for (const std::string& id : {a, b, c}) EXPECT_FALSE(s->is_in_flight(id));

  // The same success again: its attempt is over.
  const std::vector<ResultEntry> again = handle_result_batch(*s, {success(b)});
  EXPECT_EQ(outcome<Superseded>(again[0]).job_id, b);
  EXPECT_TRUE(logged("dropping superseded result for job " + b + " from attempt 0"));
  EXPECT_EQ(metrics(b, true), 1);
}

TEST_P(ResultHandlerTest, FailuresThatAreNotRetriedGoToTheDeadLetterQueue) {
  struct Case {
    int32_t retry_count;
    int32_t max_retries;
    bool should_retry;
  };
  for (Case c : {Case{0, 0, true}, Case{0, 3, false}, Case{3, 3, true}}) {
    SCOPED_TRACE(c.retry_count * 10 + c.max_retries);
    const std::string id = add();
    exec("UPDATE jobs SET retry_count = " + std::to_string(c.retry_count) + " WHERE id = " + quoted(id));
    auto s = dispatch_all();
    const ResultEntry e = handle_result(*s, failure(id, c.retry_count, c.max_retries, c.should_retry));
    EXPECT_EQ(outcome<Dead>(e).queue, "q");
    EXPECT_EQ(job(id).status, JobStatus::Dead);
    EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = " + quoted(id) +
                    " AND error = 'boom'"),
              1);
  }
}

TEST_P(ResultHandlerTest, AnEmptyRetryBudgetDeadLettersAndAFailingOneRetries) {
  const std::string a = add();
  auto s = dispatch_all();
  TaskConfig cfg;
  cfg.retry_budget = BucketLimit{0, 0};
  cfg.breaker = BreakerSettings{5};
  configure(*s, cfg);
  EXPECT_EQ(outcome<Dead>(handle_result(*s, failure(a))).job_id, a);
  EXPECT_TRUE(logged("retry budget exhausted for task; dead-lettering " + a));
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter WHERE original_job_id = " + quoted(a) +
                  " AND metadata = 'retry_budget_exhausted'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rate_limits WHERE key = 'retry::::task'"), 1);
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "task")->failure_count, 1);

  // The budget's store call fails: the retry goes ahead. (A pool of its
  // own, so no statement prepared before the rename is reused.)
  const std::string b = add();
  auto s2 = dispatch_all();
  exec("ALTER TABLE rate_limits RENAME TO rate_limits_gone");
  SchedulerEnv env;
  env.clock = &clock_;
  env.random = &random_;
  env.owner_id = s2->owner_id();
  Scheduler fresh(SchedulerSettings{}, open_again(), {"q"}, std::nullopt, env);
  fresh.track_in_flight(b, "task", 0, storage_get_execution_claim(storage(), b)->epoch);
  configure(fresh, cfg);
  EXPECT_EQ(outcome<Retrying>(handle_result(fresh, failure(b))).job_id, b);
  exec("ALTER TABLE rate_limits_gone RENAME TO rate_limits");
  EXPECT_TRUE(logged("tarvel_core::scheduler retry budget check failed for task: "));
}

TEST_P(ResultHandlerTest, AFailedBatchCompletionFinishesEachSuccessAlone) {
  const std::string a = add();
  auto s = dispatch_all();
  // Never dispatched here, so unknown to the fence; still Pending, so the
  // batch refuses it as a whole.
  const std::string b = add();
  const std::vector<ResultEntry> out = handle_result_batch(*s, {success(a), success(b)});
  EXPECT_EQ(outcome<Completed>(out[0]).job_id, a);
  ASSERT_TRUE(std::holds_alternative<QueueError>(out[1]));
  EXPECT_EQ(std::get<QueueError>(out[1]).kind(), QueueErrorKind::JobNotFound);
  EXPECT_TRUE(logged("batch complete failed; finalizing successes per job: "));
  EXPECT_EQ(job(a).status, JobStatus::Complete);
  EXPECT_EQ(metrics(a, true), 1);
  EXPECT_EQ(job(b).status, JobStatus::Pending);
}

TEST_P(ResultHandlerTest, AFailingCancelWriteIsTheEntry) {
  const std::string a = add();
  auto s = dispatch_all();
  exec("ALTER TABLE archived_jobs RENAME TO archived_gone");
  const ResultEntry e = handle_result(*s, cancelled(a));
  exec("ALTER TABLE archived_gone RENAME TO archived_jobs");
  ASSERT_TRUE(std::holds_alternative<QueueError>(e));
  EXPECT_TRUE(logged("the cancelled mark of job " + a + " failed; trying again in 1600ms: "));
  EXPECT_TRUE(logged("failed to mark job " + a + " as cancelled: "));
  EXPECT_EQ(job(a).status, JobStatus::Running);
}

TEST_P(ResultHandlerTest, FinishingWritesRefusedForAMomentAreTriedAgain) {
  const std::string a = add(), b = add(), c = add();
  auto s = dispatch_all();
  // Every change of a job is refused while `refusing` has a row, as a busy
  // or unreachable store refuses it; a second connection ends that soon.
  exec("CREATE TABLE refusing (n INTEGER)");
  exec("INSERT INTO refusing VALUES (1)");
  if (pg()) {
    exec(
        "CREATE FUNCTION refuse_write() RETURNS trigger AS $$ BEGIN IF EXISTS (SELECT 1 FROM refusing) THEN "
        "RAISE EXCEPTION 'store busy'; END IF; RETURN COALESCE(NEW, OLD); END $$ LANGUAGE plpgsql");
    exec("CREATE TRIGGER refuse BEFORE UPDATE OR DELETE ON jobs FOR EACH ROW EXECUTE FUNCTION refuse_write()");
  } else {
    for (const char* event : {"UPDATE", "DELETE"}) {
      exec(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
           " ON jobs WHEN EXISTS (SELECT 1 FROM refusing) BEGIN SELECT RAISE(ABORT, 'store busy'); END");
    }
  }
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    exec("DELETE FROM refusing");
  });
  const std::vector<ResultEntry> out = handle_result_batch(*s, {success(a), failure(b), cancelled(c)});
  ends.join();

  EXPECT_EQ(outcome<Completed>(out[0]).job_id, a);
  EXPECT_EQ(outcome<Retrying>(out[1]).job_id, b);
  EXPECT_EQ(outcome<Cancelled>(out[2]).job_id, c);
  EXPECT_TRUE(logged("the retry of job " + b + " failed; trying again in 100ms: "));
  EXPECT_EQ(job(a).status, JobStatus::Complete);
  EXPECT_EQ(metrics(a, true), 1);
  EXPECT_EQ(job(b).status, JobStatus::Pending);
  EXPECT_EQ(job(b).retry_count, 1);
  EXPECT_EQ(job(c).status, JobStatus::Cancelled);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
}

TEST_P(ResultHandlerTest, ASupersededAttemptLeavesNoClaimBehind) {
  const std::string a = add();
  auto s = dispatch_all();
  // Meanwhile the job was taken over and retried, while this attempt's
  // claim is still stored (it landed after the take-over).
  exec("UPDATE jobs SET status = 0, retry_count = 1 WHERE id = " + quoted(a));
  EXPECT_EQ(outcome<Superseded>(handle_result(*s, success(a))).job_id, a);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_claims"), 0);
  // So the job's next dispatch claims it and runs it.
  auto next = dispatch_all();
  EXPECT_TRUE(next->is_in_flight(a));
  EXPECT_EQ(job(a).status, JobStatus::Running);
}

TEST_P(ResultHandlerTest, ASleptResultOnlyFreesThePlace) {
  const std::string a = add();
  SchedulerSettings settings;
  settings.in_flight_cap = 1;
  auto s = dispatch_all(settings);
  ASSERT_EQ(s->in_flight_headroom(), std::optional<uint64_t>(0));
  const ResultEntry e = handle_result(*s, JobSlept{a, "task", kNow + 60000, 1});
  EXPECT_EQ(outcome<Slept>(e), (Slept{a, "task", "q", kNow + 60000, 1}));
  EXPECT_EQ(s->in_flight_headroom(), std::optional<uint64_t>(1));
  EXPECT_TRUE(s->wake_up().try_take());
  EXPECT_EQ(job(a).status, JobStatus::Running);
  EXPECT_EQ(errors(a) + metrics(a, true) + metrics(a, false), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, ResultHandlerTest, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         store_kind_name);

}  // namespace
}  // namespace tarvel::testing
