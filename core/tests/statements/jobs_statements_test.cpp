// Golden texts and bind types of the statements over `jobs`, in both
// dialects. The SQLite text is derived from the PostgreSQL one (backticks for
// double quotes, "?" for "$n") wherever the two differ only by that; cases
// with lists, row locks or absent insert values spell out both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/statements/jobs_statements.h"
#include "support/sql_spelling.h"

namespace tarvel::statements {
namespace {

using sql::SqlType;
using T = SqlType;
using ::tarvel::testing::sqlite_spelling;

// Reduces a statement to the ordered SQL types of its binds, so the golden checks cover the
// position and kind of each value but not the value itself. Individual values are checked
// separately through as_int32, as_int64, as_text and as_bool.
std::vector<SqlType> types(const Statement& s) {
  std::vector<SqlType> out;
  for (const auto& b : s.binds) out.push_back(b.type());
  return out;
}

// Both the exact text and the ordered bind-type list must match. The statement text is streamed
// into the second failure message, so a type mismatch shows which statement it came from.
void expect(const Statement& s, const std::string& text, const std::vector<SqlType>& bind_types) {
  EXPECT_EQ(s.text, text);
  EXPECT_EQ(types(s), bind_types) << s.text;
}

// Checks one statement in both dialects when they differ only by quoting.
template <class Build>
void both(Build build, const std::string& pg, const std::vector<SqlType>& bind_types) {
  // Builds the statement once for each dialect. Both builds must produce the same bind types,
  // because only quoting and placeholder style may differ between them.
  expect(build(Dialect::Postgres), pg, bind_types);
  // The SQLite golden is derived from the PostgreSQL one, so this helper only fits statements that
  // have no row lock, no expanded IN list and no INDEXED BY. Those cases call expect directly with
  // hand-spelled SQLite text.
  expect(build(Dialect::Sqlite), sqlite_spelling(pg), bind_types);
}

// Joins the names as "jobs"."name" entries separated by ", ". For example, {"id", "queue"} gives
// "jobs"."id", "jobs"."queue". The count n must not exceed the array's length.
std::string qualified(const char* const* names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += std::string("\"jobs\".\"") + names[i] + "\"";
  }
  return out;
}

// Whole-row select list, with 25 columns in a fixed order. The text comparisons are exact, so
// reordering this array changes every golden that uses ROW.
const char* const kRowNames[] = {
    "id",          "queue",         "task_name",    "payload",    "status",
    "priority",    "created_at",    "scheduled_at", "started_at", "completed_at",
    "retry_count", "max_retries",   "result",       "error",      "timeout_ms",
    "unique_key",  "progress",      "metadata",     "notes",      "cancel_requested",
    "expires_at",  "result_ttl_ms", "namespace",    "has_deps",   "debounce_key"};
// Listing select list: the whole row without payload and result, leaving 23 columns in the same
// relative order.
const char* const kListNames[] = {
    "id",           "queue",         "task_name",    "status",      "priority",    "created_at",
    "scheduled_at", "started_at",    "completed_at", "retry_count", "max_retries", "error",
    "timeout_ms",   "unique_key",    "progress",     "metadata",    "notes",       "cancel_requested",
    "expires_at",   "result_ttl_ms", "namespace",    "has_deps",    "debounce_key"};
// ROW and LIST are built once at static initialisation. The counts passed here must match the
// array lengths above, which the first test pins through kJobsRow and kJobsListRow.
const std::string ROW = qualified(kRowNames, 25);
const std::string LIST = qualified(kListNames, 23);

// The whole row carries neither topic nor subscription_name, even though inserts write them and
// the backlog queries read them. The listing row leaves out the two bulky columns, payload and
// result.
TEST(JobsSelectLists, WholeRowAndListingRowColumns) {
  EXPECT_EQ(kJobsRow.size(), 25u);
  EXPECT_EQ(kJobsListRow.size(), 23u);
  for (const auto& c : kJobsRow) {
    EXPECT_NE(c.name, "topic");
    EXPECT_NE(c.name, "subscription_name");
  }
  for (const auto& c : kJobsListRow) {
    EXPECT_NE(c.name, "payload");
    EXPECT_NE(c.name, "result");
  }
}

// The FIFO and LIFO orders differ only in the direction of scheduled_at and id; priority is DESC
// in both. A namespace adds an "= $4" bind and pushes LIMIT to $5. No namespace is spelled IS NULL
// with no bind, so LIMIT becomes $4.
TEST(JobsStatements, DequeueScansInBothOrdersAndNamespaceRules) {
  const std::string fifo =
      " ORDER BY \"jobs\".\"priority\" DESC, \"jobs\".\"scheduled_at\" ASC, \"jobs\".\"id\" ASC";
  const std::string lifo =
      " ORDER BY \"jobs\".\"priority\" DESC, \"jobs\".\"scheduled_at\" DESC, \"jobs\".\"id\" DESC";
  const std::string in_ns = "SELECT " + LIST + " FROM \"jobs\"" +
                            " WHERE ((((\"jobs\".\"queue\" = $1) AND (\"jobs\".\"status\" = $2)) AND "
                            "(\"jobs\".\"scheduled_at\" <= $3)) AND (\"jobs\".\"namespace\" = $4))";
  const std::string no_ns = "SELECT " + LIST + " FROM \"jobs\"" +
                            " WHERE ((((\"jobs\".\"queue\" = $1) AND (\"jobs\".\"status\" = $2)) AND "
                            "(\"jobs\".\"scheduled_at\" <= $3)) AND (\"jobs\".\"namespace\" IS NULL))";

  // Arguments are queue "q", 7 (bound as Int64 for the scheduled_at cutoff), namespace "n", false
  // (the expected text uses the FIFO order) and limit 100.
  const auto a = select_jobs_dequeue(Dialect::Postgres, "q", 7, std::string("n"), false, 100);
  expect(a, in_ns + fifo + " LIMIT $5 FOR UPDATE SKIP LOCKED",
         {T::Text, T::Int32, T::Int64, T::Text, T::Int64});
  // The status bind is not an argument; it is always 0 here. The limit 100 lands in the last bind.
  EXPECT_EQ(a.binds[1].as_int32(), 0);
  EXPECT_EQ(a.binds[4].as_int64(), 100);
  // A nullopt namespace together with true yields the IS NULL form in LIFO order, with four binds
  // instead of five.
  expect(select_jobs_dequeue(Dialect::Postgres, "q", 7, std::nullopt, true, 12),
         no_ns + lifo + " LIMIT $4 FOR UPDATE SKIP LOCKED", {T::Text, T::Int32, T::Int64, T::Int64});
  // SQLite carries no row lock.
  expect(select_jobs_dequeue(Dialect::Sqlite, "q", 7, std::string("n"), true, 4),
         sqlite_spelling(in_ns + lifo + " LIMIT $5"), {T::Text, T::Int32, T::Int64, T::Text, T::Int64});
  // Here sqlite_spelling rewrites the whole text, $4 included, into "?" placeholders and
  // backticks. No row-lock suffix is expected.
  expect(select_jobs_dequeue(Dialect::Sqlite, "q", 7, std::nullopt, false, 4),
         sqlite_spelling(no_ns + fifo + " LIMIT $4"), {T::Text, T::Int32, T::Int64, T::Int64});
}

// The status is the literal 0 inside the text rather than a bind, but the limit is still bound.
// PostgreSQL appends FOR UPDATE, while SQLite instead names the debounce index right after the
// table.
TEST(JobsStatements, DebounceSlotLocksOnPostgresOnlyAndNamesItsIndexOnSqlite) {
  const std::string where = " WHERE (((\"jobs\".\"debounce_key\" = $1) AND (\"jobs\".\"status\" = 0)) AND ";
  const std::string order = " ORDER BY \"jobs\".\"created_at\" ASC, \"jobs\".\"id\" ASC";
  const std::string in_ns = where + "(\"jobs\".\"namespace\" = $2))" + order + " LIMIT $3";
  const std::string no_ns = where + "(\"jobs\".\"namespace\" IS NULL))" + order + " LIMIT $2";
  const std::string pg_head = "SELECT " + LIST + " FROM \"jobs\"";
  // INDEXED BY is appended after sqlite_spelling, because deriving it from the PostgreSQL head
  // would never produce it.
  const std::string lite_head = sqlite_spelling(pg_head) + " INDEXED BY `idx_jobs_debounce_key`";
  const auto a = select_jobs_debounce_slot(Dialect::Postgres, "k", std::string("n"));
  expect(a, pg_head + in_ns + " FOR UPDATE", {T::Text, T::Text, T::Int64});
  // The builder binds a limit of 8 without the caller passing one.
  EXPECT_EQ(a.binds[2].as_int64(), 8);
  expect(select_jobs_debounce_slot(Dialect::Postgres, "k", std::nullopt), pg_head + no_ns + " FOR UPDATE",
         {T::Text, T::Int64});
  expect(select_jobs_debounce_slot(Dialect::Sqlite, "k", std::string("n")),
         lite_head + sqlite_spelling(in_ns), {T::Text, T::Text, T::Int64});
  expect(select_jobs_debounce_slot(Dialect::Sqlite, "k", std::nullopt), lite_head + sqlite_spelling(no_ns),
         {T::Text, T::Int64});
}

// Even a lookup by primary key binds its LIMIT as an Int64, so the single-id lookup has two binds
// rather than one.
TEST(JobsStatements, WholeRowLookups) {
  both([](Dialect d) { return select_jobs_row_by_id(d, "j"); },
       "SELECT " + ROW + " FROM \"jobs\" WHERE (\"jobs\".\"id\" = $1) LIMIT $2", {T::Text, T::Int64});
  both([](Dialect d) { return select_jobs_row_by_id_status(d, "j", JobStatus::Pending); },
       "SELECT " + ROW +
           " FROM \"jobs\" WHERE ((\"jobs\".\"id\" = $1) AND (\"jobs\".\"status\" = $2)) LIMIT $3",
       {T::Text, T::Int32, T::Int64});
  // For select_jobs_expired_pending(d, 5, 500), the status comes first as $1, 5 is the expires_at
  // cutoff in $2, and 500 is the limit in $3.
  both([](Dialect d) { return select_jobs_expired_pending(d, 5, 500); },
       "SELECT " + ROW +
           " FROM \"jobs\" WHERE (((\"jobs\".\"status\" = $1) AND (\"jobs\".\"expires_at\" IS NOT NULL)) "
           "AND (\"jobs\".\"expires_at\" < $2)) LIMIT $3",
       {T::Int32, T::Int64, T::Int64});
  both([](Dialect d) { return select_jobs_pending_by_queue(d, "q", 500); },
       "SELECT " + ROW +
           " FROM \"jobs\" WHERE ((\"jobs\".\"status\" = $1) AND (\"jobs\".\"queue\" = $2)) LIMIT $3",
       {T::Int32, T::Text, T::Int64});
  both([](Dialect d) { return select_jobs_pending_by_task(d, "t", 500); },
       "SELECT " + ROW +
           " FROM \"jobs\" WHERE ((\"jobs\".\"status\" = $1) AND (\"jobs\".\"task_name\" = $2)) LIMIT $3",
       {T::Int32, T::Text, T::Int64});
}

// This builder takes no dialect and yields SQLite text only. Its WHERE puts the two expires_at
// tests before the status test, the reverse of select_jobs_expired_pending, and it selects only
// the id.
TEST(JobsStatements, ExpiryProbeSeeksTheExpiryIndexOnSqlite) {
  const auto probe = select_jobs_expired_pending_probe(5);
  EXPECT_EQ(probe.text,
            "SELECT `jobs`.`id` FROM `jobs` INDEXED BY `idx_jobs_expires_at` WHERE (((`jobs`.`expires_at` "
            "IS NOT NULL) AND (`jobs`.`expires_at` < ?)) AND (`jobs`.`status` = ?)) LIMIT ?");
  ASSERT_EQ(probe.binds.size(), 3u);
  // Binds in order: cutoff 5, status 0, and limit 1, so at most one id comes back.
  EXPECT_EQ(probe.binds[0].as_int64(), 5);
  EXPECT_EQ(probe.binds[1].as_int32(), 0);
  EXPECT_EQ(probe.binds[2].as_int64(), 1);
}

// Namespace matching combines an IS NULL test, compared against a boolean, with
// COALESCE(namespace, '') = $2. Bind types stay Text, Text, Int64 in all four variants.
TEST(JobsStatements, LiveUniqueKeyLookupSpellsTheUniqueIndexKey) {
  const std::string head = "SELECT " + ROW +
                           " FROM \"jobs\" WHERE (((\"jobs\".\"unique_key\" = $1) AND "
                           "(\"jobs\".\"status\" IN (0, 1))) AND (((\"jobs\".\"namespace\" IS NULL)";
  const std::string tail = ") AND (COALESCE(\"jobs\".\"namespace\", '') = $2))) LIMIT $3";
  const std::vector<SqlType> binds{T::Text, T::Text, T::Int64};
  const auto named = select_jobs_live_by_unique_key(Dialect::Postgres, "k", std::string("n"));
  // With namespace "n", the rows that match have a non-null namespace equal to "n".
  expect(named, head + " IS FALSE" + tail, binds);
  EXPECT_EQ(named.binds[1].as_text(), "n");
  const auto unnamed = select_jobs_live_by_unique_key(Dialect::Postgres, "k", std::nullopt);
  // With nullopt, $2 is bound to "", and the IS TRUE arm then restricts the COALESCE match to NULL
  // namespaces only.
  expect(unnamed, head + " IS TRUE" + tail, binds);
  EXPECT_EQ(unnamed.binds[1].as_text(), "");
  // SQLite spells the two boolean comparisons as "= 0" and "= 1" instead of IS FALSE and IS TRUE.
  expect(select_jobs_live_by_unique_key(Dialect::Sqlite, "k", std::string("n")),
         sqlite_spelling(head + " = 0" + tail), binds);
  const auto lt = select_jobs_live_by_unique_key(Dialect::Sqlite, "k", std::nullopt);
  expect(lt, sqlite_spelling(head + " = 1" + tail), binds);
  // No list is bound, so SQLite keeps the prepared statement as well.
  EXPECT_TRUE(lt.cacheable);
  // Both dialects report cacheable, because neither variant expands a list.
  EXPECT_TRUE(named.cacheable);
}

// PostgreSQL binds the whole id list as one TextArray through = ANY($1). SQLite expands it into IN
// (?, ?, ...) with one Text per id, so its bind count grows with the list length.
TEST(JobsStatements, IdListSelectsAndTheUnfinishedDependencyCount) {
  const std::string cond = "((\"jobs\".\"id\" = ANY($1)) AND (\"jobs\".\"status\" = $2))";
  expect(select_jobs_rows_by_ids_status(Dialect::Postgres, {"a", "b"}, JobStatus::Pending, std::string("n")),
         "SELECT " + ROW + " FROM \"jobs\" WHERE (" + cond + " AND (\"jobs\".\"namespace\" = $3))",
         {T::TextArray, T::Int32, T::Text});
  // A nullopt namespace adds no condition at all in these id-list selects, unlike the IS NULL form
  // used by dequeue.
  expect(select_jobs_list_rows_by_ids_status(Dialect::Sqlite, {"a", "b"}, JobStatus::Running, std::nullopt),
         sqlite_spelling("SELECT " + LIST + " FROM \"jobs\"") +
             " WHERE ((`jobs`.`id` IN (?, ?)) AND (`jobs`.`status` = ?))",
         {T::Text, T::Text, T::Int32});

  expect(count_jobs_unfinished_among(Dialect::Postgres, {"a"}),
         "SELECT COUNT(*) FROM \"jobs\" WHERE ((\"jobs\".\"id\" = ANY($1)) AND (\"jobs\".\"status\" != $2))",
         {T::TextArray, T::Int32});
  expect(count_jobs_unfinished_among(Dialect::Sqlite, {"a", "b", "c"}),
         "SELECT COUNT(*) FROM `jobs` WHERE ((`jobs`.`id` IN (?, ?, ?)) AND (`jobs`.`status` != ?))",
         {T::Text, T::Text, T::Text, T::Int32});
  // An empty list on SQLite becomes (1=0), so the statement still parses and matches nothing. The
  // status bind stays, with the value 2.
  const auto empty = count_jobs_unfinished_among(Dialect::Sqlite, {});
  expect(empty, "SELECT COUNT(*) FROM `jobs` WHERE ((1=0) AND (`jobs`.`status` != ?))", {T::Int32});
  EXPECT_EQ(empty.binds[0].as_int32(), 2);

  expect(select_jobs_cancel_requested_among(Dialect::Postgres, {"a", "b"}),
         "SELECT \"jobs\".\"id\" FROM \"jobs\" WHERE ((\"jobs\".\"id\" = ANY($1)) AND "
         "(\"jobs\".\"cancel_requested\" != $2))",
         {T::TextArray, T::Int32});
  // cancel_requested is compared with != against a bound Int32 0, rather than tested as a boolean.
  const auto flags = select_jobs_cancel_requested_among(Dialect::Sqlite, {"a", "b"});
  expect(flags,
         "SELECT `jobs`.`id` FROM `jobs` WHERE ((`jobs`.`id` IN (?, ?)) AND (`jobs`.`cancel_requested` != ?))",
         {T::Text, T::Text, T::Int32});
  EXPECT_EQ(flags.binds[2].as_int32(), 0);

  expect(select_jobs_rows_by_ids(Dialect::Postgres, {"a", "b"}),
         "SELECT " + ROW + " FROM \"jobs\" WHERE (\"jobs\".\"id\" = ANY($1))", {T::TextArray});
  // With no ids, SQLite's whole-row select has no binds at all.
  expect(select_jobs_rows_by_ids(Dialect::Sqlite, {}),
         sqlite_spelling("SELECT " + ROW + " FROM \"jobs\"") + " WHERE (1=0)", {});
  expect(select_jobs_statuses_by_ids(Dialect::Postgres, {"a", "b"}),
         "SELECT \"jobs\".\"id\", \"jobs\".\"status\", \"jobs\".\"namespace\" FROM \"jobs\" WHERE "
         "(\"jobs\".\"id\" = ANY($1))",
         {T::TextArray});
  expect(select_jobs_statuses_by_ids(Dialect::Sqlite, {"a", "b"}),
         "SELECT `jobs`.`id`, `jobs`.`status`, `jobs`.`namespace` FROM `jobs` WHERE (`jobs`.`id` IN (?, ?))",
         {T::Text, T::Text});
}

// PostgreSQL keeps all ids in one chunk, since a single array bind holds them. SQLite splits 1201
// ids into chunks of 500, 500 and 201, which keeps each IN list's placeholder count bounded.
TEST(JobsStatements, IdListChunksKeepSqliteUnderItsBindLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1201; ++i) ids.push_back(std::to_string(i));
  const auto pg = id_list_chunks(Dialect::Postgres, ids);
  ASSERT_EQ(pg.size(), 1u);
  EXPECT_EQ(pg[0].size(), 1201u);
  const auto lt = id_list_chunks(Dialect::Sqlite, ids);
  ASSERT_EQ(lt.size(), 3u);
  EXPECT_EQ(lt[0].size(), 500u);
  EXPECT_EQ(lt[2].size(), 201u);
  // The last chunk ends with "1200", so chunking preserves the input order.
  EXPECT_EQ(lt[2].back(), "1200");
  // An empty list still yields one (empty) chunk, so its statement runs.
  EXPECT_EQ(id_list_chunks(Dialect::Sqlite, {}).size(), 1u);
}

