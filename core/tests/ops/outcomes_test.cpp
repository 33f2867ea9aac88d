// The outcome of an attempt on every store: completion (one job and a batch
// with its metrics), retries, error rows, the cancelled outcome, the attempt
// fence, task metrics and breaker records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/number_text.h"
#include "model/metric_json.h"
#include "ops/outcome_fixture.h"
#include "storage/storage_ops.h"
#include "support/redis_prefix_keys.h"

namespace tarvel {
namespace {

using ::tarvel::testing::ClaimRecord;
using ::tarvel::testing::JobPlace;
using ::tarvel::testing::OutcomeTest;
using ::tarvel::testing::Record;
using ::tarvel::testing::StoreKind;

// Fixture of the outcome suites: three readers the tests below lean on, one for the thrown
// job_not_found text and two for what an outcome left in the metric and error stores.
class Outcomes : public OutcomeTest {
 protected:
  // The text of the job_not_found a call throws ("" when it throws none).
  template <class F>
  static std::string not_found_text(F call) {
    // Only QueueError is caught. A QueueError of another kind fails the expectation but still
    // hands back its text, so the comparison that follows fails as well. Any other exception
    // leaves the test, and a call that returns normally yields the empty string.
    try {
      call();
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::JobNotFound) << e.what();
      return e.what();
    }
    return "";
  }

  // Every metric: the listing, or on Redis, which has no listing yet, the
  // documents with their two index entries.
  std::vector<TaskMetricRow> all_metrics() const {
    // Redis metrics are read straight from their JSON documents under the "metric:*" prefix. Each
    // one must also be scored in the global index and in its task's index by recorded_at, so a
    // document missing from either index fails here rather than going unseen.
    if (kind() != StoreKind::Redis) return storage_get_metrics(storage(), std::nullopt, 0, std::nullopt);
    const RedisStore& store = storage().redis();
    RedisConnection conn = open_redis_connection(store);
    std::vector<TaskMetricRow> out;
    for (const std::string& key : ::tarvel::testing::redis_keys_under_prefix(store, "metric:*")) {
      TaskMetricRow m = metric_entry_from_json(conn.command({"GET", key}).string());
      // ZSCORE answers with text, so the expected score is the decimal rendering of recorded_at,
      // compared as a string.
      const std::string score = i64_to_string(m.recorded_at);
      EXPECT_EQ(conn.command({"ZSCORE", store.keys().metrics_all(), m.id}).string_or_nil(), score);
      EXPECT_EQ(conn.command({"ZSCORE", store.keys().metrics_by_task(m.task_name), m.id}).string_or_nil(), score);
      out.push_back(std::move(m));
    }
    return out;
  }

  // The metric recorded for a job (none, or the only one).
  std::optional<TaskMetricRow> metric_of(const std::string& job_id) const {
    // Looks through every metric, not just the first match. A second metric of the same job fails
    // the expectation, and the later one is what comes back.
    std::optional<TaskMetricRow> found;
    for (TaskMetricRow& m : all_metrics()) {
      if (m.job_id != job_id) continue;
      EXPECT_FALSE(found) << "two metrics of " << job_id;
      found = std::move(m);
    }
    return found;
  }

  // How many error rows of the job say `error` for `attempt` at `failed_at`.
  int64_t errors_of(const std::string& job_id, int32_t attempt, const std::string& error,
                    int64_t failed_at) const {
    // Reads the job's rows with no namespace scope, so the count depends only on what the write
    // stored and not on the read.
    const std::vector<JobError> all = storage_get_job_errors(storage(), job_id, std::nullopt);
    return std::count_if(all.begin(), all.end(), [&](const JobError& e) {
      return e.attempt == attempt && e.error == error && e.failed_at == failed_at;
    });
  }
};

// ---- completion ------------------------------------------------------------------------

TEST_P(Outcomes, CompletingTwiceArchivesOnceAndThenFindsNoJob) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  // An earlier error text is left on the job; completion is expected to keep it as it was rather
  // than clear it.
  edit_job(id, [](Job& j) { j.error = "earlier"; });
  // A step of the job, which completion must take away: the step count below drops to zero.
  probe().put_step(StepRecord{id, 0, "k", StepKind::Run, std::nullopt, std::nullopt, 1}, std::nullopt);

