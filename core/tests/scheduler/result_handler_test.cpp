// The result handler against real stores: jobs dispatched by the poller,
// results handed back in batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "scheduler/circuit_breaker.h"
#include "scheduler/poller.h"
#include "scheduler/result_handler.h"
#include "scheduler/scheduler_fixture.h"
#include "model/metric_json.h"
#include "redis/redis_fixture.h"
#include "support/redis_prefix_keys.h"
#include "support/sql_only.h"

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

  static JobResult success(const std::string& id) {
    return JobSucceeded{id, "task", Bytes{9}, 5'000'000, std::nullopt};
  }
  static JobResult failure(const std::string& id, int32_t retry_count = 0, int32_t max_retries = 3,
                           bool should_retry = true) {
    return JobFailed{id, "task", "boom", retry_count, max_retries, 7, should_retry, false, std::nullopt};
  }
  static JobResult cancelled(const std::string& id) { return JobCancelled{id, "task", 3, std::nullopt}; }

  // An empty retry budget, beside a breaker that counts the failures.
  static TaskConfig budget_config() {
    TaskConfig cfg;
    cfg.retry_budget = BucketLimit{0, 0};
    cfg.breaker = BreakerSettings{5};
    return cfg;
  }

  // Every metric: the listing, or on Redis, which has no listing yet, the
  // stored documents.
  std::vector<TaskMetricRow> all_metrics() const {
    if (kind() != StoreKind::Redis) return storage_get_metrics(storage(), std::nullopt, 0, std::nullopt);
    RedisConnection conn = open_redis_connection(storage().redis());
    std::vector<TaskMetricRow> out;
    for (const std::string& key : redis_keys_under_prefix(storage().redis(), "metric:*")) {
      out.push_back(metric_entry_from_json(conn.command({"GET", key}).string()));
    }
    return out;
  }

  template <class T>
  static const T& outcome(const ResultEntry& e) {
    const auto* o = std::get_if<ResultOutcome>(&e);
    if (o == nullptr) throw std::runtime_error(std::get<QueueError>(e).what());
    return std::get<T>(*o);
  }
  int64_t metrics(const std::string& id, bool ok) const {
    const std::vector<TaskMetricRow> all = all_metrics();
    return std::count_if(all.begin(), all.end(),
                         [&](const TaskMetricRow& m) { return m.job_id == id && m.succeeded == ok; });
  }
  int64_t errors(const std::string& id) const { return probe().count_of_job(Record::JobError, id); }
  int64_t claims() const { return probe().count(Record::Claim); }

  // The dead-letter entry of a job, which must be its only one.
  DeadJobEntry dead_letter_of(const std::string& job_id) const {
    EXPECT_EQ(probe().count_of_job(Record::DeadLetter, job_id), 1) << job_id;
    const std::optional<StoredDeadLetter> stored = probe().dead_letter_of_job(job_id);
    return stored ? stored->entry : DeadJobEntry{};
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
  EXPECT_EQ(claims(), 0);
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
    edit_job(id, [&](Job& j) { j.retry_count = c.retry_count; });
    auto s = dispatch_all();
    const ResultEntry e = handle_result(*s, failure(id, c.retry_count, c.max_retries, c.should_retry));
    EXPECT_EQ(outcome<Dead>(e).queue, "q");
    EXPECT_EQ(job(id).status, JobStatus::Dead);
    EXPECT_EQ(dead_letter_of(id).error, "boom");
  }
}

TEST_P(ResultHandlerTest, AnEmptyRetryBudgetDeadLetters) {
  const std::string a = add();
  auto s = dispatch_all();
  configure(*s, budget_config());
  EXPECT_EQ(outcome<Dead>(handle_result(*s, failure(a))).job_id, a);
  EXPECT_TRUE(logged("retry budget exhausted for task; dead-lettering " + a));
  EXPECT_EQ(dead_letter_of(a).metadata, "retry_budget_exhausted");
  EXPECT_TRUE(probe().rate_limit_bucket("retry::::task"));
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "task")->failure_count, 1);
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

