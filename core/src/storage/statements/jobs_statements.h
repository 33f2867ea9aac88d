// The statements over the `jobs` table, one builder per statement, each
// rendering either dialect. Every SQL storage operation that reads or writes
// live jobs takes its statement from here; the texts are a contract (golden
// tests pin them in both dialects).
//
// Shapes (PostgreSQL shown; SQLite writes backticks and "?", and an id list
// as "IN (?, ...)" with one bind per element, "1=0" when empty):
//
//   whole row    the 25 columns of Job in field order ("topic" and
//                "subscription_name" are never read back)
//   listing row  the whole row without "payload" and "result" (23 columns)
//   conditions   every comparison in its own parentheses, AND/OR operands
//                grouped, WHERE adding the outermost pair:
//                  WHERE ((("jobs"."unique_key" = $1) AND
//                          ("jobs"."status" = ANY($2))) AND ("jobs"."namespace" IS NULL))
//   locks        PostgreSQL only, last: the dequeue scan ends
//                " FOR UPDATE SKIP LOCKED", the debounce slot and the locking
//                attempt read " FOR UPDATE"
//   limits       always bound (int8); a lookup of one row binds 1
//
// Namespace rules: the two readings of a NamespaceScope
// (namespace_conditions.h). "Exact" statements (dequeue, debounce slot, live
// unique key) read it strictly and test "namespace" IS NULL when the caller
// has no namespace, so such a caller never sees namespaced jobs. "Optional"
// statements (listings, statistics, the composed updates) read it broadly:
// without a namespace they leave the condition out and cover every
// namespace. Each builder says which it keeps.
//
// Status codes are bound as int4 (JobStatus), instants and durations as
// int8. Builders are pure: they hold no state and may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/batch.h"
#include "model/job.h"
#include "model/jobs_listing.h"
#include "model/namespace_scope.h"
#include "storage/schema/jobs_table.h"
#include "storage/sql/builder.h"
#include "storage/sql/statement.h"
#include "storage/statements/job_columns.h"

