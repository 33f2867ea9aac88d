// The queue's side of the dead-letter queue on every store: the job a
// retry makes (its metadata, publication pair and fields), namespace
// refusals, listings and their pages, deletes, and the candidates of the
// automatic retry. Entries are written directly, so each case states the
// entry it starts from.
#include <gtest/gtest.h>

#include <functional>

#include "common/error.h"
#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"
#include "support/dead_letter_sample.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using ::tarvel::testing::Record;
using Ids = std::vector<std::string>;

// Fixed clock value passed as "now" to every retry; the retried job's scheduled_at and created_at
// must equal it, while entries fail at 1000 by default.
constexpr int64_t kNow = 1'700'000'000'000;

// Each TEST_P here runs once per store kind (see the instantiation at the end), against the
// storage() and probe() handles that OpsTest provides.
class DeadLetterQueue : public OpsTest {
 protected:
  // The sample entry with result_ttl_ms forced to 7000, so the retry test can check that this
  // field is carried to the new job.
  static DeadJobEntry entry(std::string id, int64_t failed_at = 1000) {
    DeadJobEntry e = ::tarvel::testing::sample_dead_letter(std::move(id), failed_at);
    e.result_ttl_ms = 7000;
    return e;
  }

  // Writes the entry straight into the store through the probe, not through a dead-letter move,
  // optionally with a publication pair stored beside it.
  void put(const DeadJobEntry& e, const std::optional<TopicSubscription>& pair = std::nullopt) const {
    probe().put_dead_letter(e, pair);
  }

  // Whether the entry is still in the queue, whatever its namespace.
  bool queued(const std::string& id) const {
    // A listing with no namespace returns entries of every namespace (the first listing in
    // ANamespaceReachesOnlyItsOwnEntries counts both), so this finds any entry while fewer than
    // 1000 are queued.
    for (const DeadJobEntry& e : storage_dead_letters(storage(), 1000, 0, std::nullopt)) {
      if (e.id == id) return true;
    }
    return false;
  }

  // Keeps the listing's order, so comparing against Ids also checks the order.
  static Ids ids(const std::vector<DeadJobEntry>& entries) {
    Ids out;
    for (const DeadJobEntry& e : entries) out.push_back(e.id);
    return out;
  }

  // Returns the message of a JobNotFound QueueError; a call that does not throw yields "no error",
  // which fails the caller's comparison instead of passing silently. Exceptions of other types
  // propagate.
  static std::string not_found(const std::function<void()>& call) {
    try {
      call();
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::JobNotFound);
      return e.what();
    }
    return "no error";
  }
};

