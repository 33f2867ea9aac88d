// The dead-letter move on both SQL stores: the entry it writes (markers,
// retry count, origin, publication pair), the job archived as Dead, the
// fence, the cascade to pending dependents, and the retry transaction that
// takes an entry back.
#include <gtest/gtest.h>

#include "common/error.h"
#include "model/job_metadata.h"
#include "sql_common/outcome_fixture.h"
#include "storage/sql_common/dead_letter.h"
#include "storage/sql_common/outcomes.h"
#include "storage/statements/dead_letter_statements.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OutcomeTest;
using ::tarvel::testing::StoreKind;

class DeadLetters : public OutcomeTest {
 protected:
  // The one entry of a job, read back whole with its publication pair.
  struct Stored {
    DeadJobEntry entry;
    std::optional<std::string> topic;
    std::optional<std::string> subscription_name;
    bool shed = false;
  };
  Stored stored(const std::string& job_id) const {
    PooledConnection conn = store().checkout();
    const sql::Statement read = sql::raw(
        std::string("SELECT id FROM dead_letter WHERE original_job_id = ") + quoted(job_id), {}, false);
    const std::string id = conn->one<std::string>(read);
    Stored out;
    out.entry = conn->one(statements::select_dead_letter_detail_by_id(store().dialect, id),
                          statements::kDeadLetterDetailRow);
    out.topic = conn->one<std::optional<std::string>>(
        sql::raw("SELECT topic FROM dead_letter WHERE id = " + quoted(id), {}, false));
    out.subscription_name = conn->one<std::optional<std::string>>(
        sql::raw("SELECT subscription_name FROM dead_letter WHERE id = " + quoted(id), {}, false));
    out.shed = count("SELECT COUNT(*) FROM dead_letter WHERE shed AND id = " + quoted(id)) == 1;
    return out;
  }

  // Enqueues, runs and moves a job whose metadata and notes are given.
  Stored dead_letter_job(std::optional<std::string> metadata, std::optional<std::string> notes = std::nullopt,
                         std::optional<std::string> marker = std::nullopt, bool shed = false) {
    const std::string id = enqueue();
    exec("UPDATE jobs SET metadata = " + (metadata ? quoted(*metadata) : "NULL") +
         ", notes = " + (notes ? quoted(*notes) : "NULL") + " WHERE id = " + quoted(id));
    const AttemptClaim claim = run(id);
    EXPECT_EQ(sql_move_to_dead_letter(store(), job(id), "boom", marker, shed, claim, kNow),
              AttemptWrite::Applied);
    return stored(id);
  }
};

TEST_P(DeadLetters, MoveWritesTheEntryAndArchivesTheJobDead) {
  const std::string id = enqueue({}, "ns");
  exec("UPDATE jobs SET retry_count = 3, priority = 4, result_ttl_ms = 99 WHERE id = " + quoted(id));
  const AttemptClaim claim = run(id);
  const Job before = job(id);

  EXPECT_EQ(sql_move_to_dead_letter(store(), before, "gave up", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_FALSE(live(id));
  const Job dead = job(id);
  EXPECT_EQ(dead.status, JobStatus::Dead);
  EXPECT_EQ(dead.error, "gave up");
  EXPECT_EQ(dead.completed_at, kNow);
  EXPECT_EQ(claims(id), 0);

  const Stored s = stored(id);
  EXPECT_EQ(s.entry.original_job_id, id);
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
  EXPECT_EQ(s.entry.origin_job_id, id);
  EXPECT_FALSE(s.shed);
}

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
    const Stored s = dead_letter_job(own, std::nullopt, c.marker, c.shed);
    EXPECT_EQ(s.entry.metadata, c.marker ? *c.marker : own);
    EXPECT_EQ(s.entry.job_metadata, c.marker ? std::optional(own) : std::nullopt);
    EXPECT_EQ(s.shed, c.shed);
  }
  // Without metadata of its own a shed job's entry has no job_metadata.
  EXPECT_EQ(
      dead_letter_job(std::nullopt, std::nullopt, std::string(kCodelShedMetadata), true).entry.job_metadata,
      std::nullopt);
}

TEST_P(DeadLetters, TheShedShimAlwaysMarksTheEntryShed) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  EXPECT_EQ(storage_shed_to_dead_letter(storage(), job(id), "rate_limit: over", kRateLimitShedMetadata, claim,
                                        kNow),
            AttemptWrite::Applied);
  const Stored s = stored(id);
  EXPECT_TRUE(s.shed);
  EXPECT_EQ(s.entry.metadata, std::string(kRateLimitShedMetadata));
}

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
  const Stored empty_origin = dead_letter_job(R"({"__origin_job_id":""})");
  EXPECT_EQ(empty_origin.entry.origin_job_id, empty_origin.entry.original_job_id);

  const Stored delivery = dead_letter_job(std::nullopt, R"({"topic":"orders","subscription":"audit"})");
  EXPECT_EQ(delivery.topic, "orders");
  EXPECT_EQ(delivery.subscription_name, "audit");
  EXPECT_EQ(delivery.entry.notes, R"({"topic":"orders","subscription":"audit"})");
  const Stored half = dead_letter_job(std::nullopt, R"({"topic":"orders"})");
  EXPECT_EQ(half.topic, std::nullopt);
  EXPECT_EQ(half.subscription_name, std::nullopt);
}