// These reads fetch only the columns named, and each includes namespace alongside the value asked
// for.
TEST(JobsStatements, SingleColumnReads) {
  both([](Dialect d) { return select_jobs_cancel_flag(d, "j"); },
       "SELECT \"jobs\".\"cancel_requested\", \"jobs\".\"namespace\" FROM \"jobs\" WHERE "
       "(\"jobs\".\"id\" = $1) LIMIT $2",
       {T::Text, T::Int64});
  const std::string attempt =
      "SELECT \"jobs\".\"status\", \"jobs\".\"retry_count\", \"jobs\".\"namespace\" FROM \"jobs\" WHERE "
      "(\"jobs\".\"id\" = $1) LIMIT $2";
  both([](Dialect d) { return select_jobs_attempt(d, "j"); }, attempt, {T::Text, T::Int64});
  // The locking flag adds FOR UPDATE on PostgreSQL only; the SQLite text is the same as the
  // unlocked one.
  expect(select_jobs_attempt(Dialect::Postgres, "j", true), attempt + " FOR UPDATE", {T::Text, T::Int64});
  expect(select_jobs_attempt(Dialect::Sqlite, "j", true), sqlite_spelling(attempt), {T::Text, T::Int64});
}

TEST(JobsStatements, CountsAndStatistics) {
  both([](Dialect d) { return count_jobs_by_queue_status(d, "q", JobStatus::Pending); },
       "SELECT COUNT(*) FROM \"jobs\" WHERE ((\"jobs\".\"queue\" = $1) AND (\"jobs\".\"status\" = $2))",
       {T::Text, T::Int32});
  both([](Dialect d) { return count_jobs_by_task_status(d, "t", JobStatus::Running); },
       "SELECT COUNT(*) FROM \"jobs\" WHERE ((\"jobs\".\"task_name\" = $1) AND (\"jobs\".\"status\" = $2))",
       {T::Text, T::Int32});

  const std::string by_status = "SELECT \"jobs\".\"status\", count(\"jobs\".\"id\") FROM \"jobs\"";
  const std::string group = " GROUP BY \"jobs\".\"status\"";
  // count_jobs_by_status adds conditions only for the filters present. Queue comes before
  // namespace, and placeholders are numbered from $1 in written order. With no filter, the
  // statement has no WHERE and no binds.
  both([](Dialect d) { return count_jobs_by_status(d, std::nullopt, std::nullopt); }, by_status + group, {});
  both([](Dialect d) { return count_jobs_by_status(d, std::nullopt, std::string("n")); },
       by_status + " WHERE (\"jobs\".\"namespace\" = $1)" + group, {T::Text});
  both([](Dialect d) { return count_jobs_by_status(d, std::string("q"), std::nullopt); },
       by_status + " WHERE (\"jobs\".\"queue\" = $1)" + group, {T::Text});
  both([](Dialect d) { return count_jobs_by_status(d, std::string("q"), std::string("n")); },
       by_status + " WHERE ((\"jobs\".\"queue\" = $1) AND (\"jobs\".\"namespace\" = $2))" + group,
       {T::Text, T::Text});

  const std::string qs =
      "SELECT \"jobs\".\"queue\", \"jobs\".\"status\", count(\"jobs\".\"id\") FROM \"jobs\"";
  const std::string qs_group = " GROUP BY \"jobs\".\"queue\", \"jobs\".\"status\"";
  // The queue-and-status count takes only an optional namespace, which becomes "= $1" when
  // present.
  both([](Dialect d) { return count_jobs_by_queue_and_status(d, std::nullopt); }, qs + qs_group, {});
  both([](Dialect d) { return count_jobs_by_queue_and_status(d, std::string("n")); },
       qs + " WHERE (\"jobs\".\"namespace\" = $1)" + qs_group, {T::Text});
}

