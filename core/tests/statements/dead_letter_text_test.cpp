// The statements over dead_letter (listings, the retry scan, the retry's
// read, the deletes and the retention rules), pinned text for text with
// their binds and bind types in both dialects.
#include <gtest/gtest.h>

#include "statement_golden.h"
#include "storage/statements/dead_letter_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlValue;
using testing::expect_both;
using testing::expect_statement;
using testing::qualified_list;

// Columns of a listing row. It leaves out payload, job_metadata and shed, so listings never carry
// the job body.
const std::string kListRow =
    qualified_list("dead_letter", {"id", "original_job_id", "queue", "task_name", "error", "retry_count",
                                   "failed_at", "metadata", "notes", "priority", "max_retries", "timeout_ms",
                                   "result_ttl_ms", "namespace", "dlq_retry_count", "origin_job_id"});

// Columns of the detail row read before a retry. It adds payload and job_metadata to the listing
// columns, but still has no shed column.
const std::string kDetailRow = qualified_list(
    "dead_letter", {"id", "original_job_id", "queue", "task_name", "payload", "error", "retry_count",
                    "failed_at", "metadata", "notes", "priority", "max_retries", "timeout_ms",
                    "result_ttl_ms", "namespace", "dlq_retry_count", "origin_job_id", "job_metadata"});

// Shared prefix of every listing. Expected texts are written in PostgreSQL spelling with double
// quotes and $n placeholders. expect_both checks one such text and one bind list for both
// dialects; SQLite-only texts go through sqlite_spelling instead.
const std::string kSelectList = "SELECT " + kListRow + " FROM \"dead_letter\"";

// Placeholders are numbered in order of appearance. With no namespace there is no WHERE, and
// LIMIT/OFFSET take $1/$2. Adding a namespace moves them to $2/$3. The id DESC tie-break keeps
// pages stable when several rows share one failed_at.
TEST(DeadLetterText, OffsetPagesNewestFirstWithTheOptionalNamespace) {
  expect_both(
      [](Dialect d) { return select_dead_letter_listing(d, std::nullopt, 20, 40); },
      kSelectList +
          " ORDER BY \"dead_letter\".\"failed_at\" DESC, \"dead_letter\".\"id\" DESC LIMIT $1 OFFSET $2",
      {SqlValue::int64(20), SqlValue::int64(40)});
  expect_both([](Dialect d) { return select_dead_letter_listing(d, "ns", 20, 0); },
              kSelectList +
                  " WHERE (\"dead_letter\".\"namespace\" = $1) ORDER BY "
                  "\"dead_letter\".\"failed_at\" DESC, \"dead_letter\".\"id\" DESC LIMIT $2 OFFSET $3",
              {SqlValue::text("ns"), SqlValue::int64(20), SqlValue::int64(0)});
  expect_both([](Dialect d) { return select_dead_letter_by_task(d, "send", std::nullopt, 5, 0); },
              kSelectList +
                  " WHERE (\"dead_letter\".\"task_name\" = $1) ORDER BY "
                  "\"dead_letter\".\"failed_at\" DESC, \"dead_letter\".\"id\" DESC LIMIT $2 OFFSET $3",
              {SqlValue::text("send"), SqlValue::int64(5), SqlValue::int64(0)});
  // Task and namespace are ANDed with the task first, so the task binds $1, the namespace $2, and
  // LIMIT/OFFSET $3/$4.
  expect_both([](Dialect d) { return select_dead_letter_by_task(d, "send", "ns", 5, 0); },
              kSelectList +
                  " WHERE ((\"dead_letter\".\"task_name\" = $1) AND "
                  "(\"dead_letter\".\"namespace\" = $2)) ORDER BY "
                  "\"dead_letter\".\"failed_at\" DESC, \"dead_letter\".\"id\" DESC LIMIT $3 OFFSET $4",
              {SqlValue::text("send"), SqlValue::text("ns"), SqlValue::int64(5), SqlValue::int64(0)});
}

