// The archived_jobs statements run on freshly migrated SQLite and PostgreSQL
// stores: rows written by the archive INSERT read back whole, and every
// listing, count, purge batch and retention rule selects what its text says.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "migrated_store.h"
#include "storage/sql/connection.h"
#include "storage/statements/archived_jobs_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel::statements {
namespace {

using testing::dialect_param_name;
using testing::MigratedStoreTest;

// A finished job with the optional fields chosen per test.
Job row(std::string id, int32_t status, std::optional<int64_t> completed_at, int64_t created_at = 100) {
  // Only the fields every test needs are filled, and scheduled_at copies created_at. Every other
  // optional stays empty, so each test sets just the fields it checks.
  Job r;
  r.id = std::move(id);
  r.queue = "q";
  r.task_name = "t";
  r.payload = Bytes{0, 1, 2};
  r.status = static_cast<JobStatus>(status);
  r.created_at = created_at;
  r.scheduled_at = created_at;
  r.completed_at = completed_at;
  r.max_retries = 3;
  r.timeout_ms = 300000;
  return r;
}

class ArchivedJobsDbTest : public MigratedStoreTest {
 protected:
  // Each archive INSERT must report exactly one affected row.
  void insert(const Job& r) { EXPECT_EQ(conn().execute(insert_archived_jobs(d(), r)), 1); }

  // Ids come back in the engine's order, which makes this helper fit for the ordered listings.
  std::vector<std::string> ids(const sql::Statement& s) {
    std::vector<std::string> out;
    for (auto& r : conn().load(s, kArchivedJobListRow)) out.push_back(r.id);
    return out;
  }

  // The ids are sorted here because the purge batches have no ORDER BY, so the engine may return
  // them in any order.
  std::vector<std::string> id_column(const sql::Statement& s) {
    auto out = conn().load<std::string>(s);
    std::sort(out.begin(), out.end());
    return out;
  }

  // A status with no rows is absent from the map rather than present with zero, so an empty table
  // yields an empty map.
  std::map<int32_t, int64_t> status_counts(const sql::Statement& s) {
    std::map<int32_t, int64_t> out;
    for (const auto& r : conn().load<StatusCount>(s)) out[r.status] = r.count;
    return out;
  }
};

// Every field is set, including the largest int64 in expires_at, so the round trip checks each
// column's write and read.
TEST_P(ArchivedJobsDbTest, TheMoveOfAJobReadsBackAsTheSameJob) {
  Job job;
  job.id = "0190a000-0000-7000-8000-000000000001";
  job.queue = "emails";
  job.task_name = "send";
  job.payload = Bytes{0, 255, 7};
  job.status = JobStatus::Complete;
  job.priority = -3;
  job.created_at = 1700000000000;
  job.scheduled_at = 1700000000500;
  job.started_at = 1700000001000;
  job.completed_at = 1700000002000;
  job.retry_count = 2;
  job.max_retries = 5;
  job.result = Bytes{};
  job.error = "last";
  job.timeout_ms = 1000;
  job.unique_key = "uk";
  job.progress = 100;
  job.metadata = "{\"a\":1}";
  job.notes = "n";
  job.cancel_requested = true;
  job.expires_at = INT64_MAX;
  job.result_ttl_ms = 60000;
  job.namespace_ = "";
  job.has_deps = true;
  job.debounce_key = "dk";

  insert(job);
  auto back = conn().first(select_archived_jobs_by_id(d(), job.id), kArchivedJobRow);
  ASSERT_TRUE(back.has_value());
  // The archive has no columns for has_deps or debounce_key, so the row read back carries the
  // defaults for both.
  Job expected = job;
  expected.has_deps = false;  // the archive keeps neither
  expected.debounce_key.reset();
  EXPECT_EQ(*back, expected);

  // An id the table already holds is refused by the engine.
  try {
    // A second insert of an existing id must throw a QueueError that is_unique_violation
    // recognises. A silent success fails the test through ADD_FAILURE. Any other exception type
    // escapes the catch and also fails the test.
    conn().execute(insert_archived_jobs(d(), job));
    ADD_FAILURE() << "second insert of the same id succeeded";
  } catch (const QueueError& e) {
    EXPECT_TRUE(sql::is_unique_violation(e)) << e.what();
  }
}

// Each absent optional is stored as NULL and read back as nullopt, which is why the whole Job
// compares equal.
TEST_P(ArchivedJobsDbTest, RowWithEveryOptionalAbsentTakesTheNulls) {
  const Job bare = row("a", 5, std::nullopt);
  insert(bare);
  EXPECT_EQ(conn().one(select_archived_jobs_by_id(d(), "a"), kArchivedJobRow), bare);
  EXPECT_FALSE(conn().first(select_archived_jobs_by_id(d(), "nope"), kArchivedJobRow).has_value());
  // Unknown ids are dropped from the result rather than raising an error.
  const auto among = conn().load(select_archived_jobs_by_ids(d(), {"nope", "a"}), kArchivedJobRow);
  EXPECT_EQ(among, std::vector<Job>{bare});
  // An empty id list returns no rows.
  EXPECT_TRUE(conn().load(select_archived_jobs_by_ids(d(), {}), kArchivedJobRow).empty());
  const auto statuses = conn().load<JobStatusRow>(select_archived_jobs_statuses_by_ids(d(), {"nope", "a"}));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].id, "a");
  EXPECT_EQ(statuses[0].status, 5);
  EXPECT_EQ(statuses[0].namespace_, std::nullopt);
}