TEST(JobsStatements, SubscriptionBacklog) {
  // The oldest-backlog query binds a single status and groups by topic and subscription_name. Only
  // rows with a subscription_name are counted.
  both([](Dialect d) { return select_jobs_backlog_oldest(d); },
       "SELECT \"jobs\".\"topic\", \"jobs\".\"subscription_name\", min(\"jobs\".\"created_at\") FROM "
       "\"jobs\" WHERE ((\"jobs\".\"subscription_name\" IS NOT NULL) AND (\"jobs\".\"status\" = $1)) "
       "GROUP BY \"jobs\".\"topic\", \"jobs\".\"subscription_name\"",
       {T::Int32});
  const std::string head =
      "SELECT \"jobs\".\"topic\", \"jobs\".\"subscription_name\", \"jobs\".\"status\", "
      "count(\"jobs\".\"id\") FROM \"jobs\" WHERE ((\"jobs\".\"subscription_name\" IS NOT NULL) AND ";
  const std::string tail =
      " GROUP BY \"jobs\".\"topic\", \"jobs\".\"subscription_name\", \"jobs\".\"status\"";
  // The status counts take a fixed set of two statuses. PostgreSQL binds them as one Int32Array;
  // SQLite expands them into two Int32 placeholders.
  expect(select_jobs_backlog_status_counts(Dialect::Postgres),
         head + "(\"jobs\".\"status\" = ANY($1)))" + tail, {T::Int32Array});
  // sqlite_spelling is applied to the head and tail separately, because the middle IN clause is
  // already hand-spelled.
  expect(select_jobs_backlog_status_counts(Dialect::Sqlite),
         sqlite_spelling(head) + "(`jobs`.`status` IN (?, ?)))" + sqlite_spelling(tail),
         {T::Int32, T::Int32});
}