namespace tarvel::statements {

using sql::Dialect;
using sql::Statement;

// ---- select lists ---------------------------------------------------------------

// The whole row read as a Job: the 23 columns jobs and archived_jobs share
// (job_columns.h), then has_deps and debounce_key. "topic" and
// "subscription_name" are never read back.
inline constexpr auto kJobRow =
    sql::row_columns<Job>(std::tuple_cat(job_columns::whole<sql::JobsTable>(), job_columns::live()));

// The listing row read as a Job: the whole row without payload and result,
// which the Job leaves empty.
inline constexpr auto kJobListRow =
    sql::row_columns<Job>(std::tuple_cat(job_columns::listing<sql::JobsTable>(), job_columns::live()));

// Their select lists: 25 and 23 columns in Job order.
inline constexpr std::array<sql::Column, 25> kJobsRow = sql::columns_of(kJobRow);
inline constexpr std::array<sql::Column, 23> kJobsListRow = sql::columns_of(kJobListRow);

// ---- rows read back -------------------------------------------------------------

// The cancellation check of a running job.
struct CancelCheckRow {
  int32_t cancel_requested = 0;
  std::optional<std::string> namespace_;
  static constexpr auto columns() {
    return std::tuple{&CancelCheckRow::cancel_requested, &CancelCheckRow::namespace_};
  }
};

// The attempt fence of a durable step or a result.
struct AttemptFenceRow {
  int32_t status = 0;
  int32_t retry_count = 0;
  std::optional<std::string> namespace_;
  static constexpr auto columns() {
    return std::tuple{&AttemptFenceRow::status, &AttemptFenceRow::retry_count, &AttemptFenceRow::namespace_};
  }
};

// A job's status by id, with the namespace it is stored under: what a read
// of many jobs' statuses needs of each row (live or archived).
struct JobStatusRow {
  std::string id;
  int32_t status = 0;
  std::optional<std::string> namespace_;
  static constexpr auto columns() {
    return std::tuple{&JobStatusRow::id, &JobStatusRow::status, &JobStatusRow::namespace_};
  }
};

// One group of the status statistics.
struct StatusCount {
  int32_t status = 0;
  int64_t count = 0;
  static constexpr auto columns() { return std::tuple{&StatusCount::status, &StatusCount::count}; }
};

struct QueueStatusCount {
  std::string queue;
  int32_t status = 0;
  int64_t count = 0;
  static constexpr auto columns() {
    return std::tuple{&QueueStatusCount::queue, &QueueStatusCount::status, &QueueStatusCount::count};
  }
};

// The oldest pending delivery of one subscription (min may be NULL only on
// an empty group, which GROUP BY never yields).
struct SubscriptionOldestPendingRow {
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
  std::optional<int64_t> oldest_created_at;
  static constexpr auto columns() {
    return std::tuple{&SubscriptionOldestPendingRow::topic, &SubscriptionOldestPendingRow::subscription_name,
                      &SubscriptionOldestPendingRow::oldest_created_at};
  }
};

struct SubscriptionStatusCount {
  std::optional<std::string> topic;
  std::optional<std::string> subscription_name;
  int32_t status = 0;
  int64_t count = 0;
  static constexpr auto columns() {
    return std::tuple{&SubscriptionStatusCount::topic, &SubscriptionStatusCount::subscription_name,
                      &SubscriptionStatusCount::status, &SubscriptionStatusCount::count};
  }
};

// ---- id lists on SQLite ---------------------------------------------------------

// Most elements one SQLite list condition binds. SQLite refuses a statement
// with more parameters than its build allows (999 on old builds, 32766 on
// current ones); a longer list is split and the statement run per chunk.
inline constexpr size_t kSqliteListChunk = 500;

// The chunks in which a list is bound: the whole list on PostgreSQL (one
// array bind, whatever its length), pieces of at most kSqliteListChunk on
// SQLite. An empty list gives one empty chunk, so a statement still runs.
std::vector<std::vector<std::string>> id_list_chunks(Dialect dialect, std::span<const std::string> ids);

// ---- SELECT ---------------------------------------------------------------------

// Due jobs of one queue, best first: listing row, status Pending, due at or
// before `now`, exact namespace; priority DESC then scheduled_at and id ASC
// (both DESC with `lifo`); LIMIT; PostgreSQL ends " FOR UPDATE SKIP LOCKED".
Statement select_jobs_dequeue(Dialect d, std::string_view queue, int64_t now, const NamespaceScope& scope,
                              bool lifo, int64_t limit);

// Pending jobs of one debounce key, oldest first (created_at, id ASC),
// exact namespace, at most kDebounceCandidates; PostgreSQL locks them
// (" FOR UPDATE"). The status is the constant 0 in the text, and SQLite
// reads "jobs" INDEXED BY the index below:
//   ... FROM `jobs` INDEXED BY `idx_jobs_debounce_key` WHERE (((`jobs`.
//   `debounce_key` = ?) AND (`jobs`.`status` = 0)) AND (`jobs`.`namespace`
//   IS NULL)) ORDER BY ...
inline constexpr int64_t kDebounceCandidates = 8;
inline constexpr std::string_view kJobsDebounceKeyIndex = "idx_jobs_debounce_key";
Statement select_jobs_debounce_slot(Dialect d, std::string_view debounce_key, const NamespaceScope& scope);

// The whole row of one job: WHERE ("jobs"."id" = $1) LIMIT $2 (1).
Statement select_jobs_row_by_id(Dialect d, std::string_view id);

// The whole rows among an id list (many jobs looked up at once):
// WHERE ("jobs"."id" = ANY($1)); SQLite writes IN (?, ...) and "1=0" for no
// ids. No order. Bind the list in id_list_chunks pieces on SQLite.
Statement select_jobs_rows_by_ids(Dialect d, std::vector<std::string> ids);
// The same jobs as JobStatusRow: SELECT "jobs"."id", "jobs"."status",
// "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = ANY($1)). No order.
Statement select_jobs_statuses_by_ids(Dialect d, std::vector<std::string> ids);

// The whole row of the live job holding a unique key, LIMIT 1, written so
// that it seeks idx_jobs_unique_key on its whole key: unique_key equal,
// status in the constant list (0, 1), and the exact namespace in the
// index's form (namespace_conditions.h, owned_by_key):
//   WHERE ((("jobs"."unique_key" = $1) AND ("jobs"."status" IN (0, 1))) AND
//          ((("jobs"."namespace" IS NULL) IS TRUE) AND
//           (COALESCE("jobs"."namespace", '') = $2))) LIMIT $3
// (IS FALSE with a namespace; SQLite writes "= 1" / "= 0"). It binds no
// list, so SQLite keeps the prepared statement too.
Statement select_jobs_live_by_unique_key(Dialect d, std::string_view unique_key, const NamespaceScope& scope);

// Pending jobs whose expiry has passed (expires_at set and < now), at most
// `limit` whole rows.
Statement select_jobs_expired_pending(Dialect d, int64_t now, int64_t limit);

// Whether any pending job's expiry has passed, on SQLite: the id of at most
// one, read through idx_jobs_expires_at, which holds only the jobs that
// carry an expiry. Without statistics SQLite reads the scan above through
// idx_jobs_status, every pending job's row; this read costs a seek when no
// job expires, so the scan runs only when one does.
//   SELECT `jobs`.`id` FROM `jobs` INDEXED BY `idx_jobs_expires_at` WHERE
//   (((`jobs`.`expires_at` IS NOT NULL) AND (`jobs`.`expires_at` < ?)) AND
//   (`jobs`.`status` = ?)) LIMIT ?
inline constexpr std::string_view kJobsExpiresAtIndex = "idx_jobs_expires_at";
Statement select_jobs_expired_pending_probe(int64_t now);

// The whole row of one job in one status, optional namespace, LIMIT 1:
// WHERE ((("jobs"."id" = $1) AND ("jobs"."status" = $2)) AND
// ("jobs"."namespace" = $3)) LIMIT $4; without a namespace
// WHERE (("jobs"."id" = $1) AND ("jobs"."status" = $2)) LIMIT $3.
Statement select_jobs_row_by_id_status(Dialect d, std::string_view id, JobStatus status,
                                       const NamespaceScope& scope = NamespaceScope::any());

// Pending whole rows of one queue / of one task, at most `limit`.
Statement select_jobs_pending_by_queue(Dialect d, std::string_view queue, int64_t limit);
Statement select_jobs_pending_by_task(Dialect d, std::string_view task_name, int64_t limit);

// Whole rows among an id list in one status, optional namespace (the
// dependency cascade). Bind the list in id_list_chunks pieces on SQLite.
Statement select_jobs_rows_by_ids_status(Dialect d, std::vector<std::string> ids, JobStatus status,
                                         const NamespaceScope& scope);

// Listing rows among an id list in one status, optional namespace (orphan
// recovery).
Statement select_jobs_list_rows_by_ids_status(Dialect d, std::vector<std::string> ids, JobStatus status,
                                              const NamespaceScope& scope);

// Running jobs past their timeout, listing rows, optional namespace:
// started_at set, a timeout set (timeout_ms > 0: 0 means none) and
// ("jobs"."timeout_ms" < ($n - "jobs"."started_at")), which is
// started_at + timeout_ms < now without the sum that overflows int8 on
// PostgreSQL for a huge timeout.
Statement select_jobs_timed_out(Dialect d, int64_t now, const NamespaceScope& scope);

// Running jobs that started strictly before `cutoff`, listing rows,
// optional namespace (the search for running jobs nobody claimed).
Statement select_jobs_running_started_before(Dialect d, int64_t cutoff, const NamespaceScope& scope);

// The whole row of one job, LIMIT 1; PostgreSQL ends it " FOR SHARE", so the
// row cannot change (nor be archived) until the reading transaction ends:
// the dependency check of an enqueue, which must see its edges written
// before a cancel of the dependency looks for them.
Statement select_jobs_row_by_id_for_share(Dialect d, std::string_view id);

// cancel_requested and namespace of one job, LIMIT 1.
Statement select_jobs_cancel_flag(Dialect d, std::string_view id);

// The ids among a list whose cancellation is requested (the jobs a worker
// runs): SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."id" = ANY($1)) AND
// ("jobs"."cancel_requested" != $2)) with 0; SQLite writes IN (?, ...) and
// "1=0" for no ids. Bind the list in id_list_chunks pieces on SQLite.
Statement select_jobs_cancel_requested_among(Dialect d, std::vector<std::string> ids);

// status, retry_count and namespace of one job, LIMIT 1; `for_update`
// (PostgreSQL only) ends it " FOR UPDATE".
Statement select_jobs_attempt(Dialect d, std::string_view id, bool for_update = false);

// ---- counts and statistics --------------------------------------------------------

// SELECT COUNT(*) ... WHERE (("jobs"."queue" = $1) AND ("jobs"."status" = $2))
Statement count_jobs_by_queue_status(Dialect d, std::string_view queue, JobStatus status);

// SELECT COUNT(*) ... WHERE (("jobs"."task_name" = $1) AND ("jobs"."status" = $2))
Statement count_jobs_by_task_status(Dialect d, std::string_view task_name, JobStatus status);

// Running jobs of one task: SELECT COUNT(*) ... WHERE
// (("jobs"."task_name" = $1) AND ("jobs"."status" = $2)) and, with a
// namespace (optional rule), AND ("jobs"."namespace" = $3) around them.
Statement count_jobs_running_by_task(Dialect d, std::string_view task_name, const NamespaceScope& scope);

// Jobs among `ids` still in `jobs` without being Complete: the readiness
// test of a dependent job. Bind at most one id_list_chunks piece per
// statement on SQLite and add the counts.
Statement count_jobs_unfinished_among(Dialect d, std::vector<std::string> ids);

// Status counts (StatusCount rows), grouped by status: over every job, one
// queue, one namespace, or both. Optional namespace rule.
Statement count_jobs_by_status(Dialect d, const std::optional<std::string>& queue,
                               const NamespaceScope& scope);

// Queue and status counts (QueueStatusCount rows), grouped by queue and
// status; optional namespace rule.
Statement count_jobs_by_queue_and_status(Dialect d, const NamespaceScope& scope);

// Per subscription, the oldest pending delivery's created_at.
Statement select_jobs_backlog_oldest(Dialect d);

// Per subscription and status, the count of pending and running deliveries.
Statement select_jobs_backlog_status_counts(Dialect d);

// ---- listings -------------------------------------------------------------------

// An offset page, newest first: ORDER BY created_at DESC, id DESC LIMIT $n
// OFFSET $n. The id breaks ties, so that rows of one millisecond keep one
// order from page to page (none repeated, none skipped).
Statement select_jobs_listing(Dialect d, const JobsListing& filter, int64_t limit, int64_t offset);

// A keyset page: the filters, then the cursor condition, ORDER BY
// created_at DESC, id DESC LIMIT $n.
Statement select_jobs_listing_after(Dialect d, const JobsListing& filter, int64_t limit);

// ---- UPDATE ---------------------------------------------------------------------

// The claim of a dequeued job: Running with started_at, only while Pending.
Statement update_jobs_claim(Dialect d, std::string_view id, int64_t now);

// A job a dequeue took and could not hand over, back to Pending with
// started_at cleared, only while it is still Running under that dequeue
// (started_at as the dequeue stamped it):
// UPDATE "jobs" SET "status" = $1, "started_at" = $2 WHERE
//   ((("jobs"."id" = $3) AND ("jobs"."status" = $4)) AND ("jobs"."started_at" = $5))
Statement update_jobs_release_taken(Dialect d, std::string_view id, int64_t started_at);

// The slide of a debounced job's due time, with or without a new payload.
Statement update_jobs_due(Dialect d, std::string_view id, int64_t scheduled_at);
Statement update_jobs_due_payload(Dialect d, std::string_view id, int64_t scheduled_at, Bytes payload);

// A retry: Pending at `scheduled_at`, retry_count raised by one in the
// database, started_at/completed_at/error cleared; optional namespace.
Statement update_jobs_retry(Dialect d, std::string_view id, int64_t scheduled_at,
                            const NamespaceScope& scope);

// Back to Pending at `scheduled_at` without touching retry_count.
Statement update_jobs_reschedule(Dialect d, std::string_view id, int64_t scheduled_at,
                                 const NamespaceScope& scope);

// A stuck running job back to Pending at `now`, its cancellation cleared.
Statement update_jobs_requeue(Dialect d, std::string_view id, int64_t now);

// A durable sleep: Pending until `wake_at`, only while Running.
Statement update_jobs_sleep(Dialect d, std::string_view id, int64_t wake_at);

// The cancellation request of a running job; optional namespace.
Statement update_jobs_cancel_requested(Dialect d, std::string_view id, const NamespaceScope& scope);

// A job's progress (0..100, checked by the caller); optional namespace.
Statement update_jobs_progress(Dialect d, std::string_view id, int32_t progress, const NamespaceScope& scope);

// ---- INSERT / DELETE ------------------------------------------------------------

// The columns of a new job's row, in table order: every column but the five
// an attempt writes (started_at, completed_at, result, error, progress),
// which keep their defaults.
inline constexpr std::array<sql::Column, 22> kJobsInsertColumns = [] {
  std::array<sql::Column, 22> out{};
  size_t n = 0;
  for (const sql::Column& c : sql::jobs.all) {
    if (c == sql::jobs.started_at || c == sql::jobs.completed_at || c == sql::jobs.result ||
        c == sql::jobs.error || c == sql::jobs.progress) {
      continue;
    }
    out[n++] = c;
  }
  return out;
}();

// The values of a new job's row: the job's fields as kJobRow writes them
// (the status as its code), topic and subscription_name from the pair, and
// cancel_requested 0 whatever the job holds. The nine optional values are
// absent when unset (DEFAULT on PostgreSQL, left out on SQLite).
sql::InsertRow new_job_insert_values(const NewJobRow& row);

// One new job.
Statement insert_jobs(Dialect d, const NewJobRow& row);

// Most rows of one multi-row INSERT (50 rows of 22 values: 1100 binds).
inline constexpr size_t kJobsInsertGroup = 50;

// Several new jobs in one statement, PostgreSQL only (callers keep to
// kJobsInsertGroup rows). No rows renders the statement that changes nothing.
Statement insert_jobs_batch(Dialect d, std::span<const NewJobRow> rows);

// The inserts of the new jobs of one batch: the statements insert_jobs and
// insert_jobs_batch build, with each text written once per row shape (which
// optional values a row lacks) and reused for every later row of that shape
// (sql::InsertShapes). One object per batch, used by one thread.
class JobsInsertBatch {
 public:
  explicit JobsInsertBatch(Dialect d);
  Statement insert_jobs(const NewJobRow& row);
  Statement insert_jobs_batch(std::span<const NewJobRow> rows);

 private:
  sql::InsertShapes shapes_;
};

// DELETE FROM "jobs" WHERE ("jobs"."id" = $1): the step after a finished
// job's archived copy is written.
Statement delete_jobs_by_id(Dialect d, std::string_view id);

// ---- hand-written ---------------------------------------------------------------

// The transaction-scoped advisory lock of a debounce key (PostgreSQL only):
// "SELECT pg_advisory_xact_lock($1)".
Statement select_jobs_debounce_lock(int64_t lock_id);

// The lock id of a debounce key: FNV-1a (64-bit) over "tarvel:debounce:",
// the namespace (nothing when absent), the byte 0x1F and the key; the
// unsigned hash reinterpreted as int8.
int64_t debounce_lock_id(const NamespaceScope& scope, std::string_view key);

}  // namespace tarvel::statements
