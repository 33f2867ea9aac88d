// Job listings, archive listings and counts on every store: which place a
// status reads (live jobs or the archive), the merge of the two, stable
// pages over equal times, the filters, and counts that add what both hold.
#include <gtest/gtest.h>

#include <set>

#include "common/error.h"
#include "model/job_json.h"
#include "ops/ops_fixture.h"
#include "storage/redis/key_space.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;
using Ids = std::vector<std::string>;
using Times = std::vector<int64_t>;

// Jobs are built at chosen creation times: live() passes created_at as the enqueue time, so a
// job's created_at equals the number given.
class Listings : public OpsTest {
 protected:
  // A pending job created at `created_at`.
  std::string live(int64_t created_at, const std::string& queue = "q",
                   const std::optional<std::string>& ns = std::nullopt) {
    EnqueueOptions o = request("task", queue);
    o.namespace_ = ns;
    return storage_enqueue(storage(), std::move(o), created_at).id;
  }

  // A job created at `created_at`, finished with `status` and archived.
  std::string archived(int64_t created_at, JobStatus status = JobStatus::Complete,
                       std::optional<int64_t> completed_at = std::nullopt, const std::string& queue = "q",
                       const std::optional<std::string>& ns = std::nullopt) {
    // completed_at defaults to created_at + 1, so a job archived without an explicit time finishes
    // just after it was created.
    const std::string id = live(created_at, queue, ns);
    finish(id, status, completed_at.value_or(created_at + 1));
    return id;
  }

  static Ids ids(const std::vector<Job>& jobs) {
    Ids out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }
  static Times created(const std::vector<Job>& jobs) {
    Times out;
    for (const Job& j : jobs) out.push_back(j.created_at);
    return out;
  }
  // Only the status is set. nullopt asks for every status, which merges the live jobs and the
  // archive.
  static JobsListing with_status(std::optional<JobStatus> status) {
    JobsListing f;
    f.status = status;
    return f;
  }
};

// Creation times rise from 10 to 60, so the merged row expects the newest first: cancelled down to
// pending.
TEST_P(Listings, AStatusReadsTheOneTableThatCanHoldItAndNoneMergesBoth) {
  const std::string pending = live(10);
  const std::string running = live(20);
  set_status(running, JobStatus::Running);
  const std::string complete = archived(30, JobStatus::Complete);
  const std::string failed = archived(40, JobStatus::Failed);
  const std::string dead = archived(50, JobStatus::Dead);
  const std::string cancelled = archived(60, JobStatus::Cancelled);

  const struct {
    std::optional<JobStatus> status;
    Ids expected;
  } cases[] = {
      {JobStatus::Pending, {pending}},
      {JobStatus::Running, {running}},
      {JobStatus::Complete, {complete}},
      {JobStatus::Failed, {failed}},
      {JobStatus::Dead, {dead}},
      {JobStatus::Cancelled, {cancelled}},
      {std::nullopt, {cancelled, dead, failed, complete, running, pending}},
  };
  for (const auto& c : cases) {
    // -1 marks the case with no status in the trace.
    SCOPED_TRACE(c.status ? static_cast<int>(*c.status) : -1);
    EXPECT_EQ(ids(storage_list_jobs_filtered(storage(), with_status(c.status), 50, 0)), c.expected);
    // The keyset form with no cursor must return the same jobs in the same order as the offset
    // form at offset 0.
    EXPECT_EQ(ids(storage_list_jobs_filtered_after(storage(), with_status(c.status), 50)), c.expected);
  }
  // Listed jobs carry neither payload nor result.
  for (const Job& j : storage_list_jobs_filtered(storage(), {}, 50, 0)) {
    EXPECT_TRUE(j.payload.empty());
    EXPECT_FALSE(j.result);
  }
  // A limit of 0 gives an empty page from both forms.
  EXPECT_TRUE(storage_list_jobs_filtered(storage(), {}, 0, 0).empty());
  EXPECT_TRUE(storage_list_jobs_filtered_after(storage(), {}, 0).empty());
}