// A running job counts as timed out when its timeout_ms is positive-side of $2 and smaller than $3
// minus started_at. Rows with no started_at are excluded first.
TEST(JobsStatements, TimedOutScan) {
  const std::string cond =
      "(((\"jobs\".\"status\" = $1) AND (\"jobs\".\"started_at\" IS NOT NULL)) AND "
      "(\"jobs\".\"timeout_ms\" > $2)) AND (\"jobs\".\"timeout_ms\" < ($3 - \"jobs\".\"started_at\"))";
  both([](Dialect d) { return select_jobs_timed_out(d, 9, std::nullopt); },
       "SELECT " + LIST + " FROM \"jobs\" WHERE (" + cond + ")", {T::Int32, T::Int64, T::Int64});
  // A namespace wraps the existing condition in another pair of parentheses and adds $4. A nullopt
  // namespace adds nothing at all, not an IS NULL test.
  both([](Dialect d) { return select_jobs_timed_out(d, 9, std::string("n")); },
       "SELECT " + LIST + " FROM \"jobs\" WHERE ((" + cond + ") AND (\"jobs\".\"namespace\" = $4))",
       {T::Int32, T::Int64, T::Int64, T::Text});
}

// The same namespace rule as the timed-out scan applies; the namespace here lands in $3 after the
// status and time binds.
TEST(JobsStatements, RunningStartedBefore) {
  const std::string cond =
      "((\"jobs\".\"status\" = $1) AND (\"jobs\".\"started_at\" IS NOT NULL)) AND "
      "(\"jobs\".\"started_at\" < $2)";
  both([](Dialect d) { return select_jobs_running_started_before(d, 9, std::nullopt); },
       "SELECT " + LIST + " FROM \"jobs\" WHERE (" + cond + ")", {T::Int32, T::Int64});
  both([](Dialect d) { return select_jobs_running_started_before(d, 9, std::string("n")); },
       "SELECT " + LIST + " FROM \"jobs\" WHERE ((" + cond + ") AND (\"jobs\".\"namespace\" = $3))",
       {T::Int32, T::Int64, T::Text});
}

