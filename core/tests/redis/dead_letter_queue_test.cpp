// The dead-letter queue on Redis beyond what the DeadLetterQueue suite holds
// every store to: the exact keys a retry and a delete leave, what each
// operation makes of an id without a document or with one that does not
// read, the purge by cutoff over several batches, and the keyset listing
// over dlq:all (a cursor whose entry is gone, ids without documents, a
// namespace spread over several batches, a limit of 0 without a server),
// and the retention preview with its archive and dead-letter parts.
#include <gtest/gtest.h>

#include <set>

#include "common/error.h"
#include "common/number_text.h"
#include "model/dead_job_json.h"
#include "model/job_json.h"
#include "ops/outcome_fixture.h"
#include "redis_fixture.h"
#include "storage/redis/key_space.h"
#include "storage/redis_ops/completion.h"
#include "storage/redis_ops/dead_letter.h"
#include "support/dead_letter_sample.h"
#include "support/redis_keys_snapshot.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OutcomeTest;
using ::tarvel::testing::StoreKind;
using Ids = std::vector<std::string>;

// Runs on the shared OutcomeTest fixture, which is instantiated only for the Redis store below.
// The helpers reach the raw keys behind storage() so each test can check exactly what the
// dead-letter operations leave on the server.
class RedisDeadLetterQueue : public OutcomeTest {
 protected:
  const RedisStore& store() const { return storage().redis(); }
  RedisKeys keys() const { return store().keys(); }
  RedisConnection conn() const { return open_redis_connection(store()); }

  // Lists the store's keys, each with its type. Keys matching any name in skip are left out, so
  // each test compares only the keys it is about.
  std::vector<std::string> key_list(std::initializer_list<const char*> skip = {}) const {
    return ::tarvel::testing::redis_key_list(store(), skip);
  }

  // Writes a sample dead-letter entry through the probe, with the given namespace and task. The
  // returned entry lets the caller compare it with what gets read back.
  DeadJobEntry put(const std::string& id, int64_t failed_at, const std::optional<std::string>& ns = std::nullopt,
                   const std::string& task = "task") const {
    DeadJobEntry e = ::tarvel::testing::sample_dead_letter(id, failed_at);
    e.namespace_ = ns;
    e.task_name = task;
    probe().put_dead_letter(e);
    return e;
  }
  // An id of dlq:all whose document is `text`, or missing.
  void put_raw(const std::string& id, int64_t failed_at, const std::optional<std::string>& text) const {
    RedisConnection c = conn();
    // The document is written only when text is given. The dlq:all entry, scored by failed_at, is
    // always added, so an id can exist with no document.
    if (text) c.command({"SET", keys().dlq(id), *text});
    c.command({"ZADD", keys().dlq_all(), i64_to_string(failed_at), id});
  }
  // Counts the entries of dlq:all, whether or not they have documents.
  int64_t queued() const { return conn().command({"ZCARD", keys().dlq_all()}).integer(); }

  static Ids ids(const std::vector<DeadJobEntry>& entries) {
    Ids out;
    for (const DeadJobEntry& e : entries) out.push_back(e.id);
    return out;
  }
};

// ---- the keys a retry and a delete leave ---------------------------------------------------

TEST_P(RedisDeadLetterQueue, ARetryOfADeadDeliveryJobMovesItFromTheDeadSetToThePendingSet) {
  EnqueueOptions o = request();
  // The notes name a topic and subscription, so the job also belongs to that subscription's
  // pending set. The retry must rebuild that membership.
  o.notes = R"({"topic":"news","subscription":"s"})";
  const std::string id = storage_enqueue(storage(), std::move(o), kNow - 1000).id;
  ASSERT_EQ(redis_move_to_dead_letter(store(), job(id), "boom", std::nullopt, false, run(id), kNow),
            AttemptWrite::Applied);
  // The dead-letter entry's id is read back from dlq:all because it is what the retry takes.
  const std::string entry_id = conn().command({"ZRANGE", keys().dlq_all(), "0", "-1"}).array().at(0).string();

  // The retry enqueues a new job, 5 ms after the move, and returns its id.
  const std::string new_id = redis_retry_dead(store(), entry_id, std::nullopt, kNow + 5);
  const std::vector<std::string> expected = {
      "job:" + new_id + " string",
      "jobs:all zset",
      "jobs:by_queue:q set",
      "jobs:by_task:task set",
      "jobs:status:0 set",
      "queue:q:pending zset",
      "sub:pending:news:s zset",
  };
  // The dead job's archived copy stays as it was.
  EXPECT_EQ(key_list({"contract", "schema", "archived"}), expected) << redis_keys();
  EXPECT_EQ(conn().command({"ZRANGE", keys().sub_pending("news", "s"), "0", "-1"}).array().at(0).string(), new_id);
  const Job retried = job(new_id);
  // The new job's metadata records one retry and the id of the job that died.
  EXPECT_EQ(retried.metadata, R"({"__dlq_retry_count":1,"__origin_job_id":")" + id + R"("})");
  EXPECT_EQ(retried.created_at, kNow + 5);
  EXPECT_EQ(job(id).status, JobStatus::Dead);
}

