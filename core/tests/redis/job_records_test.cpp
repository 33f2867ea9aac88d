/*
 * Exercises the Redis job record operations against a live store fixture. Each test seeds keys
 * directly, calls one operation, then compares a full key snapshot or single lookups. The
 * operations covered are archiving, subscription backlog indexing, returning a job to pending,
 * live-then-archived lookups, deleting archived jobs and releasing unique pointers. The fixture's
 * `job` builds a minimal job and `doc` gives the exact text the store is expected to write. Every
 * looping test calls `delete_redis_keys` at the end of each iteration, so each case starts from an
 * empty store.
 */
#include "storage/redis_ops/job_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/quote.h"
#include "common/time.h"
#include "model/job_json.h"
#include "redis_fixture.h"
#include "support/captured_log.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisKeyEntry;
using testing::RedisStoreTest;

// Notes that name a topic and subscription. A job carrying them is tracked in the `sub:*` backlog
// sets for orders/billing.
constexpr std::string_view kDelivery = R"({"topic":"orders","subscription":"billing"})";

class RedisJobRecords : public RedisStoreTest {
 protected:
  // Fixed queue "q", task "t", created 100 and scheduled 1000. Tests override only the fields a
  // case depends on, so expected scores below trace back to these numbers.
  static Job job(std::string id) {
    Job j;
    j.id = std::move(id);
    j.queue = "q";
    j.task_name = "t";
    j.payload = {104, 105};
    j.created_at = 100;
    j.scheduled_at = 1000;
    return j;
  }
  // Expectations compare stored strings against this serialization, so any change in
  // `serialize_job` output shows up as a snapshot mismatch.
  static std::string doc(const Job& j) {
    std::string out;
    serialize_job(j, out);
    return out;
  }
  // A live job with every index an enqueue and a take give it; `status_set`
  // is the status set it sits in.
  void seed_live(const Job& j, int status_set) {
    // All commands go out in one pipeline. Scores here are arbitrary markers that let a test see
    // whether an entry was rewritten or left alone.
    RedisConnection conn = open_redis_connection(store_);
    const RedisKeys k = store_.keys();
    RedisCommands c;
    c.add({"SET", k.job(j.id), doc(j)});
    c.add({"SADD", k.jobs_status(status_set), j.id});
    c.add({"ZADD", k.queue_pending(j.queue), "1", j.id});
    c.add({"SADD", k.jobs_by_queue(j.queue), j.id});
    c.add({"SADD", k.jobs_by_task(j.task_name), j.id});
    c.add({"ZADD", k.jobs_all(), "-100", j.id});
    c.add({"HSET", k.job_steps(j.id), "0", "x"});
    c.add({"SET", k.exec_claim(j.id), "w:1.2"});
    c.add({"ZADD", k.exec_claims_by_time(), "1", j.id});
    c.add({"SADD", k.job_depends_on(j.id), "d"});
    c.add({"SADD", k.sub_running("orders", "billing"), j.id});
    c.add({"ZADD", k.sub_pending("orders", "billing"), "100", j.id});
    // The debounce entry is seeded only when the job has a debounce key, and it is filed under the
    // null namespace scope.
    if (j.debounce_key) c.add({"ZADD", k.jobs_debounce(std::nullopt, *j.debounce_key), "100", j.id});
    conn.pipeline(c);
  }
  // Returns every key with its type and rendered value; the expected lists show key names without
  // the store prefix.
  std::vector<RedisKeyEntry> snapshot() const { return testing::redis_snapshot(store_); }
};