// With no filters, LIMIT and OFFSET are $1 and $2, bound with 10 and 20 in that order.
TEST(JobsStatements, ListingsApplyFiltersInTheirFixedOrder) {
  // No filter: no WHERE at all.
  both([](Dialect d) { return select_jobs_listing(d, {}, 10, 20); },
       "SELECT " + LIST +
           " FROM \"jobs\" ORDER BY \"jobs\".\"created_at\" DESC, \"jobs\".\"id\" DESC LIMIT $1 OFFSET $2",
       {T::Int64, T::Int64});

  // The filters are assigned in reverse of the written order, which shows that the builder fixes
  // the order: status, queue, task_name, metadata, error, created_after (>=), created_before (<=),
  // then namespace.
  JobsListing all;
  all.namespace_ = "n";  // set first; still written last but one
  all.created_before = 9;
  all.created_after = 1;
  all.error_like = "e";
  all.metadata_like = "m";
  all.task_name = "t";
  all.queue = "q";
  all.status = JobStatus::Dead;
  const std::string where =
      " WHERE ((((((((\"jobs\".\"status\" = $1) AND (\"jobs\".\"queue\" = $2)) AND "
      "(\"jobs\".\"task_name\" = $3)) AND (\"jobs\".\"metadata\" LIKE $4)) AND "
      "(\"jobs\".\"error\" LIKE $5)) AND (\"jobs\".\"created_at\" >= $6)) AND "
      "(\"jobs\".\"created_at\" <= $7)) AND (\"jobs\".\"namespace\" = $8))";
  // With eight filter binds, the page size 10 and offset 0 become $9 and $10.
  const auto s = select_jobs_listing(Dialect::Postgres, all, 10, 0);
  expect(s,
         "SELECT " + LIST + " FROM \"jobs\"" + where +
             " ORDER BY \"jobs\".\"created_at\" DESC, \"jobs\".\"id\" DESC LIMIT $9 OFFSET $10",
         {T::Int32, T::Text, T::Text, T::Text, T::Text, T::Int64, T::Int64, T::Text, T::Int64, T::Int64});
  // LIKE patterns are wrapped in % on both sides, so "m" becomes "%m%" and "e" becomes "%e%".
  EXPECT_EQ(s.binds[3].as_text(), "%m%");
  EXPECT_EQ(s.binds[4].as_text(), "%e%");

  JobsListing keyed;
  keyed.queue = "q";
  keyed.cursor = KeysetCursor{5, "id5"};
  // The keyset page for cursor {5, "id5"} matches created_at < 5, or created_at = 5 with id <
  // "id5". This mirrors the DESC, DESC order, binds created_at twice, and has no OFFSET.
  const auto k = select_jobs_listing_after(Dialect::Sqlite, keyed, 3);
  expect(k,
         sqlite_spelling("SELECT " + LIST + " FROM \"jobs\"") +
             " WHERE ((`jobs`.`queue` = ?) AND ((`jobs`.`created_at` < ?) OR ((`jobs`.`created_at` = ?) "
             "AND (`jobs`.`id` < ?)))) ORDER BY `jobs`.`created_at` DESC, `jobs`.`id` DESC LIMIT ?",
         {T::Text, T::Int64, T::Int64, T::Text, T::Int64});
  // With only a cursor, the WHERE is just the keyset disjunction, and the limit 3 becomes $4.
  JobsListing only_cursor;
  only_cursor.cursor = KeysetCursor{5, "id5"};
  expect(select_jobs_listing_after(Dialect::Postgres, only_cursor, 3),
         "SELECT " + LIST +
             " FROM \"jobs\" WHERE ((\"jobs\".\"created_at\" < $1) OR ((\"jobs\".\"created_at\" = $2) AND "
             "(\"jobs\".\"id\" < $3))) ORDER BY \"jobs\".\"created_at\" DESC, \"jobs\".\"id\" DESC LIMIT $4",
         {T::Int64, T::Int64, T::Text, T::Int64});
}

