// The statements over `archived_jobs`, built for one dialect.
//
// Each function returns one complete Statement (text plus binds in
// placeholder order); none runs anything. Texts are shown for PostgreSQL
// with `A` the whole-row list and `R` the listing list of
// archived_jobs_table.h, every column written "archived_jobs"."col"; SQLite
// quotes with backticks and writes "?" for each placeholder.
//
// Namespace rule: every scope here is read broadly (namespace_scope.h): a
// caller without a namespace adds no condition and matches rows of every
// namespace (NULL included); one with a namespace matches only rows whose
// namespace equals it, so rows without a namespace are then left out.
//
// Id lists (the dependency count) are one text[] bind on PostgreSQL and one
// bind per id on SQLite ("1=0" for none); a SQLite list with ids makes the
// statement uncacheable. Every other statement here is cacheable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/schema/archived_jobs_table.h"
#include "storage/sql/statement.h"
#include "storage/statements/job_columns.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel::statements {

// ---- rows ---------------------------------------------------------------------

// A job as the archive holds it (job_columns.h): the whole row, `A` (23
// columns, archived_jobs_table.h `all`), and the listing row, `R` (21
// columns, `listing`), each read as a Job with has_deps false and no
// debounce_key; a listing also without payload and result.
inline constexpr auto kArchivedJobRow = sql::row_columns<Job>(job_columns::whole<sql::ArchivedJobsTable>());
inline constexpr auto kArchivedJobListRow =
    sql::row_columns<Job>(job_columns::listing<sql::ArchivedJobsTable>());

// ---- insert -------------------------------------------------------------------

// The move of one finished job: INSERT INTO "archived_jobs" (23 columns)
// VALUES (...), every field as the job holds it (its final status as its
// code, cancel_requested as 0 or 1); has_deps and debounce_key are dropped.
// The eleven optional fields (started_at, completed_at, result, error,
// unique_key, progress, metadata, notes, expires_at, result_ttl_ms,
// namespace) are absent when unset: "DEFAULT" on PostgreSQL, left out with
// their column on SQLite. No conflict clause: an id the table already holds
// fails with the engine's unique violation.
sql::Statement insert_archived_jobs(sql::Dialect d, const Job& job);

// ---- lookups ------------------------------------------------------------------

// SELECT A FROM "archived_jobs" WHERE (id = $1) LIMIT $2; binds the id and 1.
// Read as kArchivedJobRow; no row means the job is not archived either.
sql::Statement select_archived_jobs_by_id(sql::Dialect d, std::string_view id);

// The same rows among an id list: SELECT A FROM "archived_jobs" WHERE
// (id = ANY($1)), no order; SQLite binds one id per placeholder ("1=0" for
// none), in id_list_chunks pieces. Read as kArchivedJobRow.
sql::Statement select_archived_jobs_by_ids(sql::Dialect d, std::vector<std::string> ids);
// The same jobs' id, status and namespace (read as JobStatusRow), in the
// same pieces.
sql::Statement select_archived_jobs_statuses_by_ids(sql::Dialect d, std::vector<std::string> ids);

// The archived half of the dependency check of a dequeue:
// SELECT COUNT(*) FROM "archived_jobs" WHERE ((id = ANY($1)) AND (status != $2)),
// binds the dependency ids and 2 (Complete). Read as one int64. A dependency
// archived with any status but Complete counts; an id absent here does not.
sql::Statement count_archived_jobs_among_not_complete(sql::Dialect d,
                                                      std::vector<std::string> dependency_ids);

// ---- listings -----------------------------------------------------------------

// The offset page, newest completion first:
// SELECT R FROM "archived_jobs"[ WHERE (namespace = $1)]
//   ORDER BY completed_at DESC, id DESC LIMIT $n OFFSET $n+1
// (the id keeps rows of one millisecond in one order across pages).
// Rows without completed_at come first on PostgreSQL and last on SQLite.
// Read as kArchivedJobListRow.
sql::Statement select_archived_jobs_listing(sql::Dialect d, const NamespaceScope& scope, int64_t limit,
                                            int64_t offset);