// The same archive must result for each passed status, including 1 and 3, even though the job is
// seeded in status set 0.
TEST_F(RedisJobRecords, ArchiveMoveLeavesNoLiveEntryWhateverPreviousStatusTheCallerRead) {
  // The job sits in jobs:status:0 and the pending set; the callers pass a
  // status read earlier, which may be stale.
  for (int32_t previous : {0, 1, 3}) {
    Job j = job("j1");
    j.notes = std::string(kDelivery);
    j.debounce_key = "k";
    j.unique_key = "u";
    seed_live(j, 0);
    // The unique pointer is seeded separately because `seed_live` doesn't write it; the snapshot
    // shows archiving keeps it.
    open_redis_connection(store_).command({"SET", store_.keys().jobs_unique(std::nullopt, "u"), "j1"});

    j.status = JobStatus::Complete;
    j.completed_at = 5000;
    j.result_ttl_ms = 60000;
    RedisConnection conn = open_redis_connection(store_);
    redis_store_job(store_, conn, j, previous);
    // The archived document is the job as passed, with its terminal status and completion time.
    const Job& archived = j;
    EXPECT_EQ(snapshot(), (std::vector<RedisKeyEntry>{
                              {"archived:all", "zset", R"(["j1"=5000])"},
                              {"archived:by_queue:q", "set", R"({"j1"})"},
                              {"archived:expiry", "zset", R"(["j1"=65000])"},
                              {"archived:j1", "string", debug_quote(doc(archived))},
                              {"archived:status:2", "set", R"({"j1"})"},
                              {"job:j1:depends_on", "set", R"({"d"})"},
                              {"jobs:unique:-:u", "string", R"("j1")"},
                          }))
        << "previous status " << previous;
    // Clears the store so the next `previous` value starts from a fresh seed.
    testing::delete_redis_keys(store_);
  }
}

// Cases: a completion time with no TTL gives no expiry; no completion time scores at the current
// time and expires at now plus 10; a TTL of int64 max overflows when added, so no expiry entry is
// written.
TEST_F(RedisJobRecords, ArchiveScoresByCompletionOrNowAndSkipsAnOverflowingExpiry) {
  struct Case {
    std::optional<int64_t> completed_at;
    std::optional<int64_t> ttl;
    JobStatus status;
    bool expiry;
  };
  const Case cases[] = {
      {5000, std::nullopt, JobStatus::Failed, false},
      {std::nullopt, 10, JobStatus::Cancelled, true},
      {5000, std::numeric_limits<int64_t>::max(), JobStatus::Complete, false},
  };
  for (const Case& c : cases) {
    Job j = job("j2");
    j.status = c.status;
    j.completed_at = c.completed_at;
    j.result_ttl_ms = c.ttl;
    RedisConnection conn = open_redis_connection(store_);
    // Brackets the call so a score taken from the clock can be checked without knowing its exact
    // value.
    const int64_t before = now_millis();
    redis_store_job(store_, conn, j, 1);
    const int64_t after = now_millis();
    const int64_t score = std::stoll(conn.command({"ZSCORE", store_.keys().archived_all(), "j2"}).string());
    if (c.completed_at) {
      EXPECT_EQ(score, *c.completed_at);
    } else {
      EXPECT_GE(score, before);
      EXPECT_LE(score, after);
    }
    // A nil score means no expiry entry, which is expected whenever `c.expiry` is false.
    EXPECT_EQ(conn.command({"ZSCORE", store_.keys().archived_expiry(), "j2"}).is_nil(), !c.expiry);
    // The archived status set is keyed by the numeric status, so `Complete` lands in set 2 as in
    // the previous test.
    EXPECT_EQ(conn.command({"SISMEMBER", store_.keys().archived_status(static_cast<int32_t>(c.status)), "j2"})
                  .integer(),
              1);
    testing::delete_redis_keys(store_);
  }
}

// The job is seeded in both the pending and running backlog sets. Each status must leave exactly
// one matching set, or none for Complete and Cancelled, so the commands also remove the others.
TEST_F(RedisJobRecords, BacklogSetsFollowTheStatus) {
  struct Case {
    JobStatus status;
    std::vector<RedisKeyEntry> sets;
  };
  const Case cases[] = {
      {JobStatus::Pending, {{"sub:pending:orders:billing", "zset", R"(["j3"=100])"}}},
      {JobStatus::Running, {{"sub:running:orders:billing", "set", R"({"j3"})"}}},
      {JobStatus::Dead, {{"sub:dead:orders:billing", "set", R"({"j3"})"}}},
      {JobStatus::Complete, {}},
      {JobStatus::Cancelled, {}},
  };
  RedisConnection conn = open_redis_connection(store_);
  for (const Case& c : cases) {
    Job j = job("j3");
    j.notes = std::string(kDelivery);
    RedisCommands seed;
    seed.add({"ZADD", store_.keys().sub_pending("orders", "billing"), "100", "j3"});
    seed.add({"SADD", store_.keys().sub_running("orders", "billing"), "j3"});
    conn.pipeline(seed);
    RedisCommands body;
    // Only builds commands into `body`; nothing reaches Redis until the pipeline call below.
    redis_backlog_index_commands(store_, body, j, c.status);
    conn.pipeline(body);
    EXPECT_EQ(snapshot(), c.sets) << job_status_host_text(c.status);
    testing::delete_redis_keys(store_);
  }
  // No pair in the notes: no command, and the reindex sends nothing.
  for (std::optional<std::string> notes :
       {std::optional<std::string>(), std::optional<std::string>("not json"),
        std::optional<std::string>(R"({"topic":"orders"})"),
        std::optional<std::string>(R"({"topic":"o","subscription":1})")}) {
    Job j = job("j3");
    j.notes = notes;
    RedisCommands body;
    redis_backlog_index_commands(store_, body, j, JobStatus::Pending);
    EXPECT_TRUE(body.empty()) << notes.value_or("(none)");
  }
}