TEST(JobsStatements, Updates) {
  // The claim binds the new status and started_at 5, then guards on id and an expected current
  // status. The update therefore only succeeds while the row is still in the expected state.
  both([](Dialect d) { return update_jobs_claim(d, "j", 5); },
       "UPDATE \"jobs\" SET \"status\" = $1, \"started_at\" = $2 WHERE ((\"jobs\".\"id\" = $3) AND "
       "(\"jobs\".\"status\" = $4))",
       {T::Int32, T::Int64, T::Text, T::Int32});
  both([](Dialect d) { return update_jobs_due(d, "j", 5); },
       "UPDATE \"jobs\" SET \"scheduled_at\" = $1 WHERE (\"jobs\".\"id\" = $2)", {T::Int64, T::Text});
  // Bytes{1} goes in as a Bytes bind between the timestamp and the id.
  both([](Dialect d) { return update_jobs_due_payload(d, "j", 5, Bytes{1}); },
       "UPDATE \"jobs\" SET \"scheduled_at\" = $1, \"payload\" = $2 WHERE (\"jobs\".\"id\" = $3)",
       {T::Int64, T::Bytes, T::Text});
  const std::string retry =
      "UPDATE \"jobs\" SET \"status\" = $1, \"scheduled_at\" = $2, \"retry_count\" = "
      "(\"jobs\".\"retry_count\" + $3), \"started_at\" = $4, \"completed_at\" = $5, \"error\" = $6 WHERE ";
  // A retry increments retry_count by a bound $3 rather than a literal. It also rebinds
  // started_at, completed_at and error, and with no namespace it filters on id alone.
  both([](Dialect d) { return update_jobs_retry(d, "j", 5, std::nullopt); }, retry + "(\"jobs\".\"id\" = $7)",
       {T::Int32, T::Int64, T::Int32, T::Int64, T::Int64, T::Text, T::Text});
  const auto r = update_jobs_retry(Dialect::Postgres, "j", 5, std::string("n"));
  expect(r, retry + "((\"jobs\".\"id\" = $7) AND (\"jobs\".\"namespace\" = $8))",
         {T::Int32, T::Int64, T::Int32, T::Int64, T::Int64, T::Text, T::Text, T::Text});
  // The increment is 1. started_at, completed_at and error are bound as typed NULLs, so they still
  // count as Int64, Int64 and Text.
  EXPECT_EQ(r.binds[2].as_int32(), 1);
  EXPECT_TRUE(r.binds[3].is_null() && r.binds[4].is_null() && r.binds[5].is_null());
  both([](Dialect d) { return update_jobs_reschedule(d, "j", 5, std::string("n")); },
       "UPDATE \"jobs\" SET \"status\" = $1, \"scheduled_at\" = $2, \"started_at\" = $3, "
       "\"completed_at\" = $4, \"error\" = $5 WHERE ((\"jobs\".\"id\" = $6) AND (\"jobs\".\"namespace\" = "
       "$7))",
       {T::Int32, T::Int64, T::Int64, T::Int64, T::Text, T::Text, T::Text});
  // A requeue also resets cancel_requested and guards on the current status, which gives it eight
  // binds.
  both([](Dialect d) { return update_jobs_requeue(d, "j", 5); },
       "UPDATE \"jobs\" SET \"status\" = $1, \"scheduled_at\" = $2, \"started_at\" = $3, "
       "\"completed_at\" = $4, \"error\" = $5, \"cancel_requested\" = $6 WHERE ((\"jobs\".\"id\" = $7) "
       "AND (\"jobs\".\"status\" = $8))",
       {T::Int32, T::Int64, T::Int64, T::Int64, T::Text, T::Int32, T::Text, T::Int32});
  both([](Dialect d) { return update_jobs_sleep(d, "j", 5); },
       "UPDATE \"jobs\" SET \"status\" = $1, \"scheduled_at\" = $2 WHERE ((\"jobs\".\"id\" = $3) AND "
       "(\"jobs\".\"status\" = $4))",
       {T::Int32, T::Int64, T::Text, T::Int32});
  // Setting the cancel flag requires both a status match and a namespace match alongside the id.
  both([](Dialect d) { return update_jobs_cancel_requested(d, "j", std::string("n")); },
       "UPDATE \"jobs\" SET \"cancel_requested\" = $1 WHERE (((\"jobs\".\"id\" = $2) AND "
       "(\"jobs\".\"status\" = $3)) AND (\"jobs\".\"namespace\" = $4))",
       {T::Int32, T::Text, T::Int32, T::Text});
  // Progress 50 is bound as Int32, and a nullopt namespace adds no condition.
  both([](Dialect d) { return update_jobs_progress(d, "j", 50, std::nullopt); },
       "UPDATE \"jobs\" SET \"progress\" = $1 WHERE (\"jobs\".\"id\" = $2)", {T::Int32, T::Text});
}