// The retry writes exactly two added keys: __dlq_retry_count (the entry's count plus one, capped
// at 2147483647) and __origin_job_id (the entry's non-empty origin_job_id, else a non-empty one in
// the metadata, else "orig-e"). Keys come out sorted and compact because whole strings are
// compared.
TEST_P(DeadLetterQueue, TheRetriedJobsMetadataCountsTheLineAndNamesItsOrigin) {
  // The result when nothing in the entry's metadata survives: text that is not a JSON object
  // (plain text, an array, invalid JSON) is dropped.
  constexpr const char* kTwoKeys = R"({"__dlq_retry_count":1,"__origin_job_id":"orig-e"})";
  const struct {
    const char* name;
    std::optional<std::string> metadata, job_metadata, origin_job_id;
    int32_t dlq_retry_count;
    std::string expected;
  } cases[] = {
      {"nothing to edit", std::nullopt, std::nullopt, std::nullopt, 0, kTwoKeys},
      {"metadata kept", R"({"a":1})", std::nullopt, std::nullopt, 0,
       R"({"__dlq_retry_count":1,"__origin_job_id":"orig-e","a":1})"},
      {"job metadata preferred", R"({"m":1})", R"({"j":2})", std::nullopt, 0,
       R"({"__dlq_retry_count":1,"__origin_job_id":"orig-e","j":2})"},
      {"the plain-text marker", "retry_budget_exhausted", std::nullopt, std::nullopt, 0, kTwoKeys},
      {"a JSON array", "[1,2]", std::nullopt, std::nullopt, 0, kTwoKeys},
      {"invalid JSON", "{nope", std::nullopt, std::nullopt, 0, kTwoKeys},
      {"the count grows", std::nullopt, std::nullopt, std::nullopt, 1,
       R"({"__dlq_retry_count":2,"__origin_job_id":"orig-e"})"},
      {"the count saturates", std::nullopt, std::nullopt, std::nullopt, 2147483647,
       R"({"__dlq_retry_count":2147483647,"__origin_job_id":"orig-e"})"},
      {"the column's origin first", R"({"__origin_job_id":"meta"})", std::nullopt, "col", 0,
       R"({"__dlq_retry_count":1,"__origin_job_id":"col"})"},
      {"then the metadata's", R"({"__origin_job_id":"meta"})", std::nullopt, std::nullopt, 0,
       R"({"__dlq_retry_count":1,"__origin_job_id":"meta"})"},
      {"an empty origin counts as absent", R"({"__origin_job_id":"meta"})", std::nullopt, "", 0,
       R"({"__dlq_retry_count":1,"__origin_job_id":"meta"})"},
      {"an empty metadata origin too", R"({"__origin_job_id":""})", std::nullopt, "", 0, kTwoKeys},
  };
  // Every case reuses the id "e": the retry consumes the entry, so the next put does not meet an
  // earlier copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadJobEntry e = entry("e");
    e.metadata = c.metadata;
    e.job_metadata = c.job_metadata;
    e.origin_job_id = c.origin_job_id;
    e.dlq_retry_count = c.dlq_retry_count;
    put(e);
    const std::string job_id = storage_retry_dead(storage(), "e", std::nullopt, kNow);
    EXPECT_EQ(job(job_id).metadata, c.expected);
  }
}

// The new job copies the entry's queue, task, payload, limits, notes and namespace, but its retry
// count, error, unique key and expiry start empty.
TEST_P(DeadLetterQueue, TheRetriedJobStartsAfreshFromTheEntrysFields) {
  DeadJobEntry e = entry("e");
  e.notes = R"({"topic":"t","subscription":"s","x":1})";
  e.namespace_ = "ns";
  e.dlq_retry_count = 0;
  put(e);
  // The scope "ns" matches the entry's namespace; the mismatched scopes are covered in
  // ANamespaceReachesOnlyItsOwnEntries.
  const std::string id = storage_retry_dead(storage(), "e", "ns", kNow);
  // The new job gets a fresh id, neither the entry's id nor the id of the job that died.
  EXPECT_NE(id, "e");
  EXPECT_NE(id, e.original_job_id);
  const Job job = this->job(id);
  EXPECT_EQ(job.status, JobStatus::Pending);
  EXPECT_EQ(job.retry_count, 0);
  EXPECT_EQ(job.queue, "q");
  EXPECT_EQ(job.task_name, "task");
  EXPECT_EQ(job.payload, (Bytes{7, 8, 9}));
  EXPECT_EQ(job.priority, 4);
  EXPECT_EQ(job.max_retries, 5);
  EXPECT_EQ(job.timeout_ms, 6000);
  EXPECT_EQ(job.result_ttl_ms, 7000);
  EXPECT_EQ(job.notes, e.notes);
  EXPECT_EQ(job.namespace_, "ns");
  EXPECT_EQ(job.scheduled_at, kNow);
  EXPECT_EQ(job.created_at, kNow);
  EXPECT_FALSE(job.unique_key);
  EXPECT_FALSE(job.error);
  EXPECT_FALSE(job.expires_at);
  // A successful retry removes the entry it used.
  EXPECT_EQ(probe().count(Record::DeadLetter), 0);

  // A second retry of the same entry finds nothing and makes nothing.
  EXPECT_EQ(not_found([&] { storage_retry_dead(storage(), "e", std::nullopt, kNow); }), "job not found: e");
  // Only the first retry's job exists; the refused second retry added none.
  EXPECT_EQ(count_jobs(), 1);
  EXPECT_FALSE(storage_delete_dead(storage(), "e", std::nullopt));
}