// Turning the running key into a string makes the reindex's set command fail with WRONGTYPE.
TEST_F(RedisJobRecords, AFailedReindexIsOnlyLogged) {
  auto log = std::make_shared<testing::CapturedLog>();
  set_log_sink(log);
  RedisConnection conn = open_redis_connection(store_);
  conn.command({"SET", store_.keys().sub_running("orders", "billing"), "not a set"});
  Job j = job("j4");
  j.notes = std::string(kDelivery);
  // The call must not throw; exactly one log line reports the Redis error.
  redis_reindex_subscription_backlog(store_, conn, j, JobStatus::Pending);
  // Detaches the captured sink so later tests don't write into it.
  set_log_sink(nullptr);
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(
      log->lines()[0],
      "tarvel_core::storage::redis_backend::pubsub pub/sub backlog reindex failed (metrics only): redis "
      "error: WRONGTYPE Operation against a key holding the wrong kind of value");
}

// The job starts live in status set 1 with a claim. Writing it back as pending must move it to set
// 0 and drop the claim, the claim-time entry and the running backlog entry.
TEST_F(RedisJobRecords, ReturnToPendingRequeuesWithTheQueueScore) {
  Job j = job("j5");
  j.priority = 5;
  j.debounce_key = "k";
  j.notes = std::string(kDelivery);
  seed_live(j, 1);
  RedisConnection conn = open_redis_connection(store_);
  // Removing these entries first proves the write re-adds them; the steps hash is removed to show
  // the write doesn't recreate it.
  conn.command({"ZREM", store_.keys().queue_pending("q"), "j5"});
  conn.command({"ZREM", store_.keys().sub_pending("orders", "billing"), "j5"});
  conn.command({"DEL", store_.keys().job_steps("j5")});
  // The queue score 9950000000001000 is `pending_order_score(5, 1000)`: (1000 - 5) * 10^13 +
  // scheduled_at 1000.
  redis_write_pending_job(store_, conn, j, 1, true);
  EXPECT_EQ(snapshot(), (std::vector<RedisKeyEntry>{
                            {"job:j5", "string", debug_quote(doc(j))},
                            {"job:j5:depends_on", "set", R"({"d"})"},
                            {"jobs:all", "zset", R"(["j5"=-100])"},
                            {"jobs:by_queue:q", "set", R"({"j5"})"},
                            {"jobs:by_task:t", "set", R"({"j5"})"},
                            {"jobs:debounce:-:k", "zset", R"(["j5"=100])"},
                            {"jobs:status:0", "set", R"({"j5"})"},
                            {"queue:q:pending", "zset", R"(["j5"=9950000000001000])"},
                            {"sub:pending:orders:billing", "zset", R"(["j5"=100])"},
                        }));

  // Without the release the claim stays.
  conn.command({"SET", store_.keys().exec_claim("j5"), "w:1.2"});
  // With release false and previous status 0, the claim written above must survive.
  redis_write_pending_job(store_, conn, j, 0, false);
  EXPECT_EQ(conn.command({"EXISTS", store_.keys().exec_claim("j5")}).integer(), 1);
}