// The count covers archived rows among the given ids whose status is anything but 2. Worked: done,
// failed, dead and cancelled carry statuses 2, 3, 4 and 5, so the count is 3.
TEST_P(ArchivedJobsDbTest, DependencyCountCountsEveryArchivedStatusButComplete) {
  insert(row("done", 2, 10));
  insert(row("failed", 3, 10));
  insert(row("dead", 4, 10));
  insert(row("cancelled", 5, 10));
  auto count = [&](std::vector<std::string> ids) {
    return conn().one<int64_t>(count_archived_jobs_among_not_complete(d(), std::move(ids)));
  };
  EXPECT_EQ(count({"done"}), 0);
  EXPECT_EQ(count({"done", "missing"}), 0);  // an id found nowhere does not hold a job back
  EXPECT_EQ(count({"done", "failed", "dead", "cancelled"}), 3);
  EXPECT_EQ(count({}), 0);
}

// The listing orders by completed_at DESC, then id DESC. The row ns (250) falls between c3 (300)
// and c2 (200), and the namespace filter is absent, so it is listed too.
TEST_P(ArchivedJobsDbTest, OffsetPagesAreNewestCompletionFirstWithinTheNamespace) {
  insert(row("c1", 2, 100));
  insert(row("c3", 2, 300));
  insert(row("c2", 2, 200));
  insert(row("open", 5, std::nullopt));
  Job other = row("ns", 2, 250);
  other.namespace_ = "tenant";
  insert(other);

  // NULL completion sorts first on PostgreSQL and last on SQLite.
  const std::vector<std::string> all = pg() ? std::vector<std::string>{"open", "c3", "ns", "c2", "c1"}
                                            : std::vector<std::string>{"c3", "ns", "c2", "c1", "open"};
  // PostgreSQL treats NULL as larger than every value, and SQLite as smaller, so under DESC the
  // row open comes first on one engine and last on the other.
  EXPECT_EQ(ids(select_archived_jobs_listing(d(), std::nullopt, 10, 0)), all);
  // Limit 2 with offset 1 skips the first row. That gives c3 and ns on PostgreSQL, and ns and c2
  // on SQLite.
  EXPECT_EQ(ids(select_archived_jobs_listing(d(), std::nullopt, 2, 1)),
            (std::vector<std::string>{all[1], all[2]}));
  EXPECT_EQ(ids(select_archived_jobs_listing(d(), "tenant", 10, 0)), std::vector<std::string>{"ns"});

  // A listing row leaves out payload and result but still carries completed_at, namespace and
  // status.
  auto rows = conn().load(select_archived_jobs_listing(d(), "tenant", 10, 0), kArchivedJobListRow);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].completed_at, 250);
  EXPECT_EQ(rows[0].namespace_, "tenant");
  EXPECT_EQ(rows[0].status, JobStatus::Complete);
}

TEST_P(ArchivedJobsDbTest, KeysetPagesSplitOneMillisecondByIdAndNeverRepeatTheCursor) {
  // Four rows share completed_at 500, so only the id can order them.
  for (const char* id : {"a", "b", "c", "d"}) insert(row(id, 2, 500));
  insert(row("e", 2, 400));
  insert(row("open", 2, std::nullopt));

  auto page = [&](const std::optional<KeysetCursor>& cursor, int64_t limit) {
    return ids(select_archived_jobs_listing_after(d(), std::nullopt, cursor, limit));
  };
  // With no cursor, PostgreSQL puts the NULL-completion row first, then d. SQLite starts at d, c.
  const auto first = page(std::nullopt, 2);
  EXPECT_EQ(first, pg() ? (std::vector<std::string>{"open", "d"}) : (std::vector<std::string>{"d", "c"}));
  // After (500, "c"): the rest of that millisecond by id descending, then older.
  EXPECT_EQ(page(KeysetCursor{500, "c"}, 10), (std::vector<std::string>{"b", "a", "e"}));
  // A cursor row is never repeated, because the test is a strict < on id. The row open never
  // follows any cursor, since every comparison with its NULL completed_at is unknown.
  EXPECT_EQ(page(KeysetCursor{400, "e"}, 10), std::vector<std::string>{});
  // A namespace with no rows gives an empty page whatever the cursor.
  EXPECT_EQ(ids(select_archived_jobs_listing_after(d(), "none", KeysetCursor{900, "z"}, 10)),
            std::vector<std::string>{});
}