// The clock stands still, so the first pause ends only at the cut-off, as
// a stopping run sets it; the tries left then come at once, and the last
// refusal is the entry.
TEST_P(ResultHandlerTest, AFailingCancelWriteIsTheEntryAfterEveryTryACutOffMakesThemComeAtOnce) {
  // A wrong-typed key fails one command of a MULTI/EXEC, not the whole of it.
  TARVEL_SKIP_ON_REDIS_UNTIL("a write fault that refuses a whole transaction");
  const std::string a = add();
  auto s = dispatch_all();
  probe().fail_job_writes("q", "store unreachable");
  std::thread stop([&] {
    EXPECT_TRUE(log_->wait_for("the cancelled mark of job " + a + " failed; trying again in 100ms: ",
                               std::chrono::seconds(30)));
    s->pause_cut_off().cut_at(clock_.monotonic_now());
  });
  const ResultEntry e = handle_result(*s, cancelled(a));
  stop.join();
  probe().clear_write_faults();
  ASSERT_TRUE(std::holds_alternative<QueueError>(e));
  EXPECT_NE(std::string(std::get<QueueError>(e).what()).find("store unreachable"), std::string::npos);
  EXPECT_TRUE(logged("the cancelled mark of job " + a + " failed; trying again in 1600ms: "));
  EXPECT_TRUE(logged("failed to mark job " + a + " as cancelled: "));
  EXPECT_EQ(job(a).status, JobStatus::Running);
}