  EXPECT_EQ(storage_complete_job(storage(), id, Bytes{4, 2}, claim, std::nullopt, kNow),
            AttemptWrite::Applied);
  EXPECT_FALSE(live(id));
  const Job done = job(id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.completed_at, kNow);
  EXPECT_EQ(done.result, (Bytes{4, 2}));
  EXPECT_EQ(done.error, "earlier");
  EXPECT_EQ(claims(id), 0);
  EXPECT_EQ(probe().count(Record::Step), 0);
  // Completing one job writes no task metric; only the batch path does, as the batch tests show.
  EXPECT_EQ(probe().count(Record::TaskMetric), 0);

  // The same claim a second time finds the job archived and no longer Running, so it throws
  // job_not_found instead of answering ClaimLost.
  EXPECT_EQ(
      not_found_text([&] { storage_complete_job(storage(), id, std::nullopt, claim, std::nullopt, kNow); }),
      "job not found: " + id);
}

TEST_P(Outcomes, CompletingAJobThatIsNotRunningOrOfAnotherNamespaceFindsNoJob) {
  const std::string pending = enqueue();
  // A job that was never run is not Running, so even a plausible claim for attempt 0 is reported
  // as not found.
  EXPECT_EQ(
      not_found_text([&] {
        storage_complete_job(storage(), pending, std::nullopt, AttemptClaim{"w1", 0, 7}, std::nullopt, kNow);
      }),
      "job not found: " + pending);
  // The job's namespace counts too: completing under "other" finds nothing, and under "ns" the
  // same claim applies.
  const std::string named = enqueue({}, "ns");
  const AttemptClaim claim = run(named);
  EXPECT_EQ(
      not_found_text([&] { storage_complete_job(storage(), named, std::nullopt, claim, "other", kNow); }),
      "job not found: " + named);
  EXPECT_EQ(storage_complete_job(storage(), named, std::nullopt, claim, "ns", kNow), AttemptWrite::Applied);
}

// A batch stops at its first failing success. The SQL stores complete a
// batch in one transaction, so nothing of it stays; Redis completes each
// success on its own, so those before the failure stay completed, with
// their metrics, and are reported as finalised.
TEST_P(Outcomes, BatchWhoseSecondJobIsNoLongerRunningStopsThere) {
  // On Redis the first job is already completed when the second fails; on the SQL stores the
  // transaction undoes it.
  const size_t kept = kind() == StoreKind::Redis ? 1 : 0;
  std::vector<JobSuccess> batch;
  for (int i = 0; i < 3; ++i) {
    const std::string id = enqueue();
    batch.push_back(JobSuccess{id, "task", Bytes{1}, 1000 + i, run(id)});
  }
  // Setting the second job back to Pending is what makes the batch fail at that entry.
  edit_job(batch[1].job_id, [](Job& j) { j.status = JobStatus::Pending; });

  // The out-parameter starts at 99, so the check below proves the call overwrote it even though it
  // threw.
  size_t finalised = 99;
  EXPECT_EQ(not_found_text([&] { storage_complete_jobs_batch(storage(), batch, std::nullopt, kNow, &finalised); }),
            "job not found: " + batch[1].job_id);
  EXPECT_EQ(finalised, kept);
  EXPECT_EQ(probe().count_jobs(JobPlace::Archived), static_cast<int64_t>(kept));
  EXPECT_EQ(probe().count(Record::TaskMetric), static_cast<int64_t>(kept));
  EXPECT_EQ(count_jobs(), 3 - static_cast<int64_t>(kept));
  // The third job comes after the failing entry, so no store reaches it and it stays Running.
  EXPECT_EQ(job(batch[2].job_id).status, JobStatus::Running);
  // The first job completes afterwards, unless the batch kept it completed.
  const auto first = [&] {
    return storage_complete_job(storage(), batch[0].job_id, std::nullopt, batch[0].claim, std::nullopt, kNow);
  };
  // On the SQL stores the first job is still Running under its claim, so a later completion
  // applies. On Redis it is already archived, so the same call finds no job.
  if (kept == 0) {
    EXPECT_EQ(first(), AttemptWrite::Applied);
  } else {
    EXPECT_EQ(job(batch[0].job_id).status, JobStatus::Complete);
    EXPECT_EQ(claims(batch[0].job_id), 0);
    EXPECT_EQ(not_found_text(first), "job not found: " + batch[0].job_id);
  }
}