TEST_P(ArchivedJobsDbTest, FilteredListingsApplyEveryFilter) {
  // Here created_at, the fourth argument, matters: filtered listings order by created_at, not by
  // completion.
  Job a = row("a", 2, 10, 100);
  a.error = "connection timeout";
  a.metadata = "{\"tenant\":\"x\"}";
  a.namespace_ = "ns";
  Job b = row("b", 3, 10, 200);
  b.task_name = "other";
  b.error = "boom";
  b.namespace_ = "ns";
  Job c = row("c", 2, 10, 300);
  c.queue = "q2";
  Job e = row("e", 2, 10, 300);
  for (const auto& r : {a, b, c, e}) insert(r);

  using Ids = std::vector<std::string>;
  // Captureless lambdas convert to this plain function pointer, so each case can fill a default
  // JobsListing.
  struct Case {
    const char* name;
    void (*set)(JobsListing&);
    Ids expected;
  };
  // The metadata and error filters are bound as %text%, so they match anywhere in the value. The
  // created range uses >= and <=, which is why 200..200 picks b.
  const std::vector<Case> cases = {
      {"status", [](JobsListing& f) { f.status = JobStatus::Failed; }, {"b"}},
      {"queue", [](JobsListing& f) { f.queue = "q2"; }, {"c"}},
      {"task", [](JobsListing& f) { f.task_name = "other"; }, {"b"}},
      {"metadata anywhere", [](JobsListing& f) { f.metadata_like = "tenant"; }, {"a"}},
      {"error anywhere", [](JobsListing& f) { f.error_like = "timeout"; }, {"a"}},
      {"created range, both ends inclusive",
       [](JobsListing& f) {
         f.created_after = 200;
         f.created_before = 200;
       },
       {"b"}},
      {"status in a namespace",
       [](JobsListing& f) {
         f.status = JobStatus::Complete;
         f.namespace_ = "ns";
       },
       {"a"}},
  };
  // A fresh JobsListing per case keeps one case's filters from leaking into the next.
  for (const auto& k : cases) {
    JobsListing f;
    k.set(f);
    EXPECT_EQ(ids(select_archived_jobs_filtered(d(), f, 10, 0)), k.expected) << k.name;
  }
  // An empty filter adds no WHERE, so all four rows are listed.
  EXPECT_EQ(ids(select_archived_jobs_filtered(d(), JobsListing{}, 10, 0)).size(), 4u);
  JobsListing in_ns;
  in_ns.namespace_ = "ns";
  // In namespace ns the order is b (created 200), then a (100). Limit 1 with offset 1 therefore
  // yields a.
  EXPECT_EQ(ids(select_archived_jobs_filtered(d(), in_ns, 1, 1)), Ids{"a"});  // b (200) comes first

  // Keyset over (created_at, id): c and e share 300 and split by id.
  auto after = [&](JobsListing f) { return ids(select_archived_jobs_filtered_after(d(), f, 10)); };
  // Rows c and e share created_at 300, and id DESC puts e before c.
  EXPECT_EQ(after(JobsListing{}), (Ids{"e", "c", "b", "a"}));
  JobsListing keyset;
  keyset.cursor = KeysetCursor{300, "e"};
  // The cursor (300, e) keeps the rest of that millisecond with a smaller id, c, then every older
  // row.
  EXPECT_EQ(after(keyset), (Ids{"c", "b", "a"}));
  in_ns.cursor = KeysetCursor{200, "b"};
  // The cursor combines with the namespace filter: after (200, b) in ns only a remains.
  EXPECT_EQ(after(in_ns), Ids{"a"});
}

