// Completion, retry and the cancel flag on Redis beyond what the Outcomes
// suite holds every store to: the keys each outcome leaves, the unique
// pointer's release, the saturating retry count, stale attempts, and the
// cancel flag read with the live job.
#include "storage/redis_ops/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "common/error.h"
#include "common/number_text.h"
#include "model/job_json.h"
#include "ops/outcome_fixture.h"
#include "storage/redis/key_space.h"
#include "storage/redis_ops/job_control.h"
#include "storage/redis_ops/job_records.h"
#include "support/redis_keys_snapshot.h"

namespace tarvel {
namespace {

using ::tarvel::testing::ClaimRecord;
using ::tarvel::testing::OutcomeTest;
using ::tarvel::testing::StoreKind;

// Runs the shared outcome fixture against Redis only and reads raw keys to check what each outcome
// leaves behind.
class RedisCompletion : public OutcomeTest {
 protected:
  const RedisStore& store() const { return storage().redis(); }
  RedisKeys keys() const { return store().keys(); }
  RedisConnection conn() const { return open_redis_connection(store()); }

  // Enqueues a job, then takes and claims it as a dispatch does; returns
  // its id and the attempt.
  std::pair<std::string, AttemptClaim> dispatched(EnqueueOptions o) {
    // Scheduled at kNow - 1000, so the job is due when the dequeue runs at kNow - 500; that
    // dequeue time becomes started_at.
    o.scheduled_at = kNow - 1000;
    const std::string id = storage_enqueue(storage(), std::move(o), kNow - 1000).id;
    const std::vector<ClaimedJob> taken =
        storage_dequeue_claim_batch(storage(), {"q"}, kNow - 500, std::nullopt, 1, {}, "w1");
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_TRUE(!taken.empty() && taken[0].job.id == id && taken[0].epoch);
    // The attempt is 0 for a first run, and the epoch comes from the dequeue's claim; the empty
    // guard keeps a failed dequeue from indexing past the end.
    return {id, AttemptClaim{"w1", 0, taken.empty() ? std::nullopt : taken[0].epoch}};
  }

  // Each entry is "key type" for the job-related keys, compared as a whole list against the
  // expected set.
  std::vector<std::string> job_keys() const { return ::tarvel::testing::redis_job_family_keys(store()); }