// One job in namespace "ns" and one with none. Each metric must carry its own job's namespace, not
// one value for the whole batch.
TEST_P(Outcomes, BatchWritesOneMetricPerJobInItsOwnNamespace) {
  const std::string a = enqueue({}, "ns");
  const std::string b = enqueue();
  const std::vector<JobSuccess> batch{JobSuccess{a, "send", Bytes{1}, 1500, run(a)},
                                      JobSuccess{b, "mail", std::nullopt, 2500, run(b)}};
  size_t finalised = 0;
  EXPECT_EQ(storage_complete_jobs_batch(storage(), batch, std::nullopt, kNow, &finalised), AttemptWrite::Applied);
  EXPECT_EQ(finalised, 2u);
  EXPECT_EQ(job(a).status, JobStatus::Complete);
  EXPECT_EQ(job(b).result, std::nullopt);
  const std::optional<TaskMetricRow> ma = metric_of(a);
  ASSERT_TRUE(ma);
  EXPECT_EQ(ma->task_name, "send");
  // wall_time_ns comes from the success entry (1500 here), and memory_bytes is written as 0 on
  // this path.
  EXPECT_EQ(ma->wall_time_ns, 1500);
  EXPECT_EQ(ma->memory_bytes, 0);
  EXPECT_TRUE(ma->succeeded);
  EXPECT_EQ(ma->namespace_, "ns");
  EXPECT_EQ(ma->recorded_at, kNow);
  const std::optional<TaskMetricRow> mb = metric_of(b);
  ASSERT_TRUE(mb);
  EXPECT_EQ(mb->task_name, "mail");
  EXPECT_EQ(mb->wall_time_ns, 2500);
  EXPECT_EQ(mb->namespace_, std::nullopt);
  // An empty batch still answers Applied.
  EXPECT_EQ(storage_complete_jobs_batch(storage(), {}, std::nullopt, kNow), AttemptWrite::Applied);
}

// A claim that no longer matches makes the batch answer ClaimLost instead of throwing. Redis keeps
// the first job completed with its metric, and the job with the stale claim stays Running.
TEST_P(Outcomes, BatchWithALostClaimStopsThere) {
  const int64_t kept = kind() == StoreKind::Redis ? 1 : 0;
  const std::string a = enqueue();
  const std::string b = enqueue();
  AttemptClaim stale = run(b);
  stale.owner = "someone-else";
  const std::vector<JobSuccess> batch{JobSuccess{a, "task", std::nullopt, 1, run(a)},
                                      JobSuccess{b, "task", std::nullopt, 1, stale}};
  size_t finalised = 99;
  EXPECT_EQ(storage_complete_jobs_batch(storage(), batch, std::nullopt, kNow, &finalised), AttemptWrite::ClaimLost);
  EXPECT_EQ(finalised, static_cast<size_t>(kept));
  EXPECT_EQ(count_jobs(), 2 - kept);
  EXPECT_EQ(probe().count(Record::TaskMetric), kept);
  EXPECT_EQ(job(b).status, JobStatus::Running);
}

// The third entry repeats the first job. Redis has already archived a and b by then, so it keeps
// two of each; the SQL stores undo both.
TEST_P(Outcomes, BatchListingAJobTwiceFindsNoJobTheSecondTime) {
  const int64_t kept = kind() == StoreKind::Redis ? 2 : 0;
  const std::string a = enqueue();
  const std::string b = enqueue();
  const AttemptClaim ca = run(a);
  const std::vector<JobSuccess> batch{JobSuccess{a, "task", std::nullopt, 1, ca},
                                      JobSuccess{b, "task", std::nullopt, 1, run(b)},
                                      JobSuccess{a, "task", std::nullopt, 1, ca}};
  EXPECT_EQ(not_found_text([&] { storage_complete_jobs_batch(storage(), batch, std::nullopt, kNow); }),
            "job not found: " + a);
  EXPECT_EQ(probe().count_jobs(JobPlace::Archived), kept);
  EXPECT_EQ(probe().count(Record::TaskMetric), kept);
}