// `live` sits under namespace "a"; `archived` has none, so a namespace-scoped lookup finds only
// the live one.
TEST_F(RedisJobRecords, LookupsReadLiveThenArchivedUnderTheNamespace) {
  RedisConnection conn = open_redis_connection(store_);
  Job live = job("live");
  live.namespace_ = "a";
  Job archived = job("gone");
  archived.status = JobStatus::Complete;
  archived.debounce_key = "k";
  conn.command({"SET", store_.keys().job("live"), doc(live)});
  conn.command({"SET", store_.keys().archived("gone"), doc(archived)});
  // Reading an archived job drops its debounce key, so comparisons use this copy.
  Job archived_read = archived;
  archived_read.debounce_key.reset();

  // `redis_load_archived_job` reads only the archived key and `redis_load_job` only the live key,
  // with no fallback either way.
  EXPECT_EQ(redis_load_archived_job(store_, conn, "gone"), archived_read);
  EXPECT_EQ(redis_load_job(store_, conn, "gone"), std::nullopt);

  struct Case {
    std::string id;
    NamespaceScope scope;
    std::optional<Job> found;
  };
  const Case cases[] = {
      {"live", NamespaceScope::any(), live}, {"live", "a", live},
      {"live", "b", std::nullopt},           {"gone", NamespaceScope::any(), archived_read},
      {"gone", "a", std::nullopt},           {"none", NamespaceScope::any(), std::nullopt},
  };
  // Lookups go live first, then archived, then filter by scope. `gone` has no namespace, so scope
  // "a" hides it.
  for (const Case& c : cases) EXPECT_EQ(redis_get_job(store_, c.id, c.scope), c.found) << c.id;

  // A null namespace here means any scope; a mismatched one throws "job not found" rather than
  // returning empty.
  EXPECT_EQ(redis_get_job_in_namespace(store_, "live", std::string("a")), live);
  EXPECT_EQ(redis_get_job_in_namespace(store_, "live", std::nullopt), live);
  EXPECT_EQ(error_of([&] { redis_get_job_in_namespace(store_, "live", std::string("b")); }).message(),
            "job not found: live");
  // `redis_get_live_job` never falls back to the archive.
  EXPECT_EQ(error_of([&] { redis_get_live_job(store_, "gone"); }).message(), "job not found: gone");

  // An undecodable live document surfaces as a Json error, not as a missing job.
  conn.command({"SET", store_.keys().job("bad"), "{"});
  EXPECT_EQ(error_of([&] { redis_get_job(store_, "bad", NamespaceScope::any()); }).kind(),
            QueueErrorKind::Json);
}

// Both reads of many ids go live first, then archived for the ids left. The
// texts come undecoded as stored; the jobs come decoded, and a live
// document filed under another id sends its id on to the archived read.
TEST_F(RedisJobRecords, ManyIdReadsTakeTheLiveTextThenTheArchivedOne) {
  // `misfiled` has a live document for id "other"; the many-id read skips it and uses the archived
  // document. `bad` has a valid archived document behind an undecodable live one.
  RedisConnection conn = open_redis_connection(store_);
  const RedisKeys k = store_.keys();
  Job live = job("live");
  live.namespace_ = "a";
  Job gone = job("gone");
  gone.status = JobStatus::Complete;
  gone.debounce_key = "k";
  Job misfiled = job("misfiled");
  misfiled.status = JobStatus::Failed;
  conn.command({"SET", k.job("live"), doc(live)});
  conn.command({"SET", k.archived("gone"), doc(gone)});
  conn.command({"SET", k.job("misfiled"), doc(job("other"))});
  conn.command({"SET", k.archived("misfiled"), doc(misfiled)});
  conn.command({"SET", k.job("bad"), "{"});
  conn.command({"SET", k.archived("bad"), doc(job("bad"))});
  conn.command({"SET", k.archived("all"), doc(job("all"))});  // an id naming a store key reads nothing
  Job gone_read = gone;
  gone_read.debounce_key.reset();

  // The duplicate "live" checks that results follow the input order one-for-one, repeats included.
  const std::vector<std::string> ids = {"live", "gone", "misfiled", "none", "all", "live"};
  EXPECT_EQ(redis_get_jobs(store_, ids, NamespaceScope::any()),
            (std::vector<std::optional<Job>>{live, gone_read, misfiled, std::nullopt, std::nullopt, live}));
  const std::optional<Job> none;
  // Under scope "a", every archived job and the misfiled one drop out, since none carries
  // namespace "a".
  EXPECT_EQ(redis_get_jobs(store_, ids, "a"),
            (std::vector<std::optional<Job>>{live, none, none, none, none, live}));
  const std::vector<std::string> with_bad = {"live", "bad"};
  // The broken live text for `bad` raises Json instead of falling back to its valid archived
  // document.
  EXPECT_EQ(error_of([&] { redis_get_jobs(store_, with_bad, NamespaceScope::any()); }).kind(),
            QueueErrorKind::Json);

  const std::vector<std::string> text_ids = {"live", "gone", "misfiled", "bad", "none", "all"};
  // Text reads don't check the id inside the document, so `misfiled` returns the live "other" text
  // marked live.
  const std::vector<std::optional<RedisJobText>> texts = redis_load_job_texts(store_, conn, text_ids);
  ASSERT_EQ(texts.size(), text_ids.size());
  const std::optional<std::pair<std::string, bool>> expected[] = {
      std::pair(doc(live), true), std::pair(doc(gone), false), std::pair(doc(job("other")), true),
      std::pair(std::string("{"), true), std::nullopt, std::nullopt};
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(texts[i].has_value(), expected[i].has_value()) << text_ids[i];
    if (!texts[i]) continue;
    EXPECT_EQ(texts[i]->text, expected[i]->first) << text_ids[i];
    EXPECT_EQ(texts[i]->live, expected[i]->second) << text_ids[i];
  }
  // Decoding an archived text drops the debounce key, as the single lookup does.
  EXPECT_EQ(redis_decode_job_text(*texts[1]), gone_read);
}