TEST_P(RedisDeadLetterQueue, ADeleteTakesTheEntryAndItsDeadSetMemberOnce) {
  DeadJobEntry e = ::tarvel::testing::sample_dead_letter("e", 10);
  e.notes = R"({"topic":"news","subscription":"s"})";
  // The entry is written with its subscription, so the delete must also take the subscription's
  // dead-set member.
  probe().put_dead_letter(e, TopicSubscription{"news", "s"});
  EXPECT_TRUE(redis_delete_dead(store(), "e", std::nullopt));
  EXPECT_EQ(key_list({"contract", "schema"}), std::vector<std::string>{}) << redis_keys();
  // A second delete of the same id finds nothing and returns false.
  EXPECT_FALSE(redis_delete_dead(store(), "e", std::nullopt));
}

// ---- ids without documents and documents that do not read -----------------------------------

TEST_P(RedisDeadLetterQueue, EachOperationHasItsOwnWayWithMissingAndUnreadableDocuments) {
  put("good", 100);
  put_raw("bad", 100, "{nope");
  put_raw("gone", 100, std::nullopt);
  // True when the call throws a Json-kind error.
  auto json_error = [](auto&& call) { return ::tarvel::testing::error_of(call).kind() == QueueErrorKind::Json; };

  EXPECT_TRUE(json_error([&] { redis_dead_letters(store(), 10, 0, std::nullopt); }));
  EXPECT_TRUE(json_error([&] { redis_dead_letters_after(store(), 10, std::nullopt, "ns"); }));
  // The listing by task reads the unreadable document and throws, even though no entry belongs to
  // task "other".
  EXPECT_TRUE(json_error([&] { redis_dead_letters_by_task(store(), "other", 10, 0, std::nullopt); }));
  EXPECT_TRUE(json_error([&] { redis_retry_dead(store(), "bad", std::nullopt, kNow); }));
  EXPECT_TRUE(json_error([&] { redis_delete_dead(store(), "bad", std::nullopt); }));
  // A missing document makes the retry report that the job was not found, while the delete of the
  // same id just returns false.
  EXPECT_EQ(::tarvel::testing::error_of([&] { redis_retry_dead(store(), "gone", std::nullopt, kNow); }).what(),
            std::string("job not found: gone"));
  EXPECT_FALSE(redis_delete_dead(store(), "gone", std::nullopt));
  // The purge by task reads every entry first and removes nothing.
  EXPECT_TRUE(json_error([&] { redis_purge_dead_by_task(store(), "task"); }));
  EXPECT_EQ(queued(), 3);

  // The candidates, the retention count and its sweep pass both by.
  EXPECT_EQ(ids(redis_list_dlq_retry_candidates(store(), 100, 1, {"q"}, std::nullopt, 50)), Ids{"good"});
  // Only "good" counts and is purged at cutoff 101. The two ids without readable documents stay,
  // which leaves 2 entries.
  EXPECT_EQ(redis_count_expired_dead_letters(store(), 101, kNow), 1u);
  EXPECT_EQ(redis_purge_dead_with_ttl(store(), 101, kNow), 1u);
  EXPECT_EQ(queued(), 2);

  // The purge by cutoff takes and counts them.
  EXPECT_EQ(redis_purge_dead(store(), 100), 2u);
  EXPECT_EQ(key_list({"contract", "schema"}), std::vector<std::string>{}) << redis_keys();
}

TEST_P(RedisDeadLetterQueue, NoCandidatesWithoutAttemptsLeft) {
  put("e", 100);
  // With 0 as the third argument nothing is returned. With 1 the same entry qualifies.
  EXPECT_TRUE(redis_list_dlq_retry_candidates(store(), 100, 0, {"q"}, std::nullopt, 50).empty());
  EXPECT_EQ(ids(redis_list_dlq_retry_candidates(store(), 100, 1, {"q"}, std::nullopt, 50)), Ids{"e"});
}