// A batch takes the steps of its own jobs along, and only theirs, whether
// or not the steps table held any row when it began.
TEST_P(Outcomes, BatchRemovesTheStepsOfItsJobsAndNoOthers) {
  // Every step here is at index 0 with key "k", so the jobs' steps differ only in their job id.
  const auto step_of = [&](const std::string& id) {
    probe().put_step(StepRecord{id, 0, "k", StepKind::Run, std::nullopt, std::nullopt, 1}, std::nullopt);
  };
  const auto batch_of = [&](int n) {
    std::vector<JobSuccess> batch;
    for (int i = 0; i < n; ++i) {
      const std::string id = enqueue();
      batch.push_back(JobSuccess{id, "task", std::nullopt, i, run(id)});
    }
    return batch;
  };
  // The first batch runs while the steps table is still empty.
  std::vector<JobSuccess> none = batch_of(3);
  EXPECT_EQ(storage_complete_jobs_batch(storage(), none, std::nullopt, kNow), AttemptWrite::Applied);

  const std::string other = enqueue();
  run(other);
  step_of(other);
  std::vector<JobSuccess> batch = batch_of(3);
  step_of(batch[1].job_id);
  step_of(batch[2].job_id);
  EXPECT_EQ(probe().count(Record::Step), 3);
  EXPECT_EQ(storage_complete_jobs_batch(storage(), batch, std::nullopt, kNow), AttemptWrite::Applied);
  // Of the three steps only the one of the job outside the batch remains, and that job stays live
  // and Running.
  EXPECT_EQ(probe().count(Record::Step), 1);  // the job outside the batch keeps its step

  // A steps table with rows, none of them the batch's.
  EXPECT_EQ(storage_complete_jobs_batch(storage(), batch_of(2), std::nullopt, kNow), AttemptWrite::Applied);
  EXPECT_EQ(probe().count(Record::Step), 1);
  // 3 + 3 + 2 batch jobs archived as Complete. The job outside the batches is never completed, so
  // it is not among them.
  EXPECT_EQ(probe().count_jobs(JobPlace::Archived, JobStatus::Complete), 8);
}

TEST_P(Outcomes, BatchBeyondOneReadChunkCompletesEveryJob) {
  // More jobs than one round trip of reads carries.
  std::vector<JobSuccess> batch;
  for (int i = 0; i < 600; ++i) {
    const std::string id = enqueue();
    batch.push_back(JobSuccess{id, "task", std::nullopt, i, run(id)});
  }
  EXPECT_EQ(storage_complete_jobs_batch(storage(), batch, std::nullopt, kNow), AttemptWrite::Applied);
  EXPECT_EQ(probe().count_jobs(JobPlace::Archived, JobStatus::Complete), 600);
  EXPECT_EQ(probe().count(Record::TaskMetric), 600);
  EXPECT_EQ(count_jobs(), 0);

  // A lost claim in the last chunk: everything as it was on the SQL stores,
  // all but the last completed on Redis.
  const int64_t kept = kind() == StoreKind::Redis ? 299 : 0;
  batch.clear();
  for (int i = 0; i < 300; ++i) {
    const std::string id = enqueue();
    batch.push_back(JobSuccess{id, "task", std::nullopt, i, run(id)});
  }
  batch.back().claim.owner = "someone-else";
  EXPECT_EQ(storage_complete_jobs_batch(storage(), batch, std::nullopt, kNow), AttemptWrite::ClaimLost);
  EXPECT_EQ(count_jobs(), 300 - kept);
  // The first batch's 600 metrics, plus one for each job Redis completed before the lost claim.
  EXPECT_EQ(probe().count(Record::TaskMetric), 600 + kept);
}

// ---- retry and error rows ------------------------------------------------------------

TEST_P(Outcomes, RetryPutsTheJobBackPendingForItsNextAttempt) {
  const std::string id = enqueue();
  // run() takes the attempt from retry_count, so setting it to 2 first makes the claim's attempt
  // 2.
  edit_job(id, [](Job& j) {
    j.retry_count = 2;
    j.error = "boom";
  });
  const AttemptClaim claim = run(id);
  ASSERT_EQ(claim.attempt, 2u);

  // The retry raises retry_count to 3, schedules the job at the given instant, and clears
  // started_at, the error text and the claim.
  EXPECT_EQ(storage_retry_job(storage(), id, kNow + 500, claim, std::nullopt), AttemptWrite::Applied);
  const Job j = job(id);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.retry_count, 3);
  EXPECT_EQ(j.scheduled_at, kNow + 500);
  EXPECT_EQ(j.started_at, std::nullopt);
  EXPECT_EQ(j.error, std::nullopt);
  EXPECT_EQ(claims(id), 0);

  // The same attempt reported again finds it over.
  EXPECT_EQ(storage_retry_job(storage(), id, kNow + 900, claim, std::nullopt), AttemptWrite::ClaimLost);
  EXPECT_EQ(job(id).retry_count, 3);
  EXPECT_EQ(job(id).scheduled_at, kNow + 500);
}