TEST_P(DeadLetters, AMoveWithoutTheAttemptWritesNoEntry) {
  const std::string pending = enqueue();
  EXPECT_EQ(sql_move_to_dead_letter(store(), job(pending), "boom", std::nullopt, false,
                                    AttemptClaim{"w1", 0, 7}, kNow),
            AttemptWrite::ClaimLost);
  const std::string running = enqueue();
  AttemptClaim stale = run(running);
  stale.epoch = 8;
  EXPECT_EQ(sql_move_to_dead_letter(store(), job(running), "boom", std::nullopt, false, stale, kNow),
            AttemptWrite::ClaimLost);
  // Retried and claimed again: the first attempt's move changes nothing.
  const AttemptClaim first{"w1", 0, 7};
  ASSERT_EQ(sql_retry_job(store(), running, kNow, AttemptClaim{"w1", 0, 7}, std::nullopt),
            AttemptWrite::Applied);
  run(running, "w2", 9);
  const Job before = job(running);
  EXPECT_EQ(sql_move_to_dead_letter(store(), before, "boom", std::nullopt, false, first, kNow),
            AttemptWrite::ClaimLost);
  EXPECT_EQ(job(running), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);
  EXPECT_EQ(job(pending).status, JobStatus::Pending);
}

TEST_P(DeadLetters, CascadeCancelsPendingDependentsAtEveryDepth) {
  // a <- b <- c: with b Running, only c is cancelled; all pending, both are.
  for (const bool b_running : {true, false}) {
    SCOPED_TRACE(b_running ? "b running" : "all pending");
    const std::string a = enqueue();
    const std::string b = enqueue({a});
    const std::string c = enqueue({b});
    if (b_running) exec("UPDATE jobs SET status = 1 WHERE id = " + quoted(b));
    const AttemptClaim claim = run(a);
    ASSERT_EQ(sql_move_to_dead_letter(store(), job(a), "boom", std::nullopt, false, claim, kNow),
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

TEST_P(DeadLetters, CascadeEndsInACycleAndNeverCancelsTheRoot) {
  const std::string a = enqueue();
  const std::string b = enqueue({a});
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('cycle', " + quoted(a) + ", " +
       quoted(b) + ")");
  const AttemptClaim claim = run(a);
  ASSERT_EQ(sql_move_to_dead_letter(store(), job(a), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(job(a).status, JobStatus::Dead);
  EXPECT_EQ(job(a).error, "boom");
  EXPECT_EQ(job(b).status, JobStatus::Cancelled);
  EXPECT_EQ(job(b).error, "dependency failed: " + a);
}

TEST_P(DeadLetters, CascadeKeepsToTheDeadJobsNamespace) {
  const std::string a = enqueue({}, "ns");
  const std::string same = enqueue({a}, "ns");
  const std::string other = enqueue({}, "other");
  exec("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ('x', " + quoted(other) + ", " +
       quoted(a) + ")");
  const AttemptClaim claim = run(a);
  ASSERT_EQ(sql_move_to_dead_letter(store(), job(a), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(job(same).status, JobStatus::Cancelled);
  EXPECT_EQ(job(other).status, JobStatus::Pending);
}

TEST_P(DeadLetters, LargestDurationsBreakNoStatement) {
  const std::string id = enqueue();
  exec("UPDATE jobs SET result_ttl_ms = " + std::to_string(INT64_MAX) +
       ", timeout_ms = " + std::to_string(INT64_MAX) + " WHERE id = " + quoted(id));
  const AttemptClaim claim = run(id);
  ASSERT_EQ(sql_move_to_dead_letter(store(), job(id), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(stored(id).entry.result_ttl_ms, INT64_MAX);
  EXPECT_EQ(stored(id).entry.timeout_ms, INT64_MAX);
  PooledConnection conn = store().checkout();
  for (const int64_t now : {kNow, INT64_MAX}) {
    EXPECT_EQ(conn->one<int64_t>(statements::count_dead_letter_own_ttl_expired(store().dialect, now)), 0);
    EXPECT_TRUE(
        conn->load<std::string>(statements::select_dead_letter_own_ttl_expired_ids(store().dialect, now, 500))
            .empty());
  }
  // Completing a job with the same durations writes them to the archive.
  const std::string other = enqueue();
  exec("UPDATE jobs SET result_ttl_ms = " + std::to_string(INT64_MAX) + " WHERE id = " + quoted(other));
  EXPECT_EQ(storage_complete_job(storage(), other, std::nullopt, run(other), std::nullopt, kNow),
            AttemptWrite::Applied);
  EXPECT_EQ(job(other).result_ttl_ms, INT64_MAX);
}

TEST_P(DeadLetters, RetryTransactionTakesTheEntryBackOrLeavesNoJob) {
  const std::string id = enqueue();
  const AttemptClaim claim = run(id);
  ASSERT_EQ(sql_move_to_dead_letter(store(), job(id), "boom", std::nullopt, false, claim, kNow),
            AttemptWrite::Applied);
  const std::string entry_id = stored(id).entry.id;

  Job again = job(id);
  again.id = "retried";
  again.status = JobStatus::Pending;
  again.completed_at.reset();
  again.error.reset();
  const std::optional<TopicSubscription> pair = TopicSubscription{"t", "s"};
  sql_retry_dead_tx(store(), again, pair, entry_id);
  EXPECT_TRUE(live("retried"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = 'retried' AND topic = 't' AND "
                  "subscription_name = 's'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dead_letter"), 0);

  again.id = "second";
  try {
    sql_retry_dead_tx(store(), again, std::nullopt, entry_id);
    ADD_FAILURE() << "no error";
  } catch (const QueueError& e) {
    EXPECT_EQ(std::string(e.what()), "job not found: " + entry_id);
  }
  EXPECT_FALSE(live("second"));
}

INSTANTIATE_TEST_SUITE_P(Stores, DeadLetters, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