// The cursor expands into three binds, with failed_at bound twice (1000, 1000) and then the id
// "e5". Any namespace comes after them as $4 and the limit as $5. With no cursor, the namespace
// takes $1. Keyset pages have no OFFSET.
TEST(DeadLetterText, KeysetPagesPutTheCursorBeforeTheNamespace) {
  const std::string order =
      " ORDER BY \"dead_letter\".\"failed_at\" DESC, \"dead_letter\".\"id\" DESC LIMIT ";
  const std::string keyset =
      "(\"dead_letter\".\"failed_at\" < $1) OR ((\"dead_letter\".\"failed_at\" = $2) AND "
      "(\"dead_letter\".\"id\" < $3))";
  const KeysetCursor cursor{1000, "e5"};
  expect_both([](Dialect d) { return select_dead_letter_listing_after(d, std::nullopt, std::nullopt, 10); },
              kSelectList + order + "$1", {SqlValue::int64(10)});
  expect_both([&](Dialect d) { return select_dead_letter_listing_after(d, std::nullopt, cursor, 10); },
              kSelectList + " WHERE (" + keyset + ")" + order + "$4",
              {SqlValue::int64(1000), SqlValue::int64(1000), SqlValue::text("e5"), SqlValue::int64(10)});
  expect_both(
      [&](Dialect d) { return select_dead_letter_listing_after(d, "ns", cursor, 10); },
      kSelectList + " WHERE ((" + keyset + ") AND (\"dead_letter\".\"namespace\" = $4))" + order + "$5",
      {SqlValue::int64(1000), SqlValue::int64(1000), SqlValue::text("e5"), SqlValue::text("ns"),
       SqlValue::int64(10)});
  expect_both([](Dialect d) { return select_dead_letter_listing_after(d, "ns", std::nullopt, 10); },
              kSelectList + " WHERE (\"dead_letter\".\"namespace\" = $1)" + order + "$2",
              {SqlValue::text("ns"), SqlValue::int64(10)});
}

// The conditions nest left to right. The cut-off uses <= and the retry cap uses < with an int32
// bind. On PostgreSQL the queues are a single text-array bind under = ANY, and shed is compared
// with a bound false. A missing namespace turns into IS NULL with no bind, so LIMIT drops from $6
// to $5. Candidates come oldest first by failed_at alone.
TEST(DeadLetterText, RetryCandidatesReadTheNamespaceStrictly) {
  const std::string head =
      kSelectList +
      " WHERE (((((\"dead_letter\".\"failed_at\" <= $1) AND (\"dead_letter\".\"dlq_retry_count\" "
      "< $2)) AND (\"dead_letter\".\"queue\" = ANY($3))) AND (\"dead_letter\".\"shed\" = $4)) AND ";
  const std::string order = " ORDER BY \"dead_letter\".\"failed_at\" ASC LIMIT ";
  expect_statement(select_dead_letter_retry_candidates(Dialect::Postgres, 500, 3, {"a", "b"}, "ns", 50),
                   head + "(\"dead_letter\".\"namespace\" = $5))" + order + "$6",
                   {SqlValue::int64(500), SqlValue::int32(3), SqlValue::text_array({"a", "b"}),
                    SqlValue::boolean(false), SqlValue::text("ns"), SqlValue::int64(50)});
  expect_statement(select_dead_letter_retry_candidates(Dialect::Postgres, 500, 3, {"a"}, std::nullopt, 50),
                   head + "(\"dead_letter\".\"namespace\" IS NULL))" + order + "$5",
                   {SqlValue::int64(500), SqlValue::int32(3), SqlValue::text_array({"a"}),
                    SqlValue::boolean(false), SqlValue::int64(50)});
  // SQLite binds each queue name; a list with elements is never cached.
  expect_statement(
      select_dead_letter_retry_candidates(Dialect::Sqlite, 500, 3, {"a", "b"}, std::nullopt, 50),
      testing::sqlite_spelling(kSelectList) +
          " WHERE (((((`dead_letter`.`failed_at` <= ?) AND (`dead_letter`.`dlq_retry_count` < ?)) "
          "AND (`dead_letter`.`queue` IN (?, ?))) AND (`dead_letter`.`shed` = ?)) AND "
          "(`dead_letter`.`namespace` IS NULL)) ORDER BY `dead_letter`.`failed_at` ASC LIMIT ?",
      {SqlValue::int64(500), SqlValue::int32(3), SqlValue::text("a"), SqlValue::text("b"),
       SqlValue::boolean(false), SqlValue::int64(50)},
      /*cacheable=*/false);
  // An empty queue list is written as (1=0) with no queue binds. This text does not change with
  // the list, so it keeps the default cacheable flag.
  expect_statement(
      select_dead_letter_retry_candidates(Dialect::Sqlite, 500, 3, {}, std::nullopt, 50),
      testing::sqlite_spelling(kSelectList) +
          " WHERE (((((`dead_letter`.`failed_at` <= ?) AND (`dead_letter`.`dlq_retry_count` < ?)) "
          "AND (1=0)) AND (`dead_letter`.`shed` = ?)) AND (`dead_letter`.`namespace` IS NULL)) "
          "ORDER BY `dead_letter`.`failed_at` ASC LIMIT ?",
      {SqlValue::int64(500), SqlValue::int32(3), SqlValue::boolean(false), SqlValue::int64(50)});
}