// The read a worker's cancel watch makes: of the jobs it holds, the flagged
// ones, in one call. A request outlives the attempt it was made in: a retry
// keeps it, so the next attempt is asked to stop too; the job's end and a
// requeue withdraw it.
TEST_P(Outcomes, CancelRequestsOfHeldJobsAreReadTogetherAndOutliveARetry) {
  const std::string asked = enqueue({}, "ns");
  const std::string quiet = enqueue();
  const std::string finished = enqueue();
  const std::string requeued = enqueue();
  std::map<std::string, AttemptClaim> claims_of;
  // Every job is Running under a claim before any cancel request is made.
  for (const std::string& id : {asked, quiet, finished, requeued}) claims_of[id] = run(id);
  for (const std::string& id : {asked, finished, requeued}) {
    ASSERT_TRUE(storage_request_cancel(storage(), id, std::nullopt)) << id;
  }
  auto flagged = [&](std::vector<std::string> ids) {
    std::vector<std::string> got = storage_cancel_requested_among(storage(), ids);
    std::sort(got.begin(), got.end());
    return got;
  };
  // An unknown id among the held ones is simply left out of the answer, and an empty list gives an
  // empty answer.
  const std::vector<std::string> held = {asked, quiet, finished, requeued, "no-such-job"};
  std::vector<std::string> want = {asked, finished, requeued};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(flagged(held), want);
  EXPECT_EQ(flagged({}), std::vector<std::string>{});

  // The three flagged jobs end three ways: a retry, a completion and a requeue. Only the retried
  // one stays flagged.
  ASSERT_EQ(storage_retry_job(storage(), asked, kNow, claims_of[asked], std::nullopt), AttemptWrite::Applied);
  ASSERT_EQ(storage_complete_job(storage(), finished, std::nullopt, claims_of[finished], std::nullopt, kNow),
            AttemptWrite::Applied);
  ASSERT_TRUE(storage_requeue_job(storage(), requeued, kNow));
  EXPECT_EQ(flagged(held), std::vector<std::string>{asked});
  EXPECT_TRUE(job(asked).cancel_requested);
  // A new attempt under a new claim does not withdraw the request either.
  run(asked);  // its next attempt
  EXPECT_EQ(flagged(held), std::vector<std::string>{asked});
}

TEST_P(Outcomes, ErrorRowsFollowTheCallersNamespace) {
  const std::string plain = enqueue();
  const std::string named = enqueue({}, "ns");
  const std::string archived = enqueue({}, "ns");
  finish(archived, JobStatus::Dead);
  struct Case {
    std::string job_id;
    NamespaceScope scope;
    int64_t rows;
  };
  // With no scope a row is written even for an unknown job id. Under "ns" a row is written only
  // for a job of that namespace, archived ones included, so the plain job under "ns" and the named
  // job under "other" get none.
  const Case cases[] = {
      {plain, std::nullopt, 1}, {"no-such-job", std::nullopt, 1},
      {named, "ns", 1},         {named, "other", 0},
      {plain, "ns", 0},         {archived, "ns", 1},
  };
  // Each case writes a fresh attempt number, so a row from an earlier case of the same job is not
  // counted again.
  int32_t attempt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job_id + " / " + c.scope.name().value_or("(none)"));
    storage_record_job_error(storage(), c.job_id, ++attempt, "boom", c.scope, kNow);
    EXPECT_EQ(errors_of(c.job_id, attempt, "boom", kNow), c.rows);
  }
}

// ---- the fence ------------------------------------------------------------------------