// ---- the purge by cutoff ----------------------------------------------------------------------

TEST_P(RedisDeadLetterQueue, ThePurgeByCutoffRunsBatchesUntilAShortOne) {
  // Each round fills the queue through one pipeline, with scores cycling 1000, 999 and 998, all at
  // or under the cutoff. The "later" entry at 1001 must survive, and the purge must count all n.
  for (const int n : {500, 1001}) {
    SCOPED_TRACE(n);
    RedisCommands fill;
    for (int i = 0; i < n; ++i) {
      const std::string id = "e" + std::to_string(i);
      std::string doc;
      serialize_dead_job_entry(::tarvel::testing::sample_dead_letter(id, 1000 - i % 3), doc);
      fill.add({"SET", keys().dlq(id), doc});
      fill.add({"ZADD", keys().dlq_all(), i64_to_string(1000 - i % 3), id});
    }
    conn().pipeline(fill);
    put("later", 1001);
    EXPECT_EQ(redis_purge_dead(store(), 1000), static_cast<uint64_t>(n));
    EXPECT_EQ(ids(redis_dead_letters(store(), 10, 0, std::nullopt)), Ids{"later"});
    EXPECT_TRUE(redis_delete_dead(store(), "later", std::nullopt));
  }
}

// ---- the listings ----------------------------------------------------------------------------

TEST_P(RedisDeadLetterQueue, AKeysetCursorOutlivesItsEntry) {
  // a, b, c and d share score 5, and e has 4. Listings run from the highest score down and, within
  // a score, from the highest id down.
  for (const char* id : {"a", "b", "c", "d"}) put(id, 5);
  put("e", 4);
  // While its entry exists, the cursor follows the entry's stored place.
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 10, KeysetCursor{999, "c"}, std::nullopt)), (Ids{"b", "a", "e"}));
  ASSERT_TRUE(redis_delete_dead(store(), "c", std::nullopt));
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 10, KeysetCursor{5, "c"}, std::nullopt)), (Ids{"b", "a", "e"}));
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 2, KeysetCursor{5, "c"}, std::nullopt)), (Ids{"b", "a"}));
  // The id "a0" falls between b and a, so the listing resumes just after it with a, then e.
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 10, KeysetCursor{5, "a0"}, std::nullopt)), (Ids{"a", "e"}));
}

TEST_P(RedisDeadLetterQueue, IdsWithoutDocumentsShortenAnUnfilteredPageAndAFilteredOneFillsUp) {
  put_raw("z2", 9, std::nullopt);
  put_raw("z1", 8, std::nullopt);
  for (int i = 1; i <= 4; ++i) put("x" + std::to_string(i), i, "x");

  // The unfiltered page of 3 takes z2, z1 and x4 in one batch. Only x4 has a document, so the page
  // shrinks to one entry.
  EXPECT_EQ(ids(redis_dead_letters(store(), 3, 0, std::nullopt)), Ids{"x4"});
  // A namespace filter keeps reading past ids without documents until the page is full.
  EXPECT_EQ(ids(redis_dead_letters(store(), 3, 0, "x")), (Ids{"x4", "x3", "x2"}));
  EXPECT_EQ(ids(redis_dead_letters(store(), 3, 3, "x")), Ids{"x1"});
  EXPECT_EQ(ids(redis_dead_letters(store(), 3, 9, "x")), Ids{});
  EXPECT_EQ(ids(redis_dead_letters_by_task(store(), "task", 2, 1, "x")), (Ids{"x3", "x2"}));
  // One batch of ids only, unfiltered; with a namespace the listing reads on
  // below the last id, whose score it asks for.
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 2, std::nullopt, std::nullopt)), Ids{});
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 2, std::nullopt, "x")), (Ids{"x4", "x3"}));
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 2, KeysetCursor{3, "x3"}, "x")), (Ids{"x2", "x1"}));
}