TEST_P(ArchivedJobsDbTest, CountsByStatusAndQueueFollowTheOptionalNamespace) {
  // Counting an empty table gives no groups at all.
  EXPECT_TRUE(status_counts(count_archived_jobs_by_status(d(), std::nullopt, std::nullopt)).empty());

  Job a = row("a", 2, 1);
  Job b = row("b", 2, 1);
  b.namespace_ = "ns";
  Job c = row("c", 4, 1);
  c.queue = "q2";
  c.namespace_ = "ns";
  for (const auto& r : {a, b, c}) insert(r);

  using Counts = std::map<int32_t, int64_t>;
  // With no scope, status 2 counts a and b, and status 4 counts c.
  EXPECT_EQ(status_counts(count_archived_jobs_by_status(d(), std::nullopt, std::nullopt)),
            (Counts{{2, 2}, {4, 1}}));
  // Namespace ns holds b (2) and c (4).
  EXPECT_EQ(status_counts(count_archived_jobs_by_status(d(), std::nullopt, "ns")), (Counts{{2, 1}, {4, 1}}));
  // Queue q holds a and b, both status 2, while c is in queue q2.
  EXPECT_EQ(status_counts(count_archived_jobs_by_status(d(), "q", std::nullopt)), (Counts{{2, 2}}));
  // Only b is both in queue q and in namespace ns.
  EXPECT_EQ(status_counts(count_archived_jobs_by_status(d(), "q", "ns")), (Counts{{2, 1}}));

  // Rows are keyed by (queue, status), so each pair appears at most once in the map.
  auto by_queue = [&](const std::optional<std::string>& ns) {
    std::map<std::pair<std::string, int32_t>, int64_t> out;
    for (const auto& r : conn().load<QueueStatusCount>(count_archived_jobs_by_queue_status(d(), ns))) {
      out[{r.queue, r.status}] = r.count;
    }
    return out;
  };
  using QCounts = std::map<std::pair<std::string, int32_t>, int64_t>;
  EXPECT_EQ(by_queue(std::nullopt), (QCounts{{{"q", 2}, 2}, {{"q2", 4}, 1}}));
  EXPECT_EQ(by_queue("ns"), (QCounts{{{"q", 2}, 1}, {{"q2", 4}, 1}}));
}

TEST_P(ArchivedJobsDbTest, PurgeRulesSelectOnlyTheirRows) {
  // old_complete and old_failed have no TTL of their own, so only the table window applies to
  // them.
  Job old_complete = row("old_complete", 2, 100);
  Job old_failed = row("old_failed", 3, 100);
  Job new_complete = row("new_complete", 2, 1000);
  Job open = row("open", 2, std::nullopt);
  Job own_old = row("own_old", 2, 100);  // own TTL: gone at 100 + 50
  own_old.result_ttl_ms = 50;
  Job own_edge = row("own_edge", 2, 100);  // 100 + 100 = the bound: stays
  own_edge.result_ttl_ms = 100;
  Job own_open = row("own_open", 2, std::nullopt);
  own_open.result_ttl_ms = 1;
  // A TTL so large that completed_at + ttl leaves int8: kept, and no error.
  Job own_forever = row("own_forever", 2, 1700000000000);
  // This ttl leaves own_forever out of every rule below. Its completed_at is above each cut-off,
  // and its ttl is never below now minus completed_at.
  own_forever.result_ttl_ms = INT64_MAX;
  for (const auto& r :
       {old_complete, old_failed, new_complete, open, own_old, own_edge, own_open, own_forever}) {
    insert(r);
  }
  using Ids = std::vector<std::string>;

  // Complete rows finished before the cut-off; own-TTL rows included.
  EXPECT_EQ(id_column(select_archived_jobs_complete_ids_before(d(), 500, 500)),
            (Ids{"old_complete", "own_edge", "own_old"}));
  // With batch limit 1, only the size is checked: with no ORDER BY, which of the three rows comes
  // back is unspecified.
  EXPECT_EQ(id_column(select_archived_jobs_complete_ids_before(d(), 500, 1)).size(), 1u);

  // The table window never takes a row with its own TTL.
  EXPECT_EQ(id_column(select_archived_jobs_window_expired_ids(d(), 500, 500)),
            (Ids{"old_complete", "old_failed"}));
  // The window rule has no status condition, so the failed row expires alongside the complete one.
  EXPECT_EQ(conn().one<int64_t>(count_archived_jobs_window_expired(d(), 500)), 2);

  // The own-TTL rule is strict: completed_at + ttl < now.
  EXPECT_EQ(id_column(select_archived_jobs_own_ttl_expired_ids(d(), 200, 500)), Ids{"own_old"});
  // At now 200, own_edge gives 100 < 200 - 100, which is false, so only own_old counts. At 201 it
  // gives 100 < 101, so own_edge joins.
  EXPECT_EQ(conn().one<int64_t>(count_archived_jobs_own_ttl_expired(d(), 200)), 1);
  EXPECT_EQ(conn().one<int64_t>(count_archived_jobs_own_ttl_expired(d(), 201)), 2);
  // The rule is written as ttl < now - completed_at, so the engine never forms completed_at + ttl.
  // Even with now at INT64_MAX the subtraction stays in range here, and own_forever's check,
  // INT64_MAX < INT64_MAX - 1700000000000, is simply false.
  EXPECT_EQ(id_column(select_archived_jobs_own_ttl_expired_ids(d(), INT64_MAX, 500)),
            (Ids{"own_edge", "own_old"}));
}

// Every test runs once on a migrated SQLite store and once on a PostgreSQL store, and
// dialect_param_name names each instance.
INSTANTIATE_TEST_SUITE_P(Dialects, ArchivedJobsDbTest,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
