// The dead-letter move on every store: the entry it writes (markers, retry
// count, origin, publication pair), the job archived as Dead, the fence, and
// the cascade to pending dependents.
#include <gtest/gtest.h>

#include "common/error.h"
#include "model/job_metadata.h"
#include "ops/outcome_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::Record;
using ::tarvel::testing::StoredDeadLetter;

// These tests build on OutcomeTest's enqueue, run, edit_job, live and claims helpers, once per
// store kind.
class DeadLetters : public ::tarvel::testing::OutcomeTest {
 protected:
  // The one entry of a job, read back whole with its publication pair.
  StoredDeadLetter stored(const std::string& job_id) const {
    // A missing entry is recorded as a failure but yields an empty StoredDeadLetter, so the test
    // keeps running instead of dereferencing an empty optional.
    std::optional<StoredDeadLetter> s = probe().dead_letter_of_job(job_id);
    EXPECT_TRUE(s) << "no entry for job " << job_id;
    return s ? *s : StoredDeadLetter{};
  }

  // Enqueues, runs and moves a job whose metadata and notes are given.
  StoredDeadLetter dead_letter_job(std::optional<std::string> metadata,
                                   std::optional<std::string> notes = std::nullopt,
                                   std::optional<std::string> marker = std::nullopt, bool shed = false) {
    // Each call makes its own job, so cases that reuse this helper in a loop do not interfere.
    const std::string id = enqueue();
    edit_job(id, [&](Job& j) {
      j.metadata = metadata;
      j.notes = notes;
    });
    // The move needs the claim from this run; AMoveWithoutTheAttemptWritesNoEntry shows any other
    // claim is refused.
    const AttemptClaim claim = run(id);
    EXPECT_EQ(storage_move_to_dead_letter(storage(), job(id), "boom", marker, shed, claim, kNow),
              AttemptWrite::Applied);
    return stored(id);
  }
};