// A job with every optional value set, and its row.
struct FullJob {
  // Every optional field of the job is set in the constructor, so the insert has a value for each
  // column.
  Job job;
  // The topic and subscription pair is passed to new_job_row separately from the job. It fills
  // topic and subscription_name even though notes carries the same names as JSON.
  std::optional<TopicSubscription> pair{TopicSubscription{"t", "s"}};
  // An empty pair, used where a row must have no topic and no subscription_name.
  std::optional<TopicSubscription> none;
  FullJob() {
    job.id = "id";
    job.queue = "q";
    job.task_name = "task";
    job.payload = {1, 2};
    job.unique_key = "u";
    job.metadata = "{}";
    job.notes = R"({"subscription":"s","topic":"t"})";
    job.expires_at = 10;
    job.result_ttl_ms = 11;
    job.namespace_ = "n";
    job.debounce_key = "d";
    job.has_deps = true;
  }
};

// Insert column order, 22 names. It includes topic and subscription_name and leaves out the
// columns that are only written later, such as started_at, result and progress.
const char* const kInsertNames[] = {
    "id",         "queue",        "task_name",         "payload",     "status",        "priority",
    "created_at", "scheduled_at", "retry_count",       "max_retries", "timeout_ms",    "unique_key",
    "metadata",   "notes",        "cancel_requested",  "expires_at",  "result_ttl_ms", "namespace",
    "has_deps",   "topic",        "subscription_name", "debounce_key"};

// Bind types for a fully populated row, in insert column order. cancel_requested is bound as
// Int32, whereas has_deps is bound as Bool.
const std::vector<SqlType> kFullTypes{
    T::Text, T::Text, T::Text, T::Bytes, T::Int32, T::Int32, T::Int64, T::Int64, T::Int32, T::Int32, T::Int64,
    T::Text, T::Text, T::Text, T::Int32, T::Int64, T::Int64, T::Text,  T::Bool,  T::Text,  T::Text,  T::Text};

// Wraps each of the 22 names in the given quote character on both sides and joins them with ", ".
std::string insert_columns(const char* q) {
  std::string out;
  for (size_t i = 0; i < 22; ++i) {
    if (i > 0) out += ", ";
    out += std::string(q) + kInsertNames[i] + q;
  }
  return out;
}

TEST(JobsInsert, EveryValuePresent) {
  FullJob f;
  const NewJobRow row = new_job_row(f.job, f.pair);
  std::string values;
  // Builds "$1, $2, ..., $22", one placeholder per column in column order.
  for (int i = 1; i <= 22; ++i) values += (i > 1 ? ", $" : "$") + std::to_string(i);
  both([&](Dialect d) { return insert_jobs(d, row); },
       "INSERT INTO \"jobs\" (" + insert_columns("\"") + ") VALUES (" + values + ")", kFullTypes);
  const auto s = insert_jobs(Dialect::Postgres, row);
  // Binds 19 and 20 come from the pair ("t", "s"), not from the job's notes.
  EXPECT_EQ(s.binds[19].as_text(), "t");
  EXPECT_EQ(s.binds[20].as_text(), "s");
  EXPECT_EQ(s.binds[14].as_int32(), 0);  // cancel_requested, an int4 0
  EXPECT_TRUE(s.binds[18].as_bool());    // has_deps, a boolean
}