TEST_P(Outcomes, FenceJudgesOwnerEpochAttemptAndNamespace) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_owner;  // none: no claim row
    std::optional<int64_t> stored_epoch;
    AttemptClaim claim;
    NamespaceScope scope;
    bool superseded;
  };
  // The owner always counts when a claim row exists. The epoch counts only when both the row and
  // the caller have one. No claim row at all does not supersede. An attempt other than retry_count
  // 0, or a namespace other than "ns", does.
  const Case cases[] = {
      {"same owner and epoch", "w1", 7, {"w1", 0, 7}, std::nullopt, false},
      {"other owner", "w2", 7, {"w1", 0, 7}, std::nullopt, true},
      {"other epoch", "w1", 8, {"w1", 0, 7}, std::nullopt, true},
      {"row without epoch", "w1", std::nullopt, {"w1", 0, 7}, std::nullopt, false},
      {"caller without epoch", "w1", 8, {"w1", 0, std::nullopt}, std::nullopt, false},
      {"neither has an epoch", "w1", std::nullopt, {"w1", 0, std::nullopt}, std::nullopt, false},
      {"neither epoch, other owner", "w2", std::nullopt, {"w1", 0, std::nullopt}, std::nullopt, true},
      {"no claim row", std::nullopt, std::nullopt, {"w1", 0, 7}, std::nullopt, false},
      {"other attempt", "w1", 7, {"w1", 1, 7}, std::nullopt, true},
      {"the job's namespace", "w1", 7, {"w1", 0, 7}, "ns", false},
      {"another namespace", "w1", 7, {"w1", 0, 7}, "other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = enqueue({}, "ns");
    // Running is set directly, with no started_at and no claim, so the claim row is whatever the
    // case puts.
    edit_job(id, [](Job& j) { j.status = JobStatus::Running; });
    if (c.stored_owner) probe().put_claim(ClaimRecord{id, *c.stored_owner, c.stored_epoch, 1});
    EXPECT_EQ(storage_check_attempt_fence(storage(), id, c.claim, c.scope), c.superseded);
    EXPECT_EQ(claims(id), c.stored_owner ? 1 : 0);  // the fence never writes
  }
}

TEST_P(Outcomes, FenceFindsAMissingOrFinishedJobSuperseded) {
  // A missing job, a pending one and a completed one are all superseded, whatever the claim says.
  const AttemptClaim claim{"w1", 0, 7};
  EXPECT_TRUE(storage_check_attempt_fence(storage(), "no-such-job", claim, std::nullopt));
  const std::string pending = enqueue();
  EXPECT_TRUE(storage_check_attempt_fence(storage(), pending, claim, std::nullopt));
  const std::string done = enqueue();
  const AttemptClaim ran = run(done);
  ASSERT_EQ(storage_complete_job(storage(), done, std::nullopt, ran, std::nullopt, kNow),
            AttemptWrite::Applied);
  EXPECT_TRUE(storage_check_attempt_fence(storage(), done, ran, std::nullopt));
}

// A result of an attempt that was retried and claimed again (by another
// owner, or by the same owner under a new epoch) changes nothing, whatever
// the outcome it reports.
TEST_P(Outcomes, OutcomesOfAnAttemptRetriedAndClaimedAgainChangeNothing) {
  struct Claimer {
    const char* name;
    std::string owner;
    int64_t epoch;
  };
  const Claimer claimers[] = {{"another owner", "w2", 9}, {"the same owner, new epoch", "w1", 9}};
  for (const Claimer& again : claimers) {
    SCOPED_TRACE(again.name);
    const std::string id = enqueue();
    // First attempt under w1 epoch 7, retried, then claimed again under the new claimer at epoch
    // 9.
    const AttemptClaim first = run(id, "w1", 7);
    ASSERT_EQ(storage_retry_job(storage(), id, kNow, first, std::nullopt), AttemptWrite::Applied);
    run(id, again.owner, again.epoch);
    const Job before = job(id);

    // The earlier attempt number under the new claim is stale too.
    const AttemptClaim old_attempt{again.owner, first.attempt, again.epoch};
    // Each of the five outcome calls, single completion, batch, retry, cancelled and dead letter,
    // must answer ClaimLost for both stale claims.
    for (const AttemptClaim& stale : {first, old_attempt}) {
      EXPECT_EQ(storage_complete_job(storage(), id, Bytes{1}, stale, std::nullopt, kNow),
                AttemptWrite::ClaimLost);
      EXPECT_EQ(storage_complete_jobs_batch(storage(), {JobSuccess{id, "task", std::nullopt, 1, stale}},
                                            std::nullopt, kNow),
                AttemptWrite::ClaimLost);
      EXPECT_EQ(storage_retry_job(storage(), id, kNow + 1, stale, std::nullopt), AttemptWrite::ClaimLost);
      EXPECT_EQ(storage_mark_job_cancelled(storage(), id, stale, std::nullopt, kNow), AttemptWrite::ClaimLost);
      EXPECT_EQ(storage_move_to_dead_letter(storage(), before, "boom", std::nullopt, false, stale, kNow),
                AttemptWrite::ClaimLost);
    }
    EXPECT_EQ(probe().count(Record::DeadLetter), 0);

    // Nothing moved: the job equals its snapshot, the new claim is kept at epoch 9, and no metric
    // or dead letter was written.
    EXPECT_EQ(job(id), before);
    const std::optional<ClaimRecord> held = probe().claim_of(id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->owner, again.owner);
    EXPECT_EQ(held->epoch, 9);
    EXPECT_EQ(probe().count(Record::TaskMetric), 0);
  }
}