// Deletion must clear the archive, the dependency sets and the unique pointer naming this job. The
// errors list goes too only when `with_errors` is true.
TEST_F(RedisJobRecords, DeletingAnArchivedJobReleasesOnlyItsOwnPointer) {
  RedisConnection conn = open_redis_connection(store_);
  const RedisKeys k = store_.keys();
  for (bool with_errors : {true, false}) {
    Job j = job("j6");
    j.status = JobStatus::Complete;
    j.unique_key = "u";
    j.namespace_ = "tenantA";
    j.completed_at = 5;
    // Storing a Complete job archives it, so the deletion below has an archived record to remove.
    redis_store_job(store_, conn, j, 1);
    conn.command({"SADD", k.job_depends_on("j6"), "d"});
    conn.command({"SADD", k.job_dependents("j6"), "e"});
    conn.command({"RPUSH", k.job_errors("j6"), "x"});
    conn.command({"SET", k.jobs_unique("tenantA", "u"), "j6"});
    redis_delete_archived_job(store_, conn, j, with_errors);
    std::vector<RedisKeyEntry> left;
    if (!with_errors) left.push_back({"job_errors:j6", "list", R"(["x"])"});
    EXPECT_EQ(snapshot(), left);
    testing::delete_redis_keys(store_);
  }

  // A pointer already naming a newer holder is left alone.
  conn.command({"SET", k.jobs_unique("tenantA", "u"), "newer"});
  // The pointer names "newer", not "j6", so this release must leave it.
  redis_release_unique_key(store_, conn, std::string("tenantA"), "u", "j6");
  EXPECT_EQ(conn.command({"GET", redis_unique_key(store_, std::string("tenantA"), "u")}).string(), "newer");
  // With the matching holder the pointer is deleted, leaving an empty store.
  redis_release_unique_key(store_, conn, std::string("tenantA"), "u", "newer");
  EXPECT_EQ(snapshot(), std::vector<RedisKeyEntry>{});
}

// A namespace becomes its byte length and text; no namespace becomes "-". `redis_job_debounce_key`
// is empty without a debounce key and otherwise uses the job's own namespace, which is unset here.
TEST(RedisJobKeys, ScopesKeepNamespacesApart) {
  const RedisStore store{"tarvel:", {}, {}};
  EXPECT_EQ(redis_unique_key(store, std::nullopt, "k"), "tarvel:jobs:unique:-:k");
  EXPECT_EQ(redis_unique_key(store, std::string("tenantA"), "k"), "tarvel:jobs:unique:7:tenantA:k");
  EXPECT_EQ(redis_debounce_key(store, std::string("a"), "k"), "tarvel:jobs:debounce:1:a:k");
  Job j;
  EXPECT_EQ(redis_job_debounce_key(store, j), std::nullopt);
  j.debounce_key = "k";
  EXPECT_EQ(redis_job_debounce_key(store, j), "tarvel:jobs:debounce:-:k");
}

}  // namespace
}  // namespace tarvel