// A pair is set only when the notes are a JSON object whose "topic" and "subscription" are both
// strings; the metadata is never read for it.
TEST_P(DeadLetterQueue, ThePublicationPairComesFromTheNotesOnlyWhenBothAreStrings) {
  const struct {
    const char* name;
    std::optional<std::string> notes, metadata;
    std::optional<TopicSubscription> pair;
  } cases[] = {
      {"both strings", R"({"topic":"t","subscription":"s"})", std::nullopt, TopicSubscription{"t", "s"}},
      {"empty strings count", R"({"topic":"","subscription":""})", std::nullopt, TopicSubscription{"", ""}},
      {"only the topic", R"({"topic":"t"})", std::nullopt, std::nullopt},
      {"a number", R"({"topic":"t","subscription":5})", std::nullopt, std::nullopt},
      {"notes not JSON", "topic", std::nullopt, std::nullopt},
      {"the keys in the metadata", std::nullopt, R"({"topic":"t","subscription":"s"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadJobEntry e = entry("e");
    e.notes = c.notes;
    e.metadata = c.metadata;
    // The pair stored with the entry is ignored, so any pair the new job has can only come from
    // its notes.
    put(e, TopicSubscription{"stale", "stale"});  // the entry's own pair is never carried
    const std::string id = storage_retry_dead(storage(), "e", std::nullopt, kNow);
    EXPECT_EQ(probe().job_publication(id), c.pair);
    // The notes are copied unchanged even when they are not JSON.
    EXPECT_EQ(job(id).notes, c.notes);
  }
}

// A scope "a" reaches neither an entry without a namespace nor one in "b"; no scope reaches
// entries in any namespace.
TEST_P(DeadLetterQueue, ANamespaceReachesOnlyItsOwnEntries) {
  DeadJobEntry bare = entry("bare");
  DeadJobEntry in_b = entry("in-b");
  in_b.namespace_ = "b";
  put(bare);
  put(in_b);
  EXPECT_EQ(ids(storage_dead_letters(storage(), 10, 0, std::nullopt)).size(), 2u);
  EXPECT_EQ(ids(storage_dead_letters(storage(), 10, 0, "b")), Ids{"in-b"});
  EXPECT_EQ(ids(storage_dead_letters_after(storage(), 10, std::nullopt, "a")), Ids{});
  const struct {
    std::string id;
    NamespaceScope scope;
    bool reached;
  } cases[] = {{"bare", "a", false}, {"in-b", "a", false}, {"in-b", "b", true}, {"bare", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " from " + c.scope.name().value_or("(none)"));
    if (c.reached) {
      EXPECT_NO_THROW(storage_retry_dead(storage(), c.id, c.scope, kNow));
      // The retry consumed the entry, so it is written again to give the delete something to
      // remove.
      put(c.id == "bare" ? bare : in_b);
      EXPECT_TRUE(storage_delete_dead(storage(), c.id, c.scope));
    } else {
      EXPECT_EQ(not_found([&] { storage_retry_dead(storage(), c.id, c.scope, kNow); }),
                "job not found: " + c.id);
      EXPECT_FALSE(storage_delete_dead(storage(), c.id, c.scope));
      // A refused retry or delete leaves the entry in the queue.
      EXPECT_TRUE(queued(c.id));
    }
  }
  // Two cases reached their entry and each retry made one job.
  EXPECT_EQ(count_jobs(), 2);
}

// With "a", "b" and "c" all failed at 5 and "d" at 4, the order is failed_at descending, then id
// descending: c, b, a, d.
TEST_P(DeadLetterQueue, ListingsPageNewestFirstWithTiesById) {
  for (const auto& [id, failed_at] :
       std::vector<std::pair<std::string, int64_t>>{{"a", 5}, {"d", 4}, {"c", 5}, {"b", 5}}) {
    DeadJobEntry e = entry(id, failed_at);
    if (id == "d") e.task_name = "other";
    put(e);
  }
  EXPECT_EQ(ids(storage_dead_letters(storage(), 10, 0, std::nullopt)), (Ids{"c", "b", "a", "d"}));
  // Limit 2 from offset 1 skips "c".
  EXPECT_EQ(ids(storage_dead_letters(storage(), 2, 1, std::nullopt)), (Ids{"b", "a"}));

  const std::vector<DeadJobEntry> first =
      storage_dead_letters_after(storage(), 3, std::nullopt, std::nullopt);
  EXPECT_EQ(ids(first), (Ids{"c", "b", "a"}));
  // The cursor (5, "a") continues after "a", leaving only "d".
  EXPECT_EQ(ids(storage_dead_letters_after(storage(), 3, KeysetCursor{5, "a"}, std::nullopt)), Ids{"d"});
  EXPECT_TRUE(storage_dead_letters_after(storage(), 0, std::nullopt, std::nullopt).empty());
  // Listed entries carry no payload and no job metadata.
  EXPECT_TRUE(first[0].payload.empty());

  // "d" has the task "other", so the task listing stops at "a".
  EXPECT_EQ(ids(storage_dead_letters_by_task(storage(), "task", 10, 0, std::nullopt)), (Ids{"c", "b", "a"}));
  // A negative offset acts as 0.
  EXPECT_EQ(ids(storage_dead_letters_by_task(storage(), "task", 2, -5, std::nullopt)), (Ids{"c", "b"}));
  EXPECT_TRUE(storage_dead_letters_by_task(storage(), "task", 0, 0, std::nullopt).empty());
}

// Purging by task ignores namespaces (entries in "x", "y" and none are all removed) and returns
// the number removed; a second purge finds nothing.
TEST_P(DeadLetterQueue, PurgeByTaskReachesEveryNamespace) {
  DeadJobEntry a = entry("a");
  a.namespace_ = "x";
  DeadJobEntry b = entry("b");
  b.namespace_ = "y";
  DeadJobEntry other = entry("other");
  other.task_name = "keep";
  put(a);
  put(b);
  put(entry("c"));
  put(other);
  EXPECT_EQ(storage_purge_dead_by_task(storage(), "task"), 3u);
  EXPECT_EQ(storage_purge_dead_by_task(storage(), "task"), 0u);
  EXPECT_EQ(ids(storage_dead_letters(storage(), 10, 0, std::nullopt)), Ids{"other"});
}

// Candidates are ordered oldest failed_at first: below 20, older 50, due 100, at-cutoff 200.
TEST_P(DeadLetterQueue, RetryCandidatesAreDueUnderTheLimitUnshedInTheQueuesAndOwned) {
  auto put_with = [&](const std::string& id, int64_t failed_at, auto edit) {
    DeadJobEntry e = entry(id, failed_at);
    edit(e);
    put(e);
  };
  auto none = [](DeadJobEntry&) {};
  put_with("due", 100, none);
  put_with("older", 50, none);
  put_with("at-cutoff", 200, none);
  put_with("late", 201, none);
  put_with("used-up", 10, [](DeadJobEntry& e) { e.dlq_retry_count = 2; });
  put_with("below", 20, [](DeadJobEntry& e) { e.dlq_retry_count = 1; });
  put_with("shed", 30, [](DeadJobEntry& e) { e.shed = true; });
  put_with("elsewhere", 40, [](DeadJobEntry& e) { e.queue = "other"; });
  put_with("named", 60, [](DeadJobEntry& e) { e.namespace_ = "ns"; });

  const struct {
    const char* name;
    std::vector<std::string> queues;
    NamespaceScope scope;
    int64_t limit;
    Ids expected;
  } cases[] = {
      {"no namespace selects only entries without one",
       {"q"},
       std::nullopt,
       50,
       {"below", "older", "due", "at-cutoff"}},
      {"a namespace selects only its own", {"q"}, "ns", 50, {"named"}},
      {"the limit keeps the oldest", {"q"}, std::nullopt, 2, {"below", "older"}},
      {"several queues", {"q", "other"}, std::nullopt, 3, {"below", "elsewhere", "older"}},
      {"no queues select nothing", {}, std::nullopt, 50, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cutoff 200 is inclusive (at-cutoff at 200 is in, late at 201 is out), and 2 is the
    // retry-count ceiling (used-up at 2 is out, below at 1 is in).
    EXPECT_EQ(ids(storage_list_dlq_retry_candidates(storage(), 200, 2, c.queues, c.scope, c.limit)),
              c.expected);
  }
}

// Each test is instantiated once per entry of kStoreKinds and named by store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, DeadLetterQueue, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