// Only id, queue and task_name are set; every other field keeps its default.
TEST(JobsInsert, AbsentValuesAreDefaultOnPostgresAndLeftOutOnSqlite) {
  Job job;
  job.id = "id";
  job.queue = "q";
  job.task_name = "task";
  const std::optional<TopicSubscription> none;
  const NewJobRow row = new_job_row(job, none);
  const std::vector<SqlType> present{T::Text,  T::Text,  T::Text,  T::Bytes, T::Int32, T::Int32, T::Int64,
                                     T::Int64, T::Int32, T::Int32, T::Int64, T::Int32, T::Bool};
  // PostgreSQL keeps all 22 columns and writes DEFAULT for each absent value. It numbers only the
  // present ones, so cancel_requested is $12 and has_deps is $13.
  expect(insert_jobs(Dialect::Postgres, row),
         "INSERT INTO \"jobs\" (" + insert_columns("\"") +
             ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, "
             "DEFAULT, DEFAULT, DEFAULT, $13, DEFAULT, DEFAULT, DEFAULT)",
         present);
  // SQLite drops the absent columns, leaving 13 columns and 13 placeholders. The bind types are
  // the same as on PostgreSQL.
  expect(insert_jobs(Dialect::Sqlite, row),
         "INSERT INTO `jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
         "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`, `has_deps`) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         present);

  // A namespace without metadata: SQLite names namespace, not metadata.
  job.namespace_ = "n";
  // Setting only the namespace adds that one column, between cancel_requested and has_deps.
  const NewJobRow ns_row = new_job_row(job, none);
  const auto lt = insert_jobs(Dialect::Sqlite, ns_row);
  EXPECT_NE(lt.text.find("`cancel_requested`, `namespace`, `has_deps`"), std::string::npos) << lt.text;
  EXPECT_EQ(lt.text.find("`metadata`"), std::string::npos);
}

// The batch inserter writes each shape's text once; every statement must
// still be the one insert_jobs / insert_jobs_batch build for its rows.
TEST(JobsInsert, BatchInserterGivesTheStatementsOfTheSingleBuilders) {
  // Rows vary in shape. Odd indices lose unique_key, indices 2 and 5 lose namespace, and row 4
  // gets no pair. Rows 1 and 3 share a shape, so a repeated shape is built twice.
  FullJob f;
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) {
    Job j = f.job;
    j.id = "id" + std::to_string(i);
    if (i % 2 == 1) j.unique_key.reset();
    if (i % 3 == 2) j.namespace_.reset();
    jobs.push_back(std::move(j));
  }
  std::vector<NewJobRow> rows;
  for (size_t i = 0; i < jobs.size(); ++i) rows.push_back(new_job_row(jobs[i], i == 4 ? f.none : f.pair));
  for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
    // One inserter per dialect is reused across all six rows. Its output must equal the standalone
    // builder's, bind values included and not just types.
    JobsInsertBatch insert(d);
    for (const NewJobRow& row : rows) {
      const Statement want = insert_jobs(d, row);
      const Statement got = insert.insert_jobs(row);
      EXPECT_EQ(got.text, want.text);
      EXPECT_EQ(got.binds, want.binds) << got.text;
    }
  }
  JobsInsertBatch insert(Dialect::Postgres);
  // Three-row windows starting at 0, 2, 0 and 3, with 0 repeated so the same group shape is
  // requested twice. Each window ends at or before row 6.
  for (size_t at : {0, 2, 0, 3}) {
    const auto group = std::span(rows).subspan(at, 3);
    const Statement want = insert_jobs_batch(Dialect::Postgres, group);
    const Statement got = insert.insert_jobs_batch(group);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.binds, want.binds);
  }
}

TEST(JobsInsert, PostgresBatchNumbersAcrossRows) {
  FullJob f;
  Job second = f.job;
  second.id = "id2";
  second.unique_key.reset();
  const auto& pair = f.pair;
  const std::vector<NewJobRow> rows{new_job_row(f.job, pair), new_job_row(second, pair)};
  // The second row lacks unique_key, so its twelfth column is DEFAULT. Numbering continues from
  // $23 and skips that column, giving 22 + 21 = 43 binds.
  const auto s = insert_jobs_batch(Dialect::Postgres, rows);
  std::string first_values;
  for (int i = 1; i <= 22; ++i) first_values += (i > 1 ? ", $" : "$") + std::to_string(i);
  EXPECT_EQ(s.text, "INSERT INTO \"jobs\" (" + insert_columns("\"") + ") VALUES (" + first_values +
                        "), ($23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33, DEFAULT, $34, $35, $36, "
                        "$37, $38, $39, $40, $41, $42, $43)");
  EXPECT_EQ(s.binds.size(), 43u);

  // One row is the single-row text; none changes nothing.
  EXPECT_EQ(insert_jobs_batch(Dialect::Postgres, std::span(rows).first(1)).text,
            insert_jobs(Dialect::Postgres, rows[0]).text);
  // An empty batch yields a query that matches no rows and has no binds.
  EXPECT_EQ(insert_jobs_batch(Dialect::Postgres, {}).text, "SELECT 1 FROM \"jobs\" WHERE 1=0");

  // A full group of 50 ends with $1100.
  std::vector<NewJobRow> fifty(kJobsInsertGroup, rows[0]);
  // The group holds 50 identical full rows; 50 × 22 gives 1100 binds, numbered across the rows
  // without gaps.
  const auto big = insert_jobs_batch(Dialect::Postgres, fifty);
  EXPECT_EQ(big.binds.size(), 1100u);
  EXPECT_TRUE(big.text.ends_with("$1099, $1100)"));
}

TEST(JobsStatements, DeleteAndAdvisoryLock) {
  both([](Dialect d) { return delete_jobs_by_id(d, "j"); },
       "DELETE FROM \"jobs\" WHERE (\"jobs\".\"id\" = $1)", {T::Text});
  // The advisory lock id is bound as an Int64 even when negative. The builder takes no dialect and
  // yields only the PostgreSQL function call.
  expect(select_jobs_debounce_lock(-5), "SELECT pg_advisory_xact_lock($1)", {T::Int64});
}

TEST(DebounceLockId, FnvOverPrefixNamespaceSeparatorAndKey) {
  // FNV-1a of the bytes written out, computed independently.
  auto fnv = [](std::string_view bytes) {
    // Standard 64-bit FNV-1a: start from the offset basis, then for each byte xor it in and
    // multiply by the FNV prime, with unsigned wraparound.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char b : bytes) {
      h ^= b;
      h *= 0x100000001b3ULL;
    }
    // Casting to int64_t lets hashes at or above 2^63 come out negative, which matches the signed
    // value the lock takes.
    return static_cast<int64_t>(h);
  };
  // The hashed bytes are a fixed prefix, the namespace, one separator byte and then the key.
  EXPECT_EQ(debounce_lock_id(std::string("ns"), "key"), fnv(std::string("tarvel:debounce:ns\x1f") + "key"));
  // No namespace and the empty namespace share the lock.
  EXPECT_EQ(debounce_lock_id(std::nullopt, "key"), debounce_lock_id(std::string(""), "key"));
  // The separator keeps ("a", "bc") and ("ab", "c") apart.
  EXPECT_NE(debounce_lock_id(std::string("a"), "bc"), debounce_lock_id(std::string("ab"), "c"));
}

}  // namespace
}  // namespace tarvel::statements