  std::optional<std::string> score(const std::string& key, const std::string& member) {
    return conn().command({"ZSCORE", key, member}).string_or_nil();
  }
};

TEST_P(RedisCompletion, ACompletionLeavesTheArchiveKeysAndTheExpiryOnly) {
  EnqueueOptions o = request();
  o.result_ttl_ms = 60000;
  o.notes = R"({"topic":"news","subscription":"s"})";
  const auto [id, claim] = dispatched(o);
  ASSERT_EQ(redis_complete_job(store(), id, Bytes{7}, claim, std::nullopt, kNow), AttemptWrite::Applied);

  // The live job keys, the claim and the subscription entry from the notes are all gone; only the
  // archive keys remain.
  const std::vector<std::string> expected = {
      "archived:" + id + " string", "archived:all zset",      "archived:by_queue:q set",
      "archived:expiry zset",       "archived:status:2 set",
  };
  EXPECT_EQ(job_keys(), expected) << redis_keys();
  // The archive score is the completion time kNow, and the expiry is kNow plus result_ttl_ms, kNow
  // + 60000.
  EXPECT_EQ(score(keys().archived_all(), id), i64_to_string(kNow));
  EXPECT_EQ(score(keys().archived_expiry(), id), i64_to_string(kNow + 60000));
  const Job done = job(id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.result, (Bytes{7}));
  EXPECT_EQ(done.started_at, kNow - 500);
}

TEST_P(RedisCompletion, NoResultStoresNullOverAnEarlierOne) {
  const std::string id = enqueue();
  edit_job(id, [](Job& j) { j.result = Bytes{1}; });
  const AttemptClaim claim = run(id);
  ASSERT_EQ(redis_complete_job(store(), id, std::nullopt, claim, std::nullopt, kNow), AttemptWrite::Applied);
  const std::string document = conn().command({"GET", keys().archived(id)}).string();
  // The raw document text shows the earlier Bytes{1} replaced by an explicit null.
  EXPECT_NE(document.find(R"("result":null)"), std::string::npos) << document;
}

TEST_P(RedisCompletion, TheUniquePointerIsReleasedOnlyWhileItNamesTheJob) {
  struct Case {
    const char* name;
    std::optional<std::string> ns;
    bool newer_holder;
  };
  const Case cases[] = {{"held", std::nullopt, false}, {"held in a namespace", "tenantA", false},
                        {"taken over by a newer job", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = enqueue({}, c.ns);
    edit_job(id, [](Job& j) { j.unique_key = "k"; });
    const std::string pointer = redis_unique_key(store(), c.ns, "k");
    // The unique pointer names either this job or a newer one; only a pointer naming this job may
    // be deleted.
    conn().command({"SET", pointer, c.newer_holder ? "newer" : id});
    const AttemptClaim claim = run(id);
    ASSERT_EQ(redis_complete_job(store(), id, std::nullopt, claim, c.ns, kNow), AttemptWrite::Applied);
    EXPECT_EQ(conn().command({"GET", pointer}).string_or_nil(),
              c.newer_holder ? std::optional<std::string>("newer") : std::nullopt);
  }
}

TEST_P(RedisCompletion, ARetryRescoresTheJobAndLeavesNoClaim) {
  EnqueueOptions o = request();
  o.priority = 5;
  o.notes = R"({"topic":"news","subscription":"s"})";
  const auto [id, claim] = dispatched(o);
  edit_job(id, [](Job& j) { j.error = "boom"; });
  ASSERT_EQ(redis_retry_job(store(), id, kNow + 500, claim, std::nullopt), AttemptWrite::Applied);

  // After a retry the live keys return with status 0 and the subscription index from the notes,
  // and no claim key is left.
  const std::vector<std::string> expected = {
      "job:" + id + " string", "jobs:all zset",          "jobs:by_queue:q set",
      "jobs:by_task:task set", "jobs:status:0 set",      "queue:q:pending zset",
      "sub:pending:news:s zset",
  };
  EXPECT_EQ(job_keys(), expected) << redis_keys();
  // The pending score comes from priority 5 and the new scheduled time, written the way Redis
  // returns ZSCORE text.
  EXPECT_EQ(score(keys().queue_pending("q"), id),
            f64_to_string(static_cast<double>(pending_order_score(5, kNow + 500))));
  const Job j = job(id);
  EXPECT_EQ(j.status, JobStatus::Pending);
  EXPECT_EQ(j.retry_count, 1);
  EXPECT_EQ(j.scheduled_at, kNow + 500);
  // A retry clears the start, completion and error fields from the earlier attempt.
  EXPECT_FALSE(j.started_at || j.completed_at || j.error);
}

TEST_P(RedisCompletion, ARetryCountAtItsLargestStaysThere) {
  const std::string id = enqueue();
  edit_job(id, [](Job& j) { j.retry_count = INT32_MAX; });
  const AttemptClaim claim = run(id);
  // The attempt mirrors retry_count, so here it is INT32_MAX.
  ASSERT_EQ(claim.attempt, static_cast<uint32_t>(INT32_MAX));
  ASSERT_EQ(redis_retry_job(store(), id, kNow, claim, std::nullopt), AttemptWrite::Applied);
  // The count saturates instead of wrapping to a negative number.
  EXPECT_EQ(job(id).retry_count, INT32_MAX);
}

// The result of an attempt that was retried and then claimed again (by
// another owner, or the same owner under a new epoch) changes nothing.
TEST_P(RedisCompletion, StaleAttemptsWriteNothing) {
  // Once with another owner, once with the same owner under a new epoch (9 instead of 7).
  for (const auto& [owner, epoch] : {std::pair<std::string, int64_t>{"w2", 9}, {"w1", 9}}) {
    SCOPED_TRACE(owner);
    const std::string id = enqueue();
    const AttemptClaim first = run(id, "w1", 7);
    ASSERT_EQ(redis_retry_job(store(), id, kNow, first, std::nullopt), AttemptWrite::Applied);
    run(id, owner, epoch);
    const Job before = job(id);
    // The second stale claim has the current owner and epoch but attempt 0, while after one retry
    // the job is at attempt 1, so the attempt alone is enough to lose.
    for (const AttemptClaim& stale : {first, AttemptClaim{owner, first.attempt, epoch}}) {
      EXPECT_EQ(redis_complete_job(store(), id, Bytes{1}, stale, std::nullopt, kNow), AttemptWrite::ClaimLost);
      EXPECT_EQ(redis_retry_job(store(), id, kNow + 1, stale, std::nullopt), AttemptWrite::ClaimLost);
    }
    // Neither the document nor the current claim changes.
    EXPECT_EQ(job(id), before);
    EXPECT_EQ(probe().claim_of(id), (ClaimRecord{id, owner, epoch, 5}));
  }
}

TEST_P(RedisCompletion, TheCancelFlagIsReadWithTheLiveJob) {
  const std::string running = enqueue({}, "billing");
  run(running);
  const std::string finished = enqueue({}, "billing");
  run(finished);
  const std::string plain = enqueue();
  run(plain);
  const std::string unrequested = enqueue();
  for (const std::string& id : {running, finished, plain, std::string("no-such-job")}) {
    conn().command({"SADD", keys().jobs_cancel_requested(), id});
  }
  // The finished job's id stays in the cancel set, but since the job is no longer live the flag
  // reads false.
  finish(finished, JobStatus::Complete);  // its id stays in the set
  struct Case {
    std::string id;
    NamespaceScope scope;
    bool requested;
  };
  // A named scope must equal the job's namespace, so a job without one answers false to "billing".
  // Ids not in the set, or with no job, answer false.
  const Case cases[] = {
      {running, std::nullopt, true},        {running, "billing", true}, {running, "sales", false},
      {finished, std::nullopt, false},      {plain, std::nullopt, true}, {plain, "billing", false},
      {unrequested, std::nullopt, false},   {"no-such-job", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.scope.name().value_or("(none)"));
    EXPECT_EQ(storage_is_cancel_requested(storage(), c.id, c.scope), c.requested);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisCompletion, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