// ---- the cancelled outcome -------------------------------------------------------------

TEST_P(Outcomes, CancelledArchivesTheJobAndCancelsItsPendingDependents) {
  const std::string a = enqueue();
  // A chain a ← b ← c; cancelling a must reach c through b.
  const std::string b = enqueue({a});
  const std::string c = enqueue({b});
  const AttemptClaim claim = run(a);

  EXPECT_EQ(storage_mark_job_cancelled(storage(), a, claim, std::nullopt, kNow), AttemptWrite::Applied);
  const Job done = job(a);
  EXPECT_EQ(done.status, JobStatus::Cancelled);
  EXPECT_EQ(done.error, "cancelled by request");
  EXPECT_EQ(done.completed_at, kNow);
  // Both dependents are archived as Cancelled, and each error names the root a, even for c, whose
  // direct dependency is b.
  for (const std::string& dependent : {b, c}) {
    SCOPED_TRACE(dependent);
    EXPECT_FALSE(live(dependent));
    EXPECT_EQ(job(dependent).status, JobStatus::Cancelled);
    EXPECT_EQ(job(dependent).error, "dependency cancelled: " + a);
  }
  // A second cancelled report with the same claim answers ClaimLost, where a second completion
  // throws job_not_found.
  EXPECT_EQ(storage_mark_job_cancelled(storage(), a, claim, std::nullopt, kNow), AttemptWrite::ClaimLost);
}

// ---- metrics and breakers -------------------------------------------------------------

TEST_P(Outcomes, TaskMetricKeepsTheCallersValuesAndNamespace) {
  // The values go in as the caller passes them, one metric with a namespace and one without, both
  // at kNow.
  storage_record_task_metric(storage(), "send", "j1", 123, 456, false, "ns", kNow);
  storage_record_task_metric(storage(), "send", "j2", 1, 0, true, std::nullopt, kNow);
  const std::optional<TaskMetricRow> m1 = metric_of("j1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->wall_time_ns, 123);
  EXPECT_EQ(m1->memory_bytes, 456);
  EXPECT_FALSE(m1->succeeded);
  EXPECT_EQ(m1->namespace_, "ns");
  EXPECT_EQ(m1->recorded_at, kNow);
  const std::optional<TaskMetricRow> m2 = metric_of("j2");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->namespace_, std::nullopt);
}

TEST_P(Outcomes, BreakerSaveReplacesEveryColumn) {
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "send"), std::nullopt);
  // All fourteen fields are filled, so reading back equal proves each one was stored.
  const CircuitBreakerState open{"send", kBreakerOpen, 5, 900, 1000, 2000, 5, 60000, 30000, 3, 0.5, 2, 1, 1};
  storage_save_circuit_breaker(storage(), open);
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "send"), open);

  // Saving over the open record must overwrite every field: none of the first save's values may
  // survive into the second read.
  CircuitBreakerState closed;  // every instant absent, every count back to its start
  closed.task_name = "send";
  closed.threshold = 9;
  closed.window_ms = 1;
  closed.cooldown_ms = 2;
  storage_save_circuit_breaker(storage(), closed);
  EXPECT_EQ(storage_get_circuit_breaker(storage(), "send"), closed);
  // The listing holds exactly the one record per task name that the last save left.
  EXPECT_EQ(storage_list_circuit_breakers(storage()), std::vector<CircuitBreakerState>{closed});
}

INSTANTIATE_TEST_SUITE_P(Stores, Outcomes, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