TEST_P(ResultHandlerTest, FinishingWritesRefusedForAMomentAreTriedAgain) {
  // A wrong-typed key fails one command of a MULTI/EXEC, not the whole of it.
  TARVEL_SKIP_ON_REDIS_UNTIL("a write fault that refuses a whole transaction");
  const std::string a = add(), b = add(), c = add();
  auto s = dispatch_all();
  // Every change of a job is refused, as a busy or unreachable store
  // refuses it, until the first write has been refused and is waiting to
  // try again; then another thread ends the refusal and moves the clock
  // on until the pause is over.
  probe().fail_job_writes("q", "store busy");
  const std::string first_refusal = "the retry of job " + b + " failed; trying again in 100ms: ";
  std::atomic<bool> handled{false};
  std::thread ends([&] {
    EXPECT_TRUE(log_->wait_for(first_refusal, std::chrono::seconds(30)));
    probe().clear_write_faults();
    while (!handled) {
      clock_.advance(std::chrono::milliseconds(25));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::vector<ResultEntry> out = handle_result_batch(*s, {success(a), failure(b), cancelled(c)});
  handled = true;
  ends.join();

  EXPECT_EQ(outcome<Completed>(out[0]).job_id, a);
  EXPECT_EQ(outcome<Retrying>(out[1]).job_id, b);
  EXPECT_EQ(outcome<Cancelled>(out[2]).job_id, c);
  EXPECT_TRUE(logged(first_refusal));
  EXPECT_TRUE(logged("store busy"));
  EXPECT_EQ(job(a).status, JobStatus::Complete);
  EXPECT_EQ(metrics(a, true), 1);
  EXPECT_EQ(job(b).status, JobStatus::Pending);
  EXPECT_EQ(job(b).retry_count, 1);
  EXPECT_EQ(job(c).status, JobStatus::Cancelled);
  EXPECT_EQ(claims(), 0);
}

// A store that refuses writes for longer than the first six tries: the
// completion waits for it, its pauses grown to their longest, and lands
// once the store takes writes again.
TEST_P(ResultHandlerTest, AFinishingWriteWaitsForTheStorePastItsFirstTries) {
  // A wrong-typed key fails one command of a MULTI/EXEC, not the whole of it.
  TARVEL_SKIP_ON_REDIS_UNTIL("a write fault that refuses a whole transaction");
  const std::string a = add();
  auto s = dispatch_all();
  probe().fail_job_writes("q", "store unreachable");
  const std::string longest = "completion of job " + a + " failed; trying again in 5000ms: ";
  std::atomic<bool> handled{false};
  std::thread store([&] {
    bool refusing = true;
    for (int rounds = 0; !handled; ++rounds) {
      if (refusing && (logged(longest) || rounds > 5000)) {  // a bound, so a fault fails rather than hangs
        probe().clear_write_faults();
        refusing = false;
      }
      clock_.advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const ResultEntry e = handle_result(*s, success(a));
  handled = true;
  store.join();
  probe().clear_write_faults();

  EXPECT_EQ(outcome<Completed>(e).job_id, a);
  EXPECT_TRUE(logged("completion of job " + a + " failed; trying again in 3200ms: "));
  EXPECT_EQ(job(a).status, JobStatus::Complete);
  EXPECT_EQ(metrics(a, true), 1);
  EXPECT_EQ(claims(), 0);
}

TEST_P(ResultHandlerTest, ASupersededAttemptLeavesNoClaimBehind) {
  const std::string a = add();
  auto s = dispatch_all();
  // Meanwhile the job was taken over and retried, while this attempt's
  // claim is still stored (it landed after the take-over).
  edit_job(a, [](Job& j) {
    j.status = JobStatus::Pending;
    j.retry_count = 1;
  });
  EXPECT_EQ(outcome<Superseded>(handle_result(*s, success(a))).job_id, a);
  EXPECT_EQ(claims(), 0);
  // So the job's next dispatch claims it and runs it.
  auto next = dispatch_all();
  EXPECT_TRUE(next->is_in_flight(a));
  EXPECT_EQ(job(a).status, JobStatus::Running);
}

TEST_P(ResultHandlerTest, ASupersededSuccessInABatchWritesNothingAndTheOthersComplete) {
  const std::string a = add(), b = add("other"), c = add();
  auto s = dispatch_all();
  TaskConfig cfg;
  cfg.breaker = BreakerSettings{5};
  configure(*s, cfg, "other");
  record_circuit_breaker_failure(storage(), "other", kNow);  // a success would reset it
  // b's attempt lost its claim to another worker while it ran.
  ClaimRecord taken = *probe().claim_of(b);
  taken.owner = "someone-else";
  probe().rewrite_claim(taken);

  const std::vector<ResultEntry> out = handle_result_batch(
      *s, {success(a), JobSucceeded{b, "other", Bytes{9}, 5'000'000, std::nullopt}, success(c)});
  EXPECT_EQ(outcome<Completed>(out[0]).job_id, a);
  EXPECT_EQ(outcome<Superseded>(out[1]).job_id, b);
  EXPECT_EQ(outcome<Completed>(out[2]).job_id, c);
  EXPECT_TRUE(logged("dropping superseded result for job " + b + " from attempt 0"));
  EXPECT_EQ(job(b).status, JobStatus::Running);
  EXPECT_EQ(holder_of(b), std::optional<std::string>("someone-else"));
  EXPECT_EQ(metrics(b, true), 0);
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "other")->failure_count, 1);
  for (const std::string& id : {a, c}) {
    EXPECT_EQ(job(id).status, JobStatus::Complete);
    EXPECT_EQ(metrics(id, true), 1);
  }
}

TEST_P(ResultHandlerTest, ResultsTakenWhileABatchCompletesJoinItOnTheSqlStores) {
  const std::string a = add(), b = add(), c = add(), d = add(), e = add(), f = add(), g = add();
  auto s = dispatch_all();
  // What a run's result channel holds by the time the completion asks: a
  // failure and a success, then nothing more.
  std::vector<std::vector<JobResult>> waiting{{failure(b), success(c)}};
  int pulls = 0;
  const PullResults pull = [&] {
    ++pulls;
    std::vector<JobResult> more;
    if (!waiting.empty()) {
      more = std::move(waiting.front());
      waiting.erase(waiting.begin());
    }
    return more;
  };
  const std::vector<ResultEntry> out = handle_result_batch(*s, {success(a)}, pull);
  if (kind() == StoreKind::Redis) {
    // Redis completes each success on its own and does not join: nothing
    // is taken, and what waits stays.
    EXPECT_EQ(pulls, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(outcome<Completed>(out[0]).job_id, a);
    EXPECT_EQ(job(c).status, JobStatus::Running);
    return;
  }
  // PostgreSQL asks after each round trip of reads (the second answer is
  // empty); SQLite once, as its transaction holds the write lock.
  EXPECT_EQ(pulls, kind() == StoreKind::Postgres ? 2 : 1);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(outcome<Completed>(out[0]).job_id, a);
  EXPECT_EQ(outcome<Retrying>(out[1]).job_id, b);
  EXPECT_EQ(outcome<Completed>(out[2]).job_id, c);
  for (const std::string& id : {a, c}) {
    EXPECT_EQ(job(id).status, JobStatus::Complete);
    EXPECT_EQ(metrics(id, true), 1);
    EXPECT_FALSE(s->is_in_flight(id));
  }
  EXPECT_EQ(job(b).status, JobStatus::Pending);
  EXPECT_EQ(errors(b), 1);

  // A joined success whose claim was lost sinks the whole transaction: the
  // successes are then decided one by one, the lost one writing nothing.
  ClaimRecord taken = *probe().claim_of(e);
  taken.owner = "someone-else";
  probe().rewrite_claim(taken);
  waiting = {{success(e)}};
  const std::vector<ResultEntry> second = handle_result_batch(*s, {success(d)}, pull);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(outcome<Completed>(second[0]).job_id, d);
  EXPECT_EQ(outcome<Superseded>(second[1]).job_id, e);
  EXPECT_EQ(job(d).status, JobStatus::Complete);
  EXPECT_EQ(metrics(d, true), 1);
  EXPECT_EQ(job(e).status, JobStatus::Running);
  EXPECT_EQ(holder_of(e), std::optional<std::string>("someone-else"));
  EXPECT_EQ(metrics(e, true), 0);

  // A success of a job the in-flight set no longer knows would need the
  // store to find its attempt, which is not asked while the transaction is
  // open: it is decided alone once the batch has committed, and completed
  // once.
  s->untrack_in_flight(f);
  waiting = {{success(f)}};
  const std::vector<ResultEntry> third = handle_result_batch(*s, {success(g)}, pull);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(outcome<Completed>(third[0]).job_id, g);
  EXPECT_EQ(outcome<Completed>(third[1]).job_id, f);
  for (const std::string& id : {f, g}) {
    EXPECT_EQ(job(id).status, JobStatus::Complete);
    EXPECT_EQ(metrics(id, true), 1);
  }
}

TEST_P(ResultHandlerTest, ABatchsFailuresReachTheBreakerBeforeItsSuccessesAndSupersededOnesNever) {
  const std::string a = add(), b = add(), c = add(), d = add(), e = add();
  auto s = dispatch_all();
  TaskConfig cfg;
  cfg.breaker = BreakerSettings{3};
  configure(*s, cfg);
  auto breaker = [&] { return *storage_get_circuit_breaker(storage(), "task"); };
  // b's attempt lost its claim while it ran: its failure is dropped whole.
  ClaimRecord taken = *probe().claim_of(b);
  taken.owner = "someone-else";
  probe().rewrite_claim(taken);
  const std::vector<ResultEntry> first = handle_result_batch(*s, {failure(a), failure(b)});
  EXPECT_EQ(outcome<Retrying>(first[0]).job_id, a);
  EXPECT_EQ(outcome<Superseded>(first[1]).job_id, b);
  EXPECT_EQ(errors(b) + metrics(b, false), 0);
  EXPECT_EQ(breaker().failure_count, 1);
  EXPECT_EQ(breaker().state, kBreakerClosed);

  // The failures come first, whatever the batch's order: the second opens
  // the breaker at its threshold, and the success after them closes it.
  const std::vector<ResultEntry> second = handle_result_batch(*s, {success(c), failure(d), failure(e)});
  EXPECT_EQ(outcome<Completed>(second[0]).job_id, c);
  EXPECT_EQ(outcome<Retrying>(second[1]).job_id, d);
  EXPECT_EQ(outcome<Retrying>(second[2]).job_id, e);
  EXPECT_EQ(breaker().state, kBreakerClosed);
  EXPECT_EQ(breaker().failure_count, 0);
  for (const std::string& id : {a, d, e}) {
    EXPECT_EQ(errors(id), 1);
    EXPECT_EQ(metrics(id, false), 1);
  }
}

// A breaker another process keeps for the task (this scheduler configures
// none) still sees the batch's successes, whether the store reads its record
// along with the completion or on its own.
TEST_P(ResultHandlerTest, ABreakerKeptElsewhereSeesTheBatchsSuccesses) {
  const std::string a = add(), b = add();
  auto s = dispatch_all();
  CircuitBreakerState kept = new_circuit_breaker("task", BreakerSettings{5});
  kept.failure_count = 2;
  kept.last_failure_at = kNow;
  storage_save_circuit_breaker(storage(), kept);
  const std::vector<ResultEntry> out = handle_result_batch(*s, {success(a), success(b)});
  EXPECT_EQ(outcome<Completed>(out[0]).job_id, a);
  EXPECT_EQ(outcome<Completed>(out[1]).job_id, b);
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "task")->failure_count, 0);
}

TEST_P(ResultHandlerTest, ASleptResultOnlyFreesThePlace) {
  const std::string a = add();
  SchedulerSettings settings;
  settings.in_flight_cap = 1;
  auto s = dispatch_all(settings);
  ASSERT_EQ(s->in_flight_headroom(), std::optional<uint64_t>(0));
  const ResultEntry e = handle_result(*s, JobSlept{a, "task", kNow + 60000, 1, std::nullopt});
  EXPECT_EQ(outcome<Slept>(e), (Slept{a, "task", "q", kNow + 60000, 1}));
  EXPECT_EQ(s->in_flight_headroom(), std::optional<uint64_t>(1));
  EXPECT_TRUE(s->wake_up().try_take());
  EXPECT_EQ(job(a).status, JobStatus::Running);
  EXPECT_EQ(errors(a) + metrics(a, true) + metrics(a, false), 0);
}

// One worker: attempt 0 is failed as timed out and retried, the same
// scheduler dispatches attempt 1, and then attempt 0's body returns. Its
// late result, alone or in a batch, success or failure, speaks for an
// attempt that is over: it is dropped and attempt 1 runs on to its own end.
TEST_P(ResultHandlerTest, ALateResultOfAnEarlierAttemptOnTheSameWorkerIsSuperseded) {
  auto attempt_of = [](Scheduler& s, const std::string& id, int32_t retry_count) {
    const std::optional<std::string> lease = s.lease_table()->get(id);
    return AttemptTag{retry_count, lease ? lease_epoch(*lease) : std::nullopt};
  };
  struct Case {
    const char* name;
    std::function<std::vector<ResultEntry>(Scheduler&, const std::string&, const AttemptTag&)> late;
  };
  const std::vector<Case> cases = {
      {"success alone",
       [](Scheduler& s, const std::string& id, const AttemptTag& t) {
         return std::vector<ResultEntry>{handle_result(s, JobSucceeded{id, "task", Bytes{0}, 5, t})};
       }},
      {"success in a batch",
       [](Scheduler& s, const std::string& id, const AttemptTag& t) {
         return handle_result_batch(s, {JobSucceeded{id, "task", Bytes{0}, 5, t}});
       }},
      {"failure",
       [](Scheduler& s, const std::string& id, const AttemptTag& t) {
         return handle_result_batch(s, {JobFailed{id, "task", "late", 0, 1, 7, true, false, t}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = add("task", "q", 1);
    auto s = make(SchedulerSettings{});
    auto [tx, rx] = make_channel<Job>(16);
    ASSERT_TRUE(poller_tick(*s, tx));
    const AttemptTag first = attempt_of(*s, a, 0);
    ASSERT_TRUE(first.claim_epoch);
    outcome<Retrying>(
        handle_result(*s, JobFailed{a, "task", "job timed out after 1000ms", 0, 1, 9, true, true, first}));
    edit_job(a, [](Job& j) { j.scheduled_at = kNow; });
    ASSERT_TRUE(poller_tick(*s, tx));
    const AttemptTag second = attempt_of(*s, a, 1);
    ASSERT_TRUE(second.claim_epoch);
    ASSERT_NE(second.claim_epoch, first.claim_epoch);

    const std::vector<ResultEntry> late = c.late(*s, a, first);
    EXPECT_EQ(outcome<Superseded>(late.at(0)).job_id, a);
    EXPECT_TRUE(logged("dropping superseded result for job " + a + " from attempt 0"));
    EXPECT_EQ(job(a).status, JobStatus::Running);
    EXPECT_EQ(job(a).retry_count, 1);
    EXPECT_TRUE(s->is_in_flight(a));
    EXPECT_EQ(s->lease_table()->get(a), lease_token(*second.claim_epoch));
    EXPECT_EQ(errors(a), 1);  // attempt 0's time-out only
    EXPECT_EQ(metrics(a, true), 0);

    // Attempt 1's own result is the job's outcome.
    outcome<Completed>(handle_result(*s, JobSucceeded{a, "task", Bytes{1}, 5, second}));
    EXPECT_EQ(job(a).status, JobStatus::Complete);
    EXPECT_EQ(job(a).result, std::optional<Bytes>(Bytes{1}));
    EXPECT_EQ(metrics(a, true), 1);
    EXPECT_FALSE(s->is_in_flight(a));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ResultHandlerTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);

// ---- on every store ----------------------------------------------------------------------

class ResultHandlerEveryStore : public ResultHandlerTest {};

// The batch stops at its second success, which is no longer Running. The
// first is reported completed once, with one metric, whether the store kept
// it completed (Redis) or undid the whole batch (SQL); the rest go one by
// one.
TEST_P(ResultHandlerEveryStore, ABatchFailingAtItsSecondSuccessReportsTheFirstCompletedOnce) {
  const std::string a = add(), b = add(), c = add();
  auto s = dispatch_all();
  edit_job(b, [](Job& j) { j.status = JobStatus::Pending; });
  const std::vector<ResultEntry> out = handle_result_batch(*s, {success(a), success(b), success(c)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(outcome<Completed>(out[0]), (Completed{a, "task", 5'000'000}));
  EXPECT_EQ(outcome<Superseded>(out[1]).job_id, b);  // its fence finds it no longer Running
  EXPECT_EQ(outcome<Completed>(out[2]).job_id, c);
  EXPECT_TRUE(logged("batch complete failed; finalizing successes per job: job not found: " + b));
  EXPECT_FALSE(logged("dropping superseded result for job " + a));
  for (const std::string& id : {a, c}) {
    EXPECT_EQ(job(id).status, JobStatus::Complete);
    EXPECT_EQ(probe().count_of_job(Record::TaskMetric, id), 1) << id;
  }
  EXPECT_EQ(job(b).status, JobStatus::Pending);
}

INSTANTIATE_TEST_SUITE_P(Stores, ResultHandlerEveryStore, ::testing::ValuesIn(kStoreKinds), store_kind_name);

// ---- a Redis server that goes away -------------------------------------------------------

class ResultHandlerRedisOutage : public ResultHandlerTest {};

// The server is gone when the completion is written, so the connection
// cannot even be opened; it comes back while the write waits to try again,
// with what it held (saved before it stopped), and the completion lands.
TEST_P(ResultHandlerRedisOutage, AFinishingWriteWhoseServerComesBackWithinItsTriesIsWritten) {
  ThrowawayRedis server;
  TARVEL_START_THROWAWAY_REDIS(server);
  const Storage store = open_redis_storage({server.url(), "tarvel:"});
  migrate_storage(store);
  const std::string id = storage_enqueue(store, request("task", "q"), kNow - 1000).id;
  SchedulerEnv env;
  env.clock = &clock_;
  env.random = &random_;
  Scheduler s(SchedulerSettings{}, store, {"q"}, std::nullopt, env);
  auto [tx, rx] = make_channel<Job>(16);
  ASSERT_TRUE(poller_tick(s, tx));
  RedisConnection(open_redis_connection(store.redis())).command({"SAVE"});
  server.stop();

  const std::string refusal = "completion of job " + id + " failed; trying again in 100ms: Redis connection error: ";
  std::atomic<bool> handled{false};
  std::thread comes_back([&] {
    EXPECT_TRUE(log_->wait_for(refusal, std::chrono::seconds(30)));
    EXPECT_TRUE(server.start());
    while (!handled) {
      clock_.advance(std::chrono::milliseconds(25));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const ResultEntry e = handle_result(s, success(id));
  handled = true;
  comes_back.join();

  EXPECT_EQ(outcome<Completed>(e).job_id, id);
  const std::optional<Job> done = storage_get_job(store, id, std::nullopt);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Complete);
}

INSTANTIATE_TEST_SUITE_P(Stores, ResultHandlerRedisOutage, ::testing::Values(StoreKind::Redis), store_kind_name);

// ---- faults only a SQL store can be given -----------------------------------------------

class ResultHandlerSql : public SqlOnly<ResultHandlerTest> {};

TEST_P(ResultHandlerSql, AFailingRetryBudgetCheckRetries) {
  const std::string b = add();
  // The budget's store call fails: the retry goes ahead. (A pool of its
  // own, so no statement prepared before the rename is reused.)
  auto s2 = dispatch_all();
  exec("ALTER TABLE rate_limits RENAME TO rate_limits_gone");
  SchedulerEnv env;
  env.clock = &clock_;
  env.random = &random_;
  env.owner_id = s2->owner_id();
  Scheduler fresh(SchedulerSettings{}, open_again(), {"q"}, std::nullopt, env);
  fresh.track_in_flight(b, "task", 0, storage_get_execution_claim(storage(), b)->epoch);
  configure(fresh, budget_config());
  EXPECT_EQ(outcome<Retrying>(handle_result(fresh, failure(b))).job_id, b);
  exec("ALTER TABLE rate_limits_gone RENAME TO rate_limits");
  EXPECT_TRUE(logged("tarvel_core::scheduler retry budget check failed for task: "));
}

INSTANTIATE_TEST_SUITE_P(Stores, ResultHandlerSql, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