TEST_P(DeadLetters, MoveWritesTheEntryAndArchivesTheJobDead) {
  const std::string id = enqueue({}, "ns");
  edit_job(id, [](Job& j) {
    j.retry_count = 3;
    j.priority = 4;
    j.result_ttl_ms = 99;
  });
  const AttemptClaim claim = run(id);
  const Job before = job(id);

  EXPECT_EQ(storage_move_to_dead_letter(storage(), before, "gave up", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_FALSE(live(id));
  const Job dead = job(id);
  EXPECT_EQ(dead.status, JobStatus::Dead);
  EXPECT_EQ(dead.error, "gave up");
  EXPECT_EQ(dead.completed_at, kNow);
  // The move also removes the job's claim.
  EXPECT_EQ(claims(id), 0);

  const StoredDeadLetter s = stored(id);
  EXPECT_EQ(s.entry.original_job_id, id);
  // The entry gets its own 36-character id, distinct from the job's.
  EXPECT_EQ(s.entry.id.size(), 36u);
  EXPECT_NE(s.entry.id, id);
  EXPECT_EQ(s.entry.queue, before.queue);
  EXPECT_EQ(s.entry.payload, before.payload);
  EXPECT_EQ(s.entry.error, "gave up");
  EXPECT_EQ(s.entry.retry_count, 3);
  EXPECT_EQ(s.entry.priority, 4);
  EXPECT_EQ(s.entry.failed_at, kNow);
  EXPECT_EQ(s.entry.result_ttl_ms, 99);
  EXPECT_EQ(s.entry.namespace_, "ns");
  // Without an origin in the metadata, the origin is the job's own id.
  EXPECT_EQ(s.entry.origin_job_id, id);
  EXPECT_FALSE(s.entry.shed);
}

// With a marker, the entry's metadata is the marker and the job's metadata moves to job_metadata;
// without one, metadata is the job's own and job_metadata is empty. The shed flag is stored as
// passed.
TEST_P(DeadLetters, MarkersTakeTheMetadataPlaceAndKeepTheJobsOwn) {
  const std::string own = R"({"k":1})";
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool shed;
  };
  const Case cases[] = {
      {"retries used up", std::nullopt, false},
      {"retry budget exhausted", "retry_budget_exhausted", false},
      {"codel shed", std::string(kCodelShedMetadata), true},
      {"rate-limit shed", std::string(kRateLimitShedMetadata), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StoredDeadLetter s = dead_letter_job(own, std::nullopt, c.marker, c.shed);
    EXPECT_EQ(s.entry.metadata, c.marker ? *c.marker : own);
    EXPECT_EQ(s.entry.job_metadata, c.marker ? std::optional(own) : std::nullopt);
    EXPECT_EQ(s.entry.shed, c.shed);
  }
  // Without metadata of its own a shed job's entry has no job_metadata.
  EXPECT_EQ(
      dead_letter_job(std::nullopt, std::nullopt, std::string(kCodelShedMetadata), true).entry.job_metadata,
      std::nullopt);
}

// Unlike storage_move_to_dead_letter, this call takes no shed flag and still stores shed as true.
TEST_P(DeadLetters, TheShedShimAlwaysMarksTheEntryShed) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  EXPECT_EQ(storage_shed_to_dead_letter(storage(), job(id), "rate_limit: over", kRateLimitShedMetadata, claim,
                                        kNow),
            AttemptWrite::Applied);
  const StoredDeadLetter s = stored(id);
  EXPECT_TRUE(s.entry.shed);
  EXPECT_EQ(s.entry.metadata, std::string(kRateLimitShedMetadata));
}

// Only a non-negative JSON integer counts; strings, fractions, negatives, missing or invalid
// metadata give 0. 4294967297 (2^32 + 1) would read as 1 if cut to 32 bits, but the case expects
// it capped at 2147483647.
TEST_P(DeadLetters, RetryCountOriginAndPublicationPairComeFromTheJob) {
  struct Case {
    std::optional<std::string> metadata;
    int32_t dlq_retry_count;
  };
  const Case counts[] = {
      {R"({"__dlq_retry_count":2})", 2},
      {R"({"__dlq_retry_count":"2"})", 0},
      {std::nullopt, 0},
      {"not json", 0},
      {R"({"__dlq_retry_count":1.5})", 0},
      {R"({"__dlq_retry_count":4294967297})", 2147483647},
      {R"({"__dlq_retry_count":-1})", 0},
  };
  for (const Case& c : counts) {
    SCOPED_TRACE(c.metadata.value_or("(none)"));
    EXPECT_EQ(dead_letter_job(c.metadata).entry.dlq_retry_count, c.dlq_retry_count);
  }

  EXPECT_EQ(dead_letter_job(R"({"__origin_job_id":"first"})").entry.origin_job_id, "first");
  const StoredDeadLetter empty_origin = dead_letter_job(R"({"__origin_job_id":""})");
  // An empty origin falls back to the job's id, the same as having none.
  EXPECT_EQ(empty_origin.entry.origin_job_id, empty_origin.entry.original_job_id);

  const StoredDeadLetter delivery =
      dead_letter_job(std::nullopt, R"({"topic":"orders","subscription":"audit"})");
  EXPECT_EQ(delivery.publication, (TopicSubscription{"orders", "audit"}));
  EXPECT_EQ(delivery.entry.notes, R"({"topic":"orders","subscription":"audit"})");
  const StoredDeadLetter half = dead_letter_job(std::nullopt, R"({"topic":"orders"})");
  EXPECT_EQ(half.publication, std::nullopt);
}

// A claim must match the attempt that holds the job; otherwise the move returns ClaimLost and
// changes nothing.
TEST_P(DeadLetters, AMoveWithoutTheAttemptWritesNoEntry) {
  const std::string pending = enqueue();
  EXPECT_EQ(storage_move_to_dead_letter(storage(), job(pending), "boom", std::nullopt, false,
                                        AttemptClaim{"w1", 0, 7}, kNow),
            AttemptWrite::ClaimLost);
  const std::string running = enqueue();
  AttemptClaim stale = run(running);
  // run() granted {"w1", 0, 7} (the later retry_job call is Applied with it), so epoch 8 does not
  // match.
  stale.epoch = 8;
  EXPECT_EQ(storage_move_to_dead_letter(storage(), job(running), "boom", std::nullopt, false, stale, kNow),
            AttemptWrite::ClaimLost);
  // Retried and claimed again: the first attempt's move changes nothing.
  const AttemptClaim first{"w1", 0, 7};
  ASSERT_EQ(storage_retry_job(storage(), running, kNow, AttemptClaim{"w1", 0, 7}, std::nullopt),
            AttemptWrite::Applied);
  run(running, "w2", 9);
  const Job before = job(running);
  EXPECT_EQ(storage_move_to_dead_letter(storage(), before, "boom", std::nullopt, false, first, kNow),
            AttemptWrite::ClaimLost);
  EXPECT_EQ(job(running), before);
  EXPECT_EQ(probe().count(Record::DeadLetter), 0);
  EXPECT_EQ(job(pending).status, JobStatus::Pending);
}

// The cascade goes past a Running dependent without cancelling it, yet still cancels that
// dependent's pending child. Each cancelled job names the dead root, not its direct parent.
TEST_P(DeadLetters, CascadeCancelsPendingDependentsAtEveryDepth) {
  // a <- b <- c: with b Running, only c is cancelled; all pending, both are.
  for (const bool b_running : {true, false}) {
    SCOPED_TRACE(b_running ? "b running" : "all pending");
    const std::string a = enqueue();
    const std::string b = enqueue({a});
    const std::string c = enqueue({b});
    if (b_running) edit_job(b, [](Job& j) { j.status = JobStatus::Running; });
    const AttemptClaim claim = run(a);
    ASSERT_EQ(storage_move_to_dead_letter(storage(), job(a), "boom", std::nullopt, false, claim, kNow),
              AttemptWrite::Applied);
    EXPECT_EQ(job(c).status, JobStatus::Cancelled);
    EXPECT_EQ(job(c).error, "dependency failed: " + a);
    EXPECT_EQ(job(c).completed_at, kNow);
    if (b_running) {
      EXPECT_TRUE(live(b));
      EXPECT_EQ(job(b).status, JobStatus::Running);
    } else {
      EXPECT_EQ(job(b).status, JobStatus::Cancelled);
      EXPECT_EQ(job(b).error, "dependency failed: " + a);
    }
  }
}

// a depends on b and b on a, so the cascade comes back to a; a keeps Dead with its own error, and
// the walk ends.
TEST_P(DeadLetters, CascadeEndsInACycleAndNeverCancelsTheRoot) {
  const std::string a = enqueue();
  const std::string b = enqueue({a});
  probe().put_dependency(a, b);
  const AttemptClaim claim = run(a);
  ASSERT_EQ(storage_move_to_dead_letter(storage(), job(a), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(job(a).status, JobStatus::Dead);
  EXPECT_EQ(job(a).error, "boom");
  EXPECT_EQ(job(b).status, JobStatus::Cancelled);
  EXPECT_EQ(job(b).error, "dependency failed: " + a);
}

// other depends on a but lives in another namespace, so the cascade leaves it Pending.
TEST_P(DeadLetters, CascadeKeepsToTheDeadJobsNamespace) {
  const std::string a = enqueue({}, "ns");
  const std::string same = enqueue({a}, "ns");
  const std::string other = enqueue({}, "other");
  probe().put_dependency(other, a);
  const AttemptClaim claim = run(a);
  ASSERT_EQ(storage_move_to_dead_letter(storage(), job(a), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(job(same).status, JobStatus::Cancelled);
  EXPECT_EQ(job(other).status, JobStatus::Pending);
}

// INT64_MAX durations are stored unchanged, and the calls still return Applied.
TEST_P(DeadLetters, LargestDurationsBreakNoStatement) {
  const std::string id = enqueue();
  edit_job(id, [](Job& j) {
    j.result_ttl_ms = INT64_MAX;
    j.timeout_ms = INT64_MAX;
  });
  const AttemptClaim claim = run(id);
  ASSERT_EQ(storage_move_to_dead_letter(storage(), job(id), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(stored(id).entry.result_ttl_ms, INT64_MAX);
  EXPECT_EQ(stored(id).entry.timeout_ms, INT64_MAX);
  // Completing a job with the same durations writes them to the archive.
  const std::string other = enqueue();
  edit_job(other, [](Job& j) { j.result_ttl_ms = INT64_MAX; });
  EXPECT_EQ(storage_complete_job(storage(), other, std::nullopt, run(other), std::nullopt, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(job(other).result_ttl_ms, INT64_MAX);
  // Its own time-to-live never runs out: neither the count nor the sweep
  // finds it, whatever now is.
  for (const int64_t now : {kNow, INT64_MAX}) {
    // Even when now is INT64_MAX, an entry whose time-to-live is INT64_MAX is never counted as due
    // and never swept.
    EXPECT_EQ(storage_retention_counts(storage(), RetentionCutoffs{}, now).dead_letter, 0u);
    EXPECT_EQ(storage_purge_dead_with_ttl(storage(), std::nullopt, now), 0u);
  }
  // The single entry left is the one written by the first move; completing "other" writes none.
  EXPECT_EQ(probe().count(Record::DeadLetter), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, DeadLetters, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