// The detail read binds its LIMIT as a value ($2 = 1) rather than writing a literal. The delete
// has no namespace condition, so a retry removes the row wherever it lives.
TEST(DeadLetterText, RetryReadsTheDetailRowAndDeletesByIdOnly) {
  expect_both([](Dialect d) { return select_dead_letter_detail_by_id(d, "e1"); },
              "SELECT " + kDetailRow + " FROM \"dead_letter\" WHERE (\"dead_letter\".\"id\" = $1) LIMIT $2",
              {SqlValue::text("e1"), SqlValue::int64(1)});
  expect_both([](Dialect d) { return delete_dead_letter_by_id(d, "e1"); },
              "DELETE FROM \"dead_letter\" WHERE (\"dead_letter\".\"id\" = $1)", {SqlValue::text("e1")});
}

// A filter with no namespace gives the same text as delete-by-id. Given a namespace, it adds an
// equality on it. For an id list, PostgreSQL binds one array, while SQLite binds one ? per id, so
// that text changes with the list length and is not cacheable. An empty list becomes (1=0) with no
// binds.
TEST(DeadLetterText, Deletes) {
  expect_both([](Dialect d) { return delete_dead_letter_by_filter(d, "e1", std::nullopt); },
              "DELETE FROM \"dead_letter\" WHERE (\"dead_letter\".\"id\" = $1)", {SqlValue::text("e1")});
  expect_both([](Dialect d) { return delete_dead_letter_by_filter(d, "e1", "ns"); },
              "DELETE FROM \"dead_letter\" WHERE ((\"dead_letter\".\"id\" = $1) AND "
              "(\"dead_letter\".\"namespace\" = $2))",
              {SqlValue::text("e1"), SqlValue::text("ns")});
  expect_both([](Dialect d) { return delete_dead_letter_by_task_name(d, "send"); },
              "DELETE FROM \"dead_letter\" WHERE (\"dead_letter\".\"task_name\" = $1)",
              {SqlValue::text("send")});
  expect_statement(delete_dead_letter_by_ids(Dialect::Postgres, {"a", "b"}),
                   "DELETE FROM \"dead_letter\" WHERE (\"dead_letter\".\"id\" = ANY($1))",
                   {SqlValue::text_array({"a", "b"})});
  expect_statement(delete_dead_letter_by_ids(Dialect::Sqlite, {"a", "b"}),
                   "DELETE FROM `dead_letter` WHERE (`dead_letter`.`id` IN (?, ?))",
                   {SqlValue::text("a"), SqlValue::text("b")}, /*cacheable=*/false);
  expect_statement(delete_dead_letter_by_ids(Dialect::Sqlite, {}), "DELETE FROM `dead_letter` WHERE (1=0)",
                   {});
}

// The window rule covers only rows with no own ttl and uses a strict <. The own rule compares
// result_ttl_ms with ($1 - failed_at), so now is the only bind. The count statements share those
// predicates without a LIMIT. failed_before does not look at the ttl at all.
TEST(DeadLetterText, RetentionRulesNeverAddAnInstantToADuration) {
  const std::string ids = "SELECT \"dead_letter\".\"id\" FROM \"dead_letter\" WHERE ";
  const std::string count = "SELECT COUNT(*) FROM \"dead_letter\" WHERE ";
  const std::string window =
      "((\"dead_letter\".\"result_ttl_ms\" IS NULL) AND (\"dead_letter\".\"failed_at\" < $1))";
  const std::string own =
      "((\"dead_letter\".\"result_ttl_ms\" IS NOT NULL) AND (\"dead_letter\".\"result_ttl_ms\" < "
      "($1 - \"dead_letter\".\"failed_at\")))";
  expect_both([](Dialect d) { return select_dead_letter_ids_failed_before(d, 700, 500); },
              ids + "(\"dead_letter\".\"failed_at\" < $1) LIMIT $2",
              {SqlValue::int64(700), SqlValue::int64(500)});
  expect_both([](Dialect d) { return select_dead_letter_window_expired_ids(d, 700, 500); },
              ids + window + " LIMIT $2", {SqlValue::int64(700), SqlValue::int64(500)});
  expect_both([](Dialect d) { return count_dead_letter_window_expired(d, 700); }, count + window,
              {SqlValue::int64(700)});
  expect_both([](Dialect d) { return select_dead_letter_own_ttl_expired_ids(d, 900, 500); },
              ids + own + " LIMIT $2", {SqlValue::int64(900), SqlValue::int64(500)});
  expect_both([](Dialect d) { return count_dead_letter_own_ttl_expired(d, 900); }, count + own,
              {SqlValue::int64(900)});
}

}  // namespace
}  // namespace tarvel::statements