// The keyset page: the rows strictly after `cursor` (its millis is the
// completed_at, its id the id of the last row of the previous page) in the
// order completed_at DESC, id DESC. Conditions in order: the namespace, then
// the keyset ((completed_at < c) OR ((completed_at = c) AND (id < i))),
// binds c, c, i; then LIMIT. No OFFSET. A row without completed_at never
// matches the keyset.
sql::Statement select_archived_jobs_listing_after(sql::Dialect d, const NamespaceScope& scope,
                                                  const std::optional<KeysetCursor>& cursor, int64_t limit);

// The archived half of the filtered job listing, with the listing's own
// filter (jobs_statements.h), applied to archived_jobs: each present filter
// adds one condition, in this order: status =, queue =, task_name =,
// metadata LIKE, error LIKE, created_at >=, created_at <=, namespace =. The
// two LIKE filters bind "%" + text + "%" (unescaped: "%" and "_" in the text
// keep their LIKE meaning). Conditions accumulate left to right: (C1), then
// ((C1) AND (C2)), ...
//
// The offset page ignores the cursor:
// SELECT R FROM "archived_jobs"[ WHERE filters] ORDER BY created_at DESC, id DESC
//   LIMIT $n OFFSET $n+1.
sql::Statement select_archived_jobs_filtered(sql::Dialect d, const JobsListing& filter, int64_t limit,
                                             int64_t offset);

// The keyset page: the filters, then the cursor over (created_at, id) last
// ((created_at < c) OR ((created_at = c) AND (id < i))), binds c, c, i;
// ORDER BY created_at DESC, id DESC LIMIT $n. No OFFSET.
sql::Statement select_archived_jobs_filtered_after(sql::Dialect d, const JobsListing& filter, int64_t limit);

// ---- counts -------------------------------------------------------------------

// SELECT status, count(id) FROM "archived_jobs"[ WHERE cond] GROUP BY status,
// cond being none, (queue = $1), (namespace = $1), or
// ((queue = $1) AND (namespace = $2)). Read as StatusCount
// (jobs_statements.h); an empty table yields no rows.
sql::Statement count_archived_jobs_by_status(sql::Dialect d, const std::optional<std::string>& queue,
                                             const NamespaceScope& scope);

// SELECT queue, status, count(id) FROM "archived_jobs"[ WHERE (namespace = $1)]
//   GROUP BY queue, status. Read as QueueStatusCount (jobs_statements.h).
sql::Statement count_archived_jobs_by_queue_status(sql::Dialect d, const NamespaceScope& scope);

// ---- purge batches and retention counts -------------------------------------------

// One purge batch of Complete rows finished before `cutoff`:
// SELECT id FROM "archived_jobs" WHERE ((status = $1) AND (completed_at < $2))
//   LIMIT $3; binds 2, cutoff, limit.
sql::Statement select_archived_jobs_complete_ids_before(sql::Dialect d, int64_t cutoff, int64_t limit);

// The table-window rule: rows without their own result_ttl_ms, finished
// before `cutoff`:
//   WHERE ((result_ttl_ms IS NULL) AND (completed_at < $1))
// as a purge batch (SELECT id ... LIMIT $2) and as a count (SELECT COUNT(*)).
sql::Statement select_archived_jobs_window_expired_ids(sql::Dialect d, int64_t cutoff, int64_t limit);
sql::Statement count_archived_jobs_window_expired(sql::Dialect d, int64_t cutoff);

// The own-TTL rule: rows whose completed_at + result_ttl_ms is strictly below
// `now` (equality stays), tested without forming the sum, which could
// overflow int8 for a huge TTL:
//   WHERE (((result_ttl_ms IS NOT NULL) AND (completed_at IS NOT NULL))
//          AND (result_ttl_ms < ($1 - completed_at)))
// as a purge batch and as a count.
sql::Statement select_archived_jobs_own_ttl_expired_ids(sql::Dialect d, int64_t now, int64_t limit);
sql::Statement count_archived_jobs_own_ttl_expired(sql::Dialect d, int64_t now);

// The removal of purged archived jobs by id (the last step of the purge of
// archived jobs, after their edges, replays, errors, logs and metrics):
// DELETE FROM "archived_jobs" WHERE ("archived_jobs"."id" = ANY($1));
// SQLite writes IN (?, ...), "1=0" for no ids.
sql::Statement delete_archived_jobs_by_ids(sql::Dialect d, std::vector<std::string> ids);

}  // namespace tarvel::statements
