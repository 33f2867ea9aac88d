// The statements over archived_jobs, pinned text for text with their binds
// and bind types in both dialects.
#include <gtest/gtest.h>

#include "statement_golden.h"
#include "storage/statements/archived_jobs_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlType;
using sql::SqlValue;
using testing::expect_both;
using testing::expect_statement;
using testing::qualified_list;

// The 23 columns appear in the same order the archive INSERT writes them, each qualified by its
// table, and form the row that the by-id lookups read.
const std::string kWholeRow = qualified_list(
    "archived_jobs", {"id",          "queue",         "task_name",    "payload",    "status",
                      "priority",    "created_at",    "scheduled_at", "started_at", "completed_at",
                      "retry_count", "max_retries",   "result",       "error",      "timeout_ms",
                      "unique_key",  "progress",      "metadata",     "notes",      "cancel_requested",
                      "expires_at",  "result_ttl_ms", "namespace"});

// This is the whole row minus payload and result, so listing rows carry neither byte column.
const std::string kListingRow = qualified_list(
    "archived_jobs",
    {"id",           "queue",         "task_name",    "status",      "priority",    "created_at",
     "scheduled_at", "started_at",    "completed_at", "retry_count", "max_retries", "error",
     "timeout_ms",   "unique_key",    "progress",     "metadata",    "notes",       "cancel_requested",
     "expires_at",   "result_ttl_ms", "namespace"});

// Every field the INSERT always binds is set, and every optional stays empty. The status Complete
// binds as int32 2, and cancel_requested false binds as int32 0.
Job bare_row() {
  Job r;
  r.id = "j1";
  r.queue = "q";
  r.task_name = "t";
  r.payload = Bytes{1, 2};
  r.status = JobStatus::Complete;
  r.priority = 5;
  r.created_at = 100;
  r.scheduled_at = 110;
  r.retry_count = 1;
  r.max_retries = 3;
  r.timeout_ms = 300000;
  r.cancel_requested = false;
  return r;
}

// With every optional present, each of the 23 columns gets a placeholder in column order.
// Timestamps and durations bind as int64, small counts and flags as int32, and byte fields as
// bytes.
TEST(ArchivedJobsText, InsertWithEveryFieldPresentBindsTwentyThreeValuesInColumnOrder) {
  Job r = bare_row();
  r.started_at = 120;
  r.completed_at = 130;
  r.result = Bytes{9};
  r.error = "boom";
  r.unique_key = "u";
  r.progress = 50;
  r.metadata = "{}";
  r.notes = "n";
  r.expires_at = 900;
  r.result_ttl_ms = 60000;
  r.namespace_ = "ns";
  expect_both([&](Dialect d) { return insert_archived_jobs(d, r); },
              "INSERT INTO \"archived_jobs\" (\"id\", \"queue\", \"task_name\", \"payload\", "
              "\"status\", \"priority\", \"created_at\", \"scheduled_at\", \"started_at\", "
              "\"completed_at\", \"retry_count\", \"max_retries\", \"result\", \"error\", "
              "\"timeout_ms\", \"unique_key\", \"progress\", \"metadata\", \"notes\", "
              "\"cancel_requested\", \"expires_at\", \"result_ttl_ms\", \"namespace\") VALUES ($1, "
              "$2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, "
              "$20, $21, $22, $23)",
              {SqlValue::text("j1"),         SqlValue::text("q"),    SqlValue::text("t"),
               SqlValue::bytes(Bytes{1, 2}), SqlValue::int32(2),     SqlValue::int32(5),
               SqlValue::int64(100),         SqlValue::int64(110),   SqlValue::int64(120),
               SqlValue::int64(130),         SqlValue::int32(1),     SqlValue::int32(3),
               SqlValue::bytes(Bytes{9}),    SqlValue::text("boom"), SqlValue::int64(300000),
               SqlValue::text("u"),          SqlValue::int32(50),    SqlValue::text("{}"),
               SqlValue::text("n"),          SqlValue::int32(0),     SqlValue::int64(900),
               SqlValue::int64(60000),       SqlValue::text("ns")});
}