TEST_P(RedisDeadLetterQueue, AFilteredKeysetPageReadsBatchesUntilItIsFull) {
  for (int i = 0; i < 7; ++i) put("o" + std::to_string(i), 100 + i, "other");
  put("m1", 50, "mine");
  put("bare", 40);
  put("m2", 30, "mine");
  // The seven "other" entries sort ahead of the "mine" ones, so the page must read on past them
  // and past "bare" to gather m1 and m2.
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 2, std::nullopt, "mine")), (Ids{"m1", "m2"}));
  // A limit of 3 still yields two entries once the ids run out.
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 3, std::nullopt, "mine")), (Ids{"m1", "m2"}));
  EXPECT_EQ(ids(redis_dead_letters_after(store(), 2, std::nullopt, std::nullopt)), (Ids{"o6", "o5"}));
}

TEST_P(RedisDeadLetterQueue, ALimitOfZeroNeedsNoServerExceptForTheUnfilteredPage) {
  // A copy of the store points at a port with no server, so any call that connects fails.
  RedisStore closed = store();
  closed.settings.host = "127.0.0.1";
  closed.settings.port = static_cast<uint16_t>(::tarvel::testing::free_port());
  // Limits of 0 and below return empty without connecting. The one exception is the unfiltered
  // offset page, which still tries the server and fails with a connection error.
  EXPECT_TRUE(redis_dead_letters(closed, 0, 0, "ns").empty());
  EXPECT_TRUE(redis_dead_letters_by_task(closed, "t", 0, 0, std::nullopt).empty());
  EXPECT_TRUE(redis_dead_letters_after(closed, 0, KeysetCursor{1, "x"}, std::nullopt).empty());
  EXPECT_TRUE(redis_dead_letters_after(closed, -1, std::nullopt, "ns").empty());
  const QueueError e = ::tarvel::testing::error_of([&] { redis_dead_letters(closed, 0, 0, std::nullopt); });
  EXPECT_EQ(std::string(e.what()).rfind("Redis connection error: ", 0), 0u) << e.what();
}

// ---- the retention preview ------------------------------------------------------------------

TEST_P(RedisDeadLetterQueue, TheRetentionPreviewCountsWhatEachStepWouldTake) {
  // Writes a completed job into the archive with the given completion time and optional result
  // time-to-live.
  auto archived = [&](const std::string& id, int64_t completed_at, std::optional<int64_t> ttl) {
    Job j;
    j.id = id;
    j.queue = "q";
    j.task_name = "t";
    j.status = JobStatus::Complete;
    j.completed_at = completed_at;
    j.result_ttl_ms = ttl;
    probe().put_archived_job(j);
  };
  archived("a-ttl-expired", 400, 599);  // 999 < 1000
  archived("a-ttl-at-now", 400, 600);   // its own time-to-live overrides the window
  archived("a-old", 10, std::nullopt);
  archived("a-at-cutoff", 500, std::nullopt);
  DeadJobEntry ttl_at_now = ::tarvel::testing::sample_dead_letter("d-ttl-at-now", 400);
  ttl_at_now.result_ttl_ms = 600;
  probe().put_dead_letter(ttl_at_now);
  put("d-old", 10);
  put("d-at-cutoff", 500);
  storage_record_job_error(storage(), "j", 1, "e", std::nullopt, 10);

  // In the archive count, a-ttl-expired (its time-to-live ends at 999, before now at 1000) and
  // a-old (10, under 500) are taken. a-at-cutoff is not, because it sits exactly at 500.
  EXPECT_EQ(storage_retention_counts(storage(), RetentionCutoffs{500, 500, std::nullopt, std::nullopt, 500}, 1000),
            (RetentionCounts{2, 2, 0, 0, 1}));
  EXPECT_EQ(storage_retention_counts(storage(), RetentionCutoffs{}, 1000), (RetentionCounts{1, 1, 0, 0, 0}));
  // The time-to-live purge at cutoff 500 removes the same two dead letters that the first preview
  // counted.
  EXPECT_EQ(storage_purge_dead_with_ttl(storage(), 500, 1000), 2u);
  // Task logs count as their purge reads its bound: at the cutoff too.
  storage_write_task_log(storage(), "j", "t", "info", "m", std::nullopt, std::nullopt, 500);
  const RetentionCounts history =
      storage_retention_counts(storage(), RetentionCutoffs{std::nullopt, std::nullopt, 500, 500, std::nullopt}, 1000);
  EXPECT_EQ(history.task_logs, 1u);
  EXPECT_EQ(history.task_metrics, 0u);
}

// Runs the suite only against the Redis store, since every test reads Redis keys directly.
INSTANTIATE_TEST_SUITE_P(Stores, RedisDeadLetterQueue, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
