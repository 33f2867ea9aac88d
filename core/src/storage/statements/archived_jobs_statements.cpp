/*
 * Builds every statement over archived_jobs as a value for one dialect by composing the sql
 * layer's Select, Insert and Delete builders; nothing here runs a query. The two listing families
 * share their column list and the keyset condition after_cursor, and differ only in the instant
 * they order by (completed_at or created_at) and in paging by OFFSET or by a cursor. Purge batches
 * and retention counts go through the TTL history helpers with kHistory, so the id batch and the
 * COUNT form of each rule use one condition. Namespace conditions come from admitted_by, which
 * yields nothing for a caller without a namespace, and the static_asserts tie the row mappings to
 * the table's column lists at compile time.
 */
#include "storage/statements/archived_jobs_statements.h"

#include "storage/statements/namespace_conditions.h"

#include <utility>

#include "storage/schema/archived_jobs_table.h"
#include "storage/sql/builder.h"
#include "storage/sql/shape_memo.h"
#include "storage/statements/ttl_history.h"

namespace tarvel::statements {

using sql::archived_jobs;
using sql::col;
using sql::Cond;
using sql::Dialect;
using sql::Statement;

namespace {

// The status code of Complete as the int32 that is bound, converted once so every Complete test
// binds the same value.
constexpr int32_t kComplete = static_cast<int32_t>(JobStatus::Complete);

// (a < c) OR ((a = c) AND (id < i)): the rows strictly after the cursor in
// the order a DESC, id DESC. NULL in `a` never matches.
Cond after_cursor(const sql::Column& instant, const KeysetCursor& cursor) {
  // Worked case: for the cursor {millis 1000, id "b"}, a row at 999 matches, a row at 1000 matches
  // only with an id below "b" such as "a", and a row at 1001 never does.
  return col(instant) < cursor.millis || (col(instant) == cursor.millis && col(archived_jobs.id) < cursor.id);
}

std::string contains_pattern(const std::string& text) {
  // For "timeout" the bind is "%timeout%"; an empty text gives "%%", which LIKE matches against
  // any non-NULL value.
  return "%" + text + "%";
}

// Each present filter adds one condition through and_where, in a fixed order that also fixes the
// bind order; with every filter absent there is no WHERE. The cursor is not applied here, so the
// offset page can ignore it, and the Select is returned unbuilt so each caller appends its own
// ORDER BY and paging.
sql::Select filtered_listing(const JobsListing& f) {
  sql::Select s;
  s.columns(archived_jobs.listing).from(archived_jobs);
  if (f.status) s.and_where(col(archived_jobs.status) == static_cast<int32_t>(*f.status));
  if (f.queue) s.and_where(col(archived_jobs.queue) == *f.queue);
  if (f.task_name) s.and_where(col(archived_jobs.task_name) == *f.task_name);
  if (f.metadata_like) {
    s.and_where(sql::like(col(archived_jobs.metadata), contains_pattern(*f.metadata_like)));
  }
  if (f.error_like) {
    s.and_where(sql::like(col(archived_jobs.error), contains_pattern(*f.error_like)));
  }
  // Both bounds are inclusive; a created_after later than created_before leaves no row.
  if (f.created_after) s.and_where(col(archived_jobs.created_at) >= *f.created_after);
  if (f.created_before) s.and_where(col(archived_jobs.created_at) <= *f.created_before);
  if (f.namespace_) s.and_where(col(archived_jobs.namespace_) == *f.namespace_);
  return s;
}

// The table's time-to-live description (ttl_history.h).
constexpr TtlHistoryTable kHistory{archived_jobs, archived_jobs.id, archived_jobs.result_ttl_ms,
                                   archived_jobs.completed_at};

// Shorthand over the TTL history helper with kHistory bound, so every id batch in this file
// selects archived_jobs ids.
Statement ids_where(Dialect d, const Cond& cond, int64_t limit) {
  return select_ttl_history_ids(d, kHistory, cond, limit);
}

// The COUNT counterpart of ids_where, over the same kHistory description.
Statement count_where(Dialect d, const Cond& cond) {
  return count_ttl_history(d, kHistory, cond);
}

}  // namespace

// Invariant: the mappings are the descriptor's select lists, column for
// column.
static_assert(sql::columns_of(kArchivedJobRow) == sql::ArchivedJobsTable::all);
static_assert(sql::columns_of(kArchivedJobListRow) == sql::ArchivedJobsTable::listing);

Statement insert_archived_jobs(Dialect d, const Job& job) {
  // A function-local static, so one memo is created once and shared by every call, for both
  // dialects.
  static sql::ShapeMemo memo;
  // The static_assert above guarantees that kArchivedJobRow.fields lines up with archived_jobs.all
  // column for column.
  return sql::insert_record(memo, d, archived_jobs, archived_jobs.all, kArchivedJobRow.fields, job);
}

Statement select_archived_jobs_by_id(Dialect d, std::string_view id) {
  // The limit is passed as int64_t so it becomes a bound placeholder rather than literal text.
  return sql::Select()
      .columns(archived_jobs.all)
      .from(archived_jobs)
      .where(col(archived_jobs.id) == id)
      .limit(int64_t{1})
      .build(d);
}

// The id list is taken by value so a caller's vector can be moved straight into the in_list bind.
Statement select_archived_jobs_by_ids(Dialect d, std::vector<std::string> ids) {
  return sql::Select()
      .columns(archived_jobs.all)
      .from(archived_jobs)
      .where(sql::in_list(archived_jobs.id, std::move(ids)))
      .build(d);
}

Statement select_archived_jobs_statuses_by_ids(Dialect d, std::vector<std::string> ids) {
  return sql::Select()
      .columns({archived_jobs.id, archived_jobs.status, archived_jobs.namespace_})
      .from(archived_jobs)
      .where(sql::in_list(archived_jobs.id, std::move(ids)))
      .build(d);
}

Statement count_archived_jobs_among_not_complete(Dialect d, std::vector<std::string> dependency_ids) {
  // Example: for dependencies {a, b, c}, with a archived as Complete, b archived as Failed and c
  // not in the table, the count is 1.
  return count_where(
      d, sql::in_list(archived_jobs.id, std::move(dependency_ids)) && col(archived_jobs.status) != kComplete);
}

Statement select_archived_jobs_listing(Dialect d, const NamespaceScope& scope, int64_t limit,
                                       int64_t offset) {
  sql::Select s;
  s.columns(archived_jobs.listing).from(archived_jobs);
  // The namespace is the only condition here, so plain where serves.
  if (auto c = admitted_by(archived_jobs.namespace_, scope)) s.where(*c);
  // The id tie-breaker matches after_cursor's order, so offset and keyset pages sort rows of one
  // millisecond alike.
  return s.order_by({sql::desc(archived_jobs.completed_at), sql::desc(archived_jobs.id)})
      .limit(limit)
      .offset(offset)
      .build(d);
}

Statement select_archived_jobs_listing_after(Dialect d, const NamespaceScope& scope,
                                             const std::optional<KeysetCursor>& cursor, int64_t limit) {
  sql::Select s;
  s.columns(archived_jobs.listing).from(archived_jobs);
  if (auto c = admitted_by(archived_jobs.namespace_, scope)) s.and_where(*c);
  // An absent cursor asks for the first page: no keyset condition, only the namespace and LIMIT.
  if (cursor) s.and_where(after_cursor(archived_jobs.completed_at, *cursor));
  return s.order_by({sql::desc(archived_jobs.completed_at), sql::desc(archived_jobs.id)})
      .limit(limit)
      .build(d);
}

Statement select_archived_jobs_filtered(Dialect d, const JobsListing& filter, int64_t limit, int64_t offset) {
  // filter.cursor is never read on this path; only limit and offset page it.
  return filtered_listing(filter)
      .order_by({sql::desc(archived_jobs.created_at), sql::desc(archived_jobs.id)})
      .limit(limit)
      .offset(offset)
      .build(d);
}

Statement select_archived_jobs_filtered_after(Dialect d, const JobsListing& filter, int64_t limit) {
  sql::Select s = filtered_listing(filter);
  // The cursor runs over created_at here, so its millis must be the created_at of the previous
  // page's last row, not its completed_at.
  if (filter.cursor) s.and_where(after_cursor(archived_jobs.created_at, *filter.cursor));
  return s.order_by({sql::desc(archived_jobs.created_at), sql::desc(archived_jobs.id)}).limit(limit).build(d);
}

Statement count_archived_jobs_by_status(Dialect d, const std::optional<std::string>& queue,
                                        const NamespaceScope& scope) {
  sql::Select s;
  // count_of(id) counts rows per status, since id is the row's key.
  s.columns({archived_jobs.status, sql::count_of(archived_jobs.id)}).from(archived_jobs);
  if (queue) s.and_where(col(archived_jobs.queue) == *queue);
  if (auto c = admitted_by(archived_jobs.namespace_, scope)) s.and_where(*c);
  return s.group_by({archived_jobs.status}).build(d);
}

Statement count_archived_jobs_by_queue_status(Dialect d, const NamespaceScope& scope) {
  sql::Select s;
  s.columns({archived_jobs.queue, archived_jobs.status, sql::count_of(archived_jobs.id)}).from(archived_jobs);
  if (auto c = admitted_by(archived_jobs.namespace_, scope)) s.where(*c);
  return s.group_by({archived_jobs.queue, archived_jobs.status}).build(d);
}

Statement select_archived_jobs_complete_ids_before(Dialect d, int64_t cutoff, int64_t limit) {
  // Only Complete rows are selected, whatever their result_ttl_ms, unlike the window and own-TTL
  // rules below.
  return ids_where(d, col(archived_jobs.status) == kComplete && col(archived_jobs.completed_at) < cutoff,
                   limit);
}

Statement select_archived_jobs_window_expired_ids(Dialect d, int64_t cutoff, int64_t limit) {
  return ids_where(d, ttl_window_expired(kHistory, cutoff), limit);
}

Statement count_archived_jobs_window_expired(Dialect d, int64_t cutoff) {
  return count_where(d, ttl_window_expired(kHistory, cutoff));
}

Statement select_archived_jobs_own_ttl_expired_ids(Dialect d, int64_t now, int64_t limit) {
  return ids_where(d, ttl_own_expired(kHistory, now), limit);
}

Statement count_archived_jobs_own_ttl_expired(Dialect d, int64_t now) {
  return count_where(d, ttl_own_expired(kHistory, now));
}

Statement delete_archived_jobs_by_ids(Dialect d, std::vector<std::string> ids) {
  return sql::Delete(archived_jobs).where(sql::in_list(archived_jobs.id, std::move(ids))).build(d);
}

}  // namespace tarvel::statements