// Both dialects bind the same 12 values in the same order, so only the text differs.
TEST(ArchivedJobsText, InsertWithEveryOptionalAbsentWritesDefaultOrLeavesColumnsOut) {
  const Job r = bare_row();
  const std::vector<SqlValue> binds{
      SqlValue::text("j1"), SqlValue::text("q"), SqlValue::text("t"),     SqlValue::bytes(Bytes{1, 2}),
      SqlValue::int32(2),   SqlValue::int32(5),  SqlValue::int64(100),    SqlValue::int64(110),
      SqlValue::int32(1),   SqlValue::int32(3),  SqlValue::int64(300000), SqlValue::int32(0)};
  // PostgreSQL keeps all 23 columns and writes DEFAULT in each absent slot. Its placeholders count
  // present values only, so $9 follows two DEFAULTs.
  expect_statement(
      insert_archived_jobs(Dialect::Postgres, r),
      "INSERT INTO \"archived_jobs\" (\"id\", \"queue\", \"task_name\", \"payload\", \"status\", "
      "\"priority\", \"created_at\", \"scheduled_at\", \"started_at\", \"completed_at\", "
      "\"retry_count\", \"max_retries\", \"result\", \"error\", \"timeout_ms\", \"unique_key\", "
      "\"progress\", \"metadata\", \"notes\", \"cancel_requested\", \"expires_at\", "
      "\"result_ttl_ms\", \"namespace\") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, "
      "DEFAULT, $9, $10, DEFAULT, DEFAULT, $11, DEFAULT, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, "
      "DEFAULT, DEFAULT)",
      binds);
  // SQLite leaves absent columns out of the list altogether, so its text has exactly one ? per
  // bind.
  expect_statement(insert_archived_jobs(Dialect::Sqlite, r),
                   "INSERT INTO `archived_jobs` (`id`, `queue`, `task_name`, `payload`, `status`, "
                   "`priority`, `created_at`, `scheduled_at`, `retry_count`, `max_retries`, "
                   "`timeout_ms`, `cancel_requested`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   binds);
}

// Adding completed_at shifts every later SQLite bind by one. Adding namespace appends one, for 14
// in all.
TEST(ArchivedJobsText, InsertKeepsColumnOrderWhateverIsAbsent) {
  Job r = bare_row();
  r.completed_at = 130;  // present between two absent slots
  r.namespace_ = "ns";   // the last slot
  const auto s = insert_archived_jobs(Dialect::Sqlite, r);
  EXPECT_EQ(s.text,
            "INSERT INTO `archived_jobs` (`id`, `queue`, `task_name`, `payload`, `status`, "
            "`priority`, `created_at`, `scheduled_at`, `completed_at`, `retry_count`, "
            "`max_retries`, `timeout_ms`, `cancel_requested`, `namespace`) VALUES (?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_EQ(s.binds.size(), 14u);
  // Index 8 is the ninth bind, completed_at, because started_at is absent and leaves no slot.
  EXPECT_EQ(s.binds[8], SqlValue::int64(130));
  EXPECT_EQ(s.binds[13], SqlValue::text("ns"));
  // On PostgreSQL, scheduled_at is $8, the absent started_at is DEFAULT, completed_at takes $9,
  // and retry_count $10.
  EXPECT_NE(insert_archived_jobs(Dialect::Postgres, r).text.find("$8, DEFAULT, $9, $10"), std::string::npos);
}

// The limit of one is bound as an int64 rather than written into the text.
TEST(ArchivedJobsText, LookupByIdReadsTheWholeRowWithLimitOne) {
  expect_both(
      [](Dialect d) { return select_archived_jobs_by_id(d, "abc"); },
      "SELECT " + kWholeRow + " FROM \"archived_jobs\" WHERE (\"archived_jobs\".\"id\" = $1) LIMIT $2",
      {SqlValue::text("abc"), SqlValue::int64(1)});
}

TEST(ArchivedJobsText, LookupByIdsIsAnIdList) {
  expect_statement(select_archived_jobs_by_ids(Dialect::Postgres, {"a", "b"}),
                   "SELECT " + kWholeRow +
                       " FROM \"archived_jobs\" WHERE (\"archived_jobs\".\"id\" = ANY($1))",
                   {SqlValue::text_array({"a", "b"})});
  // The status lookup reads only id, status and namespace, yet takes the same single array bind.
  expect_statement(select_archived_jobs_statuses_by_ids(Dialect::Postgres, {"a", "b"}),
                   "SELECT \"archived_jobs\".\"id\", \"archived_jobs\".\"status\", "
                   "\"archived_jobs\".\"namespace\" FROM \"archived_jobs\" WHERE (\"archived_jobs\".\"id\" = ANY($1))",
                   {SqlValue::text_array({"a", "b"})});
}

// The status 2 is bound, not inlined, and on PostgreSQL it comes after the array.
TEST(ArchivedJobsText, DependencyCountIsAnIdListAndTheCompleteStatus) {
  expect_statement(count_archived_jobs_among_not_complete(Dialect::Postgres, {"a", "b"}),
                   "SELECT COUNT(*) FROM \"archived_jobs\" WHERE ((\"archived_jobs\".\"id\" = "
                   "ANY($1)) AND (\"archived_jobs\".\"status\" != $2))",
                   {SqlValue::text_array({"a", "b"}), SqlValue::int32(2)});
  // SQLite expands one ? per id, so its text depends on the list's length, and this statement is
  // expected to be marked not cacheable.
  expect_statement(count_archived_jobs_among_not_complete(Dialect::Sqlite, {"a", "b"}),
                   "SELECT COUNT(*) FROM `archived_jobs` WHERE ((`archived_jobs`.`id` IN (?, ?)) "
                   "AND (`archived_jobs`.`status` != ?))",
                   {SqlValue::text("a"), SqlValue::text("b"), SqlValue::int32(2)},
                   /*cacheable=*/false);
  // An empty list renders as 1=0, which makes the whole AND false, so the count is 0 with only the
  // status bound.
  expect_statement(count_archived_jobs_among_not_complete(Dialect::Sqlite, {}),
                   "SELECT COUNT(*) FROM `archived_jobs` WHERE ((1=0) AND "
                   "(`archived_jobs`.`status` != ?))",
                   {SqlValue::int32(2)});
}

TEST(ArchivedJobsText, OffsetPageOrdersByCompletionNewestFirst) {
  // id DESC breaks ties within one completion millisecond, so a page boundary never splits them in
  // varying order. Limit and offset are both bound.
  expect_both([](Dialect d) { return select_archived_jobs_listing(d, std::nullopt, 10, 20); },
              "SELECT " + kListingRow +
                  " FROM \"archived_jobs\" ORDER BY \"archived_jobs\".\"completed_at\" DESC, "
                  "\"archived_jobs\".\"id\" DESC LIMIT "
                  "$1 OFFSET $2",
              {SqlValue::int64(10), SqlValue::int64(20)});
  // The namespace condition takes $1 and pushes limit and offset to $2 and $3.
  expect_both([](Dialect d) { return select_archived_jobs_listing(d, "ns", 10, 0); },
              "SELECT " + kListingRow +
                  " FROM \"archived_jobs\" WHERE (\"archived_jobs\".\"namespace\" = $1) ORDER BY "
                  "\"archived_jobs\".\"completed_at\" DESC, \"archived_jobs\".\"id\" DESC LIMIT $2 OFFSET $3",
              {SqlValue::text("ns"), SqlValue::int64(10), SqlValue::int64(0)});
}

TEST(ArchivedJobsText, KeysetPageAddsTheNamespaceThenTheCursor) {
  const KeysetCursor cursor{500, "id-5"};
  // The keyset condition is completed_at < c, OR completed_at = c AND id < i. The cursor's
  // completed_at is bound twice, as $2 and $3, after the namespace.
  expect_both([&](Dialect d) { return select_archived_jobs_listing_after(d, "ns", cursor, 7); },
              "SELECT " + kListingRow +
                  " FROM \"archived_jobs\" WHERE ((\"archived_jobs\".\"namespace\" = $1) AND "
                  "((\"archived_jobs\".\"completed_at\" < $2) OR ((\"archived_jobs\".\"completed_at\" = "
                  "$3) AND (\"archived_jobs\".\"id\" < $4)))) ORDER BY \"archived_jobs\".\"completed_at\" "
                  "DESC, \"archived_jobs\".\"id\" DESC LIMIT $5",
              {SqlValue::text("ns"), SqlValue::int64(500), SqlValue::int64(500), SqlValue::text("id-5"),
               SqlValue::int64(7)});
  expect_both([&](Dialect d) { return select_archived_jobs_listing_after(d, std::nullopt, cursor, 7); },
              "SELECT " + kListingRow +
                  " FROM \"archived_jobs\" WHERE ((\"archived_jobs\".\"completed_at\" < $1) OR "
                  "((\"archived_jobs\".\"completed_at\" = $2) AND (\"archived_jobs\".\"id\" < "
                  "$3))) ORDER BY \"archived_jobs\".\"completed_at\" DESC, "
                  "\"archived_jobs\".\"id\" DESC LIMIT $4",
              {SqlValue::int64(500), SqlValue::int64(500), SqlValue::text("id-5"), SqlValue::int64(7)});
  // With neither namespace nor cursor there is no WHERE, and the limit is the only bind.
  expect_both([](Dialect d) { return select_archived_jobs_listing_after(d, std::nullopt, std::nullopt, 7); },
              "SELECT " + kListingRow +
                  " FROM \"archived_jobs\" ORDER BY \"archived_jobs\".\"completed_at\" DESC, "
                  "\"archived_jobs\".\"id\" DESC LIMIT $1",
              {SqlValue::int64(7)});
}

TEST(ArchivedJobsText, FilteredListingNestsEachAddedCondition) {
  JobsListing f;
  f.status = JobStatus::Complete;
  f.task_name = "send";
  f.namespace_ = "ns";
  // Each added condition wraps the ones before it in another pair of parentheses, in the fixed
  // order status, task_name, namespace. Filtered pages order by created_at.
  expect_both([&](Dialect d) { return select_archived_jobs_filtered(d, f, 5, 0); },
              "SELECT " + kListingRow +
                  " FROM \"archived_jobs\" WHERE (((\"archived_jobs\".\"status\" = $1) AND "
                  "(\"archived_jobs\".\"task_name\" = $2)) AND (\"archived_jobs\".\"namespace\" = "
                  "$3)) ORDER BY \"archived_jobs\".\"created_at\" DESC, \"archived_jobs\".\"id\" DESC LIMIT "
                  "$4 OFFSET $5",
              {SqlValue::int32(2), SqlValue::text("send"), SqlValue::text("ns"), SqlValue::int64(5),
               SqlValue::int64(0)});
}

TEST(ArchivedJobsText, FilteredKeysetListingTakesEveryFilterInOrderThenTheCursor) {
  JobsListing f;
  f.status = JobStatus::Failed;
  f.queue = "q";
  f.task_name = "t";
  f.metadata_like = "k";
  f.error_like = "timeout";
  f.created_after = 10;
  f.created_before = 20;
  f.namespace_ = "ns";
  // The cursor applies to created_at here, not to completed_at.
  f.cursor = KeysetCursor{15, "x"};
  const std::string c = "\"archived_jobs\".";
  // The filters come in the order status, queue, task, metadata, error, created range, namespace,
  // then the cursor. The LIKE values gain a % on each side, and the cursor's 15 fills both $9 and
  // $10, for 12 binds in all.
  expect_both([&](Dialect d) { return select_archived_jobs_filtered_after(d, f, 3); },
              "SELECT " + kListingRow + " FROM \"archived_jobs\" WHERE (((((((((" + c +
                  "\"status\" = $1) AND (" + c + "\"queue\" = $2)) AND (" + c + "\"task_name\" = $3)) AND (" +
                  c + "\"metadata\" LIKE $4)) AND (" + c + "\"error\" LIKE $5)) AND (" + c +
                  "\"created_at\" >= $6)) AND (" + c + "\"created_at\" <= $7)) AND (" + c +
                  "\"namespace\" = $8)) AND ((" + c + "\"created_at\" < $9) OR ((" + c +
                  "\"created_at\" = $10) AND (" + c + "\"id\" < $11)))) ORDER BY " + c +
                  "\"created_at\" DESC, " + c + "\"id\" DESC LIMIT $12",
              {SqlValue::int32(3), SqlValue::text("q"), SqlValue::text("t"), SqlValue::text("%k%"),
               SqlValue::text("%timeout%"), SqlValue::int64(10), SqlValue::int64(20), SqlValue::text("ns"),
               SqlValue::int64(15), SqlValue::int64(15), SqlValue::text("x"), SqlValue::int64(3)});
  // The offset page takes no cursor.
  JobsListing cursor_only;
  cursor_only.cursor = f.cursor;
  // The offset form ignores the cursor completely, leaving only limit and offset.
  expect_both([&](Dialect d) { return select_archived_jobs_filtered(d, cursor_only, 4, 2); },
              "SELECT " + kListingRow +
                  " FROM \"archived_jobs\" ORDER BY \"archived_jobs\".\"created_at\" DESC, "
                  "\"archived_jobs\".\"id\" DESC LIMIT $1 "
                  "OFFSET $2",
              {SqlValue::int64(4), SqlValue::int64(2)});
}

TEST(ArchivedJobsText, StatusCountsByScope) {
  // Each group counts ids per status.
  const std::string head =
      "SELECT \"archived_jobs\".\"status\", count(\"archived_jobs\".\"id\") FROM "
      "\"archived_jobs\"";
  const std::string tail = " GROUP BY \"archived_jobs\".\"status\"";
  // No scope means no WHERE and no binds.
  expect_both([](Dialect d) { return count_archived_jobs_by_status(d, std::nullopt, std::nullopt); },
              head + tail, {});
  expect_both([](Dialect d) { return count_archived_jobs_by_status(d, std::nullopt, "ns"); },
              head + " WHERE (\"archived_jobs\".\"namespace\" = $1)" + tail, {SqlValue::text("ns")});
  expect_both([](Dialect d) { return count_archived_jobs_by_status(d, "q", std::nullopt); },
              head + " WHERE (\"archived_jobs\".\"queue\" = $1)" + tail, {SqlValue::text("q")});
  // With both scopes set, queue takes $1 and namespace $2.
  expect_both([](Dialect d) { return count_archived_jobs_by_status(d, "q", "ns"); },
              head +
                  " WHERE ((\"archived_jobs\".\"queue\" = $1) AND (\"archived_jobs\".\"namespace\" "
                  "= $2))" +
                  tail,
              {SqlValue::text("q"), SqlValue::text("ns")});
}

TEST(ArchivedJobsText, QueueAndStatusCounts) {
  // The groups are (queue, status) pairs, and only a namespace can narrow them.
  const std::string head =
      "SELECT \"archived_jobs\".\"queue\", \"archived_jobs\".\"status\", "
      "count(\"archived_jobs\".\"id\") FROM \"archived_jobs\"";
  const std::string tail = " GROUP BY \"archived_jobs\".\"queue\", \"archived_jobs\".\"status\"";
  expect_both([](Dialect d) { return count_archived_jobs_by_queue_status(d, std::nullopt); }, head + tail,
              {});
  expect_both([](Dialect d) { return count_archived_jobs_by_queue_status(d, "ns"); },
              head + " WHERE (\"archived_jobs\".\"namespace\" = $1)" + tail, {SqlValue::text("ns")});
}

TEST(ArchivedJobsText, PurgeBatchesAndRetentionCounts) {
  // The binds are the status 2, then the cut-off, then the batch limit. There is no ORDER BY, so
  // which rows a batch takes is left to the engine.
  expect_both([](Dialect d) { return select_archived_jobs_complete_ids_before(d, 1000, 500); },
              "SELECT \"archived_jobs\".\"id\" FROM \"archived_jobs\" WHERE "
              "((\"archived_jobs\".\"status\" = $1) AND (\"archived_jobs\".\"completed_at\" < $2)) "
              "LIMIT $3",
              {SqlValue::int32(2), SqlValue::int64(1000), SqlValue::int64(500)});

  // Only rows without a TTL of their own fall under the table window, and any status qualifies.
  const std::string window =
      " WHERE ((\"archived_jobs\".\"result_ttl_ms\" IS NULL) AND "
      "(\"archived_jobs\".\"completed_at\" < $1))";
  expect_both([](Dialect d) { return select_archived_jobs_window_expired_ids(d, 1000, 500); },
              "SELECT \"archived_jobs\".\"id\" FROM \"archived_jobs\"" + window + " LIMIT $2",
              {SqlValue::int64(1000), SqlValue::int64(500)});
  expect_both([](Dialect d) { return count_archived_jobs_window_expired(d, 1000); },
              "SELECT COUNT(*) FROM \"archived_jobs\"" + window, {SqlValue::int64(1000)});

  // The comparison is strict, so a row exactly at its bound stays. For example, now 200, completed
  // 100 and ttl 100 give 100 < 100, which is false. Writing now - completed_at avoids adding ttl
  // to completed_at, and rows with a NULL completion are excluded outright.
  const std::string own =
      " WHERE (((\"archived_jobs\".\"result_ttl_ms\" IS NOT NULL) AND "
      "(\"archived_jobs\".\"completed_at\" IS NOT NULL)) AND "
      "(\"archived_jobs\".\"result_ttl_ms\" < ($1 - \"archived_jobs\".\"completed_at\")))";
  expect_both([](Dialect d) { return select_archived_jobs_own_ttl_expired_ids(d, 2000, 500); },
              "SELECT \"archived_jobs\".\"id\" FROM \"archived_jobs\"" + own + " LIMIT $2",
              {SqlValue::int64(2000), SqlValue::int64(500)});
  // The count shares the selection's condition, so it matches the rows the batches would remove,
  // but without a limit.
  expect_both([](Dialect d) { return count_archived_jobs_own_ttl_expired(d, 2000); },
              "SELECT COUNT(*) FROM \"archived_jobs\"" + own, {SqlValue::int64(2000)});
}

}  // namespace
}  // namespace tarvel::statements