TEST_P(Listings, TheMergedOffsetPageSortsBothTablesThenSkipsAndCuts) {
  // The two tables are merged by created_at descending before the page is cut. In the first row,
  // 30, 20, 10, 5 skips one to leave 20, 10. In the last row, offset 1 skips 20 and the huge limit
  // keeps 10.
  const struct {
    Times live, archived;
    int64_t limit, offset;
    Times expected;
  } cases[] = {
      {{30, 10}, {20, 5}, 2, 1, {20, 10}},    {{10, 30}, {20, 40}, 2, 1, {30, 20}},
      {{10, 30}, {20, 40}, 10, 3, {10}},      {{10, 30}, {20, 40}, 2, 9, {}},
      {{10}, {20}, INT64_MAX, INT64_MAX, {}},  // limit + offset saturates
      {{10}, {20}, INT64_MAX, 1, {10}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(round);
    // Each case lists its own queue, so the jobs of earlier rounds stay out of the filter.
    const std::string queue = "merge-" + std::to_string(round++);
    for (int64_t t : c.live) live(t, queue);
    for (int64_t t : c.archived) archived(t, JobStatus::Complete, std::nullopt, queue);
    JobsListing f;
    f.queue = queue;
    EXPECT_EQ(created(storage_list_jobs_filtered(storage(), f, c.limit, c.offset)), c.expected);
  }
}

// Ten jobs share created_at 100: five stay live and five are archived.
TEST_P(Listings, EqualCreationTimesNeitherRepeatNorSkipAcrossPages) {
  Ids lives, archives;
  for (int i = 0; i < 5; ++i) {
    lives.push_back(live(100));
    archives.push_back(archived(100));
  }
  // Within the millisecond: live before archived, each by id descending.
  std::sort(lives.rbegin(), lives.rend());
  std::sort(archives.rbegin(), archives.rend());
  Ids merged = lives;
  merged.insert(merged.end(), archives.begin(), archives.end());
  const struct {
    const char* name;
    std::optional<JobStatus> status;
    size_t total;
    Ids offset_order;
  } cases[] = {{"merged", std::nullopt, 10, merged},
               {"live only", JobStatus::Pending, 5, lives},
               {"archived only", JobStatus::Complete, 5, archives}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobsListing f = with_status(c.status);
    Ids by_offset;
    // Offsets 0, 3, 6 and 9 with pages of 3 cover up to twelve rows. In the merged case the last
    // page holds one job; with five jobs the last two pages are partial or empty.
    for (int64_t offset = 0; offset < 12; offset += 3) {
      for (const std::string& id : ids(storage_list_jobs_filtered(storage(), f, 3, offset)))
        by_offset.push_back(id);
    }
    Ids by_keyset;
    JobsListing keyed = f;
    // Each keyset page hands its last job's created_at and id on as the cursor, until a page comes
    // back empty.
    for (;;) {
      const std::vector<Job> page = storage_list_jobs_filtered_after(storage(), keyed, 3);
      if (page.empty()) break;
      for (const Job& j : page) by_keyset.push_back(j.id);
      keyed.cursor = KeysetCursor{page.back().created_at, page.back().id};
    }
    EXPECT_EQ(by_offset, c.offset_order);
    // Keyset pages run by id descending within the millisecond.
    Ids sorted = by_keyset;
    std::sort(sorted.rbegin(), sorted.rend());
    // Within the millisecond, keyset order is id descending across both tables. This differs from
    // the offset order, which puts every live job first.
    EXPECT_EQ(by_keyset, sorted);
    // A distinct-id count equal to the total shows that no job repeated, and with the page loop
    // ending, none was skipped.
    EXPECT_EQ(std::set<std::string>(by_keyset.begin(), by_keyset.end()).size(), c.total);
  }
}

TEST_P(Listings, FiltersMatchAsTheirConditionsSay) {
  const std::string abc = live(100, "q", "a");
  const std::string xyz = live(200, "q", "b");
  const std::string bare = live(300);
  edit_job(abc, [](Job& j) {
    j.metadata = R"({"k":"xabcx"})";
    j.error = "Boom here";
  });
  edit_job(xyz, [](Job& j) { j.metadata = R"({"k":"xyz"})"; });

  // f builds a listing by running the setter it is given on an empty JobsListing.
  auto f = [](auto set) {
    JobsListing l;
    set(l);
    return l;
  };
  // The SQL stores match LIKE patterns; Redis matches the plain text.
  const struct {
    const char* name;
    JobsListing filter;
    Ids expected;
    // When set, on_redis replaces the expected ids on Redis, where patterns are plain text: "a_c",
    // "k%z" and "%" match no metadata there. Expected ids run newest first, so xyz before abc.
    std::optional<Ids> on_redis = std::nullopt;
  } cases[] = {
      {"contains", f([](JobsListing& l) { l.metadata_like = "abc"; }), {abc}},
      {"underscore is any one character", f([](JobsListing& l) { l.metadata_like = "a_c"; }), {abc}, Ids{}},
      {"percent inside", f([](JobsListing& l) { l.metadata_like = "k%z"; }), {xyz}, Ids{}},
      {"NULL metadata never matches", f([](JobsListing& l) { l.metadata_like = "%"; }), {xyz, abc}, Ids{}},
      {"empty text matches any metadata", f([](JobsListing& l) { l.metadata_like = ""; }), {xyz, abc}},
      {"NULL error never matches", f([](JobsListing& l) { l.error_like = ""; }), {abc}},
      {"created bounds are inclusive",
       f([](JobsListing& l) {
         // Equal bounds keep only the job created at exactly 200, since both bounds include their
         // value.
         l.created_after = 200;
         l.created_before = 200;
       }),
       {xyz}},
      {"created after", f([](JobsListing& l) { l.created_after = 200; }), {bare, xyz}},
      {"created before", f([](JobsListing& l) { l.created_before = 200; }), {xyz, abc}},
      {"namespace", f([](JobsListing& l) { l.namespace_ = "a"; }), {abc}},
      {"no namespace lists every namespace", JobsListing{}, {bare, xyz, abc}},
      {"task and queue",
       f([](JobsListing& l) {
         l.queue = "q";
         // All jobs here run "task", so asking for "other" in queue "q" matches nothing.
         l.task_name = "other";
       }),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Redis override applies only when the case has one; otherwise every store expects the
    // same ids.
    const Ids& expected = kind() == StoreKind::Redis && c.on_redis ? *c.on_redis : c.expected;
    EXPECT_EQ(ids(storage_list_jobs_filtered(storage(), c.filter, 50, 0)), expected);
    EXPECT_EQ(ids(storage_list_jobs_filtered_after(storage(), c.filter, 50)), expected);
  }
}

// The archive orders by completed_at descending, ties by id descending, whatever the creation
// order.
TEST_P(Listings, TheArchivePagesByCompletionTimeWithTheKeysetCursor) {
  const std::string a = archived(1, JobStatus::Complete, 300);
  const std::string b = archived(2, JobStatus::Dead, 100);
  const std::string c = archived(3, JobStatus::Cancelled, 200);
  const std::string d = archived(4, JobStatus::Complete, 200);
  // other_ns completes last, at 400, so it heads every listing with no namespace.
  const std::string other_ns = archived(5, JobStatus::Complete, 400, "q", "ns");
  // The live job never appears in the archive listings.
  live(6);  // never in the archive

  const Ids tie = c > d ? Ids{c, d} : Ids{d, c};  // equal completed_at: id descending
  EXPECT_EQ(ids(storage_list_archived(storage(), 10, 0, std::nullopt)),
            (Ids{other_ns, a, tie[0], tie[1], b}));
  // Offset 2 skips other_ns and a, and limit 2 then takes the two jobs tied at 200.
  EXPECT_EQ(ids(storage_list_archived(storage(), 2, 2, std::nullopt)), (Ids{tie[0], tie[1]}));
  EXPECT_EQ(ids(storage_list_archived(storage(), 10, 0, "ns")), Ids{other_ns});

  Ids pages;
  std::optional<KeysetCursor> cursor;
  for (;;) {
    const std::vector<Job> page = storage_list_archived_after(storage(), 2, cursor, std::nullopt);
    if (page.empty()) break;
    for (const Job& j : page) pages.push_back(j.id);
    // The archive cursor uses completed_at rather than created_at, matching its sort order.
    cursor = KeysetCursor{*page.back().completed_at, page.back().id};
  }
  EXPECT_EQ(pages, (Ids{other_ns, a, tie[0], tie[1], b}));
  // A cursor at (200, tie[0]) resumes strictly after that job, so tie[1] comes next.
  EXPECT_EQ(ids(storage_list_archived_after(storage(), 10, KeysetCursor{200, tie[0]}, std::nullopt)),
            (Ids{tie[1], b}));
  EXPECT_TRUE(storage_list_archived_after(storage(), 0, std::nullopt, std::nullopt).empty());
}

TEST_P(Listings, CountsAddBothTablesAndKeepToTheNamespace) {
  // An empty store gives all-zero stats and no queues.
  EXPECT_EQ(storage_stats(storage(), std::nullopt), QueueStats{});
  EXPECT_TRUE(storage_stats_all_queues(storage(), std::nullopt).empty());

  live(1, "q");
  live(2, "q");
  live(3, "q", "ns");
  set_status(live(4, "q"), JobStatus::Running);
  // A finished job still waiting in `jobs` for the bulk archive, beside
  // one already archived: both count. Redis archives every job the moment
  // it finishes.
  if (kind() == StoreKind::Redis) {
    archived(5, JobStatus::Complete, 6, "q");
  } else {
    // Setting the status to Complete with time 6 leaves the job among the live jobs on SQL stores.
    // It still counts as completed.
    set_status(live(5, "q"), JobStatus::Complete, 6);
  }
  archived(7, JobStatus::Complete, std::nullopt, "q");
  archived(8, JobStatus::Cancelled, std::nullopt, "done");
  archived(9, JobStatus::Cancelled, std::nullopt, "done", "ns");
  // A code outside 0..5 is ignored, but its queue is still listed (a Redis
  // document cannot hold such a code).
  std::map<std::string, QueueStats> expected_all{{"done", QueueStats{.cancelled = 2}}};
  if (kind() != StoreKind::Redis) {
    // Status code 9 lies outside 0..5: the job adds to no count, but its queue "odd" is listed
    // with zeros.
    set_status(live(10, "odd"), static_cast<JobStatus>(9));
    expected_all.emplace("odd", QueueStats{});
  }

  // Queue q has pending 3 (created at 1, 2 and 3, one in "ns"), running 1 (at 4) and completed 2
  // (at 5 and 7).
  const QueueStats q{.pending = 3, .running = 1, .completed = 2};
  EXPECT_EQ(storage_stats_by_queue(storage(), "q", std::nullopt), q);
  EXPECT_EQ(storage_stats_by_queue(storage(), "q", "ns"), QueueStats{.pending = 1});
  // The totals add the two cancelled jobs of queue "done" to the counts of q.
  EXPECT_EQ(storage_stats(storage(), std::nullopt),
            (QueueStats{.pending = 3, .running = 1, .completed = 2, .cancelled = 2}));
  // "ns" holds only the pending job created at 3 and the cancelled job created at 9.
  EXPECT_EQ(storage_stats(storage(), "ns"), (QueueStats{.pending = 1, .cancelled = 1}));

  expected_all.emplace("q", q);
  EXPECT_EQ(storage_stats_all_queues(storage(), std::nullopt), expected_all);
  EXPECT_EQ(storage_stats_all_queues(storage(), "ns"),
            (std::map<std::string, QueueStats>{{"q", QueueStats{.pending = 1}},
                                               {"done", QueueStats{.cancelled = 1}}}));

  // The pending count reaches every namespace.
  EXPECT_EQ(storage_count_pending_by_queue(storage(), "q"), 3);
  EXPECT_EQ(storage_count_pending_by_queue(storage(), "done"), 0);
}

// Every test runs once for each store in kStoreKinds.
INSTANTIATE_TEST_SUITE_P(Stores, Listings, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);


// What only Redis does: listings trust their index and load each document,
// and counts come from index cardinalities.
class ListingsOnRedis : public Listings {
 protected:
  // Each call runs one raw Redis command on a new connection to the test's store.
  void command(std::initializer_list<std::string_view> args) const {
    open_redis_connection(storage().redis()).command(args);
  }
  // Overwrites a job's stored document, leaving every index as it is.
  void overwrite(const std::string& key, const Job& job) const {
    std::string text;
    serialize_job(job, text);
    // SET replaces only the document text, so the status indexes still name the job under its
    // earlier status.
    command({"SET", key, text});
  }
  RedisKeys keys() const { return storage().redis().keys(); }
};

// storage_list_jobs selects by index alone, while the filtered and keyset forms also check the
// status held in the document.
TEST_P(ListingsOnRedis, TheIndexSelectsAndTheFilteredFormsCompareTheDocument) {
  const std::string stale = live(10);
  const std::string other = live(20);
  // `stale` now reads Running while jobs:status:0 still names it; `other`
  // reads Failed while live, in no index of that status.
  Job j = job(stale);
  j.status = JobStatus::Running;
  overwrite(keys().job(stale), j);
  j = job(other);
  j.status = JobStatus::Failed;
  overwrite(keys().job(other), j);

  const JobsListing pending = with_status(JobStatus::Pending);
  // Both ids are still in the pending index, so the unfiltered form lists both, newest first,
  // whatever their documents say.
  EXPECT_EQ(ids(storage_list_jobs(storage(), pending, 10, 0)), (Ids{other, stale}));
  // The filtered forms compare the document's status, which reads Running for one job and Failed
  // for the other, so nothing matches Pending.
  EXPECT_TRUE(storage_list_jobs_filtered(storage(), pending, 10, 0).empty());
  EXPECT_TRUE(storage_list_jobs_after(storage(), pending, 10).empty());
  // The Failed index is empty, because `other` was never added to it.
  EXPECT_TRUE(storage_list_jobs(storage(), with_status(JobStatus::Failed), 10, 0).empty());
  EXPECT_EQ(ids(storage_list_jobs(storage(), {}, 10, 0)), (Ids{other, stale}));
  // A negative offset reads as 0.
  EXPECT_EQ(ids(storage_list_jobs(storage(), {}, 1, -5)), Ids{other});
}

TEST_P(ListingsOnRedis, AGoneDocumentIsSkippedAndAnUnreadableOneFailsTheListing) {
  const std::string kept = live(10);
  const std::string gone = live(20);
  // DEL removes only the document, so gone's id remains in the indexes.
  command({"DEL", keys().job(gone)});
  // An id whose document is gone is skipped rather than failing the listing.
  EXPECT_EQ(ids(storage_list_jobs(storage(), {}, 10, 0)), Ids{kept});
  EXPECT_EQ(ids(storage_list_jobs_after(storage(), with_status(JobStatus::Pending), 10)), Ids{kept});

  command({"SET", keys().job(kept), "{not json"});
  for (const auto& list : std::vector<std::function<void()>>{
           [&] { storage_list_jobs(storage(), {}, 10, 0); },
           [&] { storage_list_jobs_after(storage(), {}, 10); },
           [&] { storage_stats(storage(), "ns"); },
       }) {
    try {
      list();
      ADD_FAILURE() << "an unreadable document was listed";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Json);
      // The message must start with "json error: "; rfind from position 0 checks only the prefix.
      EXPECT_EQ(std::string(e.what()).rfind("json error: ", 0), 0u) << e.what();
    }
  }
}

TEST_P(ListingsOnRedis, CountsFollowTheIndexesAndTheNamespaceFollowsTheDocuments) {
  // A queue whose every job is archived is still listed; a queue in both
  // families appears once; an empty queue gives zeros and is not listed.
  archived(1, JobStatus::Dead, std::nullopt, "gone");
  live(2, "both");
  archived(3, JobStatus::Failed, std::nullopt, "both");
  EXPECT_EQ(storage_stats_all_queues(storage(), std::nullopt),
            (std::map<std::string, QueueStats>{{"gone", QueueStats{.dead = 1}},
                                               {"both", QueueStats{.pending = 1, .failed = 1}}}));
  // A queue with no jobs gives zeros rather than an error.
  EXPECT_EQ(storage_stats_by_queue(storage(), "empty", std::nullopt), QueueStats{});

  // Running jobs of a task: a document gone while its ids stay in the
  // indexes still counts without a namespace, and not with one.
  EnqueueOptions o = request("send");
  o.namespace_ = "ns";
  const std::string a = storage_enqueue(storage(), o, 5).id;
  const std::string b = storage_enqueue(storage(), o, 6).id;
  set_running(a);
  set_running(b);
  EXPECT_EQ(storage_count_running_by_task(storage(), "send", "ns"), 2);
  // Deleting b's document keeps its ids in the indexes. The count without a namespace reads the
  // indexes and stays 2, while the count with "ns" needs each document and drops to 1.
  command({"DEL", keys().job(b)});
  EXPECT_EQ(storage_count_running_by_task(storage(), "send", std::nullopt), 2);
  EXPECT_EQ(storage_count_running_by_task(storage(), "send", "ns"), 1);
  EXPECT_EQ(storage_count_running_by_task(storage(), "send", "other"), 0);
}

// These tests run only against Redis.
INSTANTIATE_TEST_SUITE_P(Stores, ListingsOnRedis, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
