/*
 * Builds the statements over the jobs table in both dialects: reads for dispatch, debounce and
 * cancellation, counts and statistics, listings, status transitions, inserts, and the PostgreSQL
 * advisory lock for debouncing. Helpers in the anonymous namespaces supply the two column sets
 * (whole row or list row), the stored status codes and the shared assignments that move a job back
 * to Pending. Several builders keep a function-local static ShapeMemo and pass it a small shape
 * number telling apart the texts they can produce; those given a bind list must list values in
 * placeholder order. id_list_chunks splits long id lists for SQLite.
 */
#include "storage/statements/jobs_statements.h"

#include "storage/sql/shape_memo.h"
#include "storage/statements/namespace_conditions.h"

#include <algorithm>
#include <utility>

namespace tarvel::statements {

using sql::and_then;
using sql::asc;
using sql::col;
using sql::Cond;
using sql::SqlValue;
using sql::count_of;
using sql::count_star;
using sql::Delete;
using sql::desc;
using sql::in_list;
using sql::InsertRow;
using sql::is_not_null;
using sql::is_null;
using sql::jobs;
using sql::min_of;
using sql::Select;
using sql::Update;

namespace {

// The enum's underlying value is what the status column stores and what every comparison binds.
int32_t code(JobStatus s) {
  return static_cast<int32_t>(s);
}

// kJobsRow is the whole row (every column of Job); list_rows uses kJobsListRow, the listing's
// column set.
Select whole_rows() {
  Select s;
  s.columns(kJobsRow).from(jobs);
  return s;
}

Select list_rows() {
  Select s;
  s.columns(kJobsListRow).from(jobs);
  return s;
}

// A job back to Pending, due at `due`: the first two assignments of every
// statement that returns a job to the queue.
Update pending_due(int64_t due) {
  Update u(jobs);
  u.set(jobs.status, code(JobStatus::Pending)).set(jobs.scheduled_at, due);
  return u;
}

// Clears what the last attempt left on a job going back to Pending:
// started_at, completed_at and error, in this order.
Update& clear_last_attempt(Update& u) {
  return u.set(jobs.started_at, std::nullopt)
      .set(jobs.completed_at, std::nullopt)
      .set(jobs.error, std::nullopt);
}

// The unique key among live jobs. The statuses stand in the text as
// constants: idx_jobs_unique_key covers only jobs whose status is in (0, 1),
// and a planner uses it only for a statement whose own text implies that.
Cond live_statuses_key(std::string_view key) {
  return col(jobs.unique_key) == key &&
         sql::in_constants(jobs.status, {code(JobStatus::Pending), code(JobStatus::Running)});
}

}  // namespace

// PostgreSQL binds the whole list as one array, so it gets a single chunk; SQLite splits into
// kSqliteListChunk pieces. An empty list still yields one empty chunk, never zero chunks.
std::vector<std::vector<std::string>> id_list_chunks(Dialect dialect, std::span<const std::string> ids) {
  std::vector<std::vector<std::string>> chunks;
  if (dialect == Dialect::Postgres || ids.size() <= kSqliteListChunk) {
    chunks.emplace_back(ids.begin(), ids.end());
    return chunks;
  }
  // With a chunk size k and 2k+1 ids the loop makes chunks of k, k and 1; the last end is clamped
  // by std::min.
  for (size_t at = 0; at < ids.size(); at += kSqliteListChunk) {
    const size_t end = std::min(ids.size(), at + kSqliteListChunk);
    chunks.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(at),
                        ids.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

// ---- SELECT ---------------------------------------------------------------------

Statement select_jobs_dequeue(Dialect d, std::string_view queue, int64_t now, const NamespaceScope& scope,
                              bool lifo, int64_t limit) {
  static sql::ShapeMemo memo;
  Select s = list_rows();
  // A job is taken only when it is in this queue, Pending and due (scheduled_at at or before now),
  // and owned_by admits its namespace.
  s.where(((col(jobs.queue) == queue && col(jobs.status) == code(JobStatus::Pending)) &&
           col(jobs.scheduled_at) <= now) &&
          owned_by(jobs.namespace_, scope));
  // Highest priority first in both modes; FIFO then takes the earliest scheduled and the lowest
  // id, LIFO reverses both tie-breakers.
  if (lifo) {
    s.order_by({desc(jobs.priority), desc(jobs.scheduled_at), desc(jobs.id)});
  } else {
    s.order_by({desc(jobs.priority), asc(jobs.scheduled_at), asc(jobs.id)});
  }
  // SKIP LOCKED lets concurrent dispatchers pass over rows another transaction has locked instead
  // of waiting on them.
  s.limit(limit).for_update_skip_locked();
  // Four texts are possible: bit 1 set for a named scope, bit 2 for LIFO, so a named scope read in
  // LIFO order is shape 3.
  return memo.build(d, (scope.name() ? 1U : 0U) | (lifo ? 2U : 0U), s);
}

Statement select_jobs_debounce_slot(Dialect d, std::string_view debounce_key, const NamespaceScope& scope) {
  // idx_jobs_debounce_key covers pending jobs only (status = 0): the status
  // stands in the text as a constant so that a planner may use it, and
  // SQLite is told to, since without statistics it prefers idx_jobs_status
  // for a lookup without a namespace (namespace IS NULL).
  Select s = list_rows();
  // Candidates come oldest first, created_at then id, at most kDebounceCandidates of them, locked
  // FOR UPDATE.
  s.indexed_by(kJobsDebounceKeyIndex)
      .where((col(jobs.debounce_key) == debounce_key &&
              col(jobs.status) == sql::constant(code(JobStatus::Pending), sql::SqlType::Int32)) &&
             owned_by(jobs.namespace_, scope))
      .order_by({asc(jobs.created_at), asc(jobs.id)})
      .limit(kDebounceCandidates)
      .for_update();
  return s.build(d);
}

Statement select_jobs_row_by_id(Dialect d, std::string_view id) {
  static sql::ShapeMemo memo;
  // The binds are the id and the limit 1, in the order the WHERE and LIMIT placeholders appear.
  return memo.build_bound(d, 0, sql::bind_list(SqlValue::text(id), SqlValue::int64(1)),
                          [&] { return whole_rows().where(col(jobs.id) == id).limit(1); });
}

Statement select_jobs_rows_by_ids(Dialect d, std::vector<std::string> ids) {
  return whole_rows().where(in_list(jobs.id, std::move(ids))).build(d);
}

Statement select_jobs_statuses_by_ids(Dialect d, std::vector<std::string> ids) {
  Select s;
  s.columns({jobs.id, jobs.status, jobs.namespace_}).from(jobs).where(in_list(jobs.id, std::move(ids)));
  return s.build(d);
}

Statement select_jobs_live_by_unique_key(Dialect d, std::string_view unique_key,
                                         const NamespaceScope& scope) {
  return whole_rows()
      .where(live_statuses_key(unique_key) && owned_by_key(jobs.namespace_, scope))
      .limit(1)
      .build(d);
}

Statement select_jobs_expired_pending(Dialect d, int64_t now, int64_t limit) {
  // expires_at strictly before now: a job expiring exactly at `now` is not yet expired.
  return whole_rows()
      .where((col(jobs.status) == code(JobStatus::Pending) && is_not_null(jobs.expires_at)) &&
             col(jobs.expires_at) < now)
      .limit(limit)
      .build(d);
}

// Built only in the SQLite dialect and forced onto kJobsExpiresAtIndex; one id at most, so a row
// means at least one pending job has expired.
Statement select_jobs_expired_pending_probe(int64_t now) {
  Select s;
  s.columns({jobs.id})
      .from(jobs)
      .indexed_by(kJobsExpiresAtIndex)
      .where((is_not_null(jobs.expires_at) && col(jobs.expires_at) < now) &&
             col(jobs.status) == code(JobStatus::Pending))
      .limit(1);
  return s.build(Dialect::Sqlite);
}

Statement select_jobs_row_by_id_status(Dialect d, std::string_view id, JobStatus status,
                                       const NamespaceScope& scope) {
  static sql::ShapeMemo memo;
  // Placeholder order is id, status, then the namespace only for a named scope, then the limit;
  // shape 1 marks the text with the namespace condition.
  std::vector<SqlValue> binds = sql::bind_list(SqlValue::text(id), SqlValue::int32(code(status)));
  if (scope.name()) binds.push_back(SqlValue::text(*scope.name()));
  binds.push_back(SqlValue::int64(1));
  return memo.build_bound(d, scope.name() ? 1 : 0, std::move(binds), [&] {
    const Cond where =
        with_scope(col(jobs.id) == id && col(jobs.status) == code(status), jobs.namespace_, scope);
    return whole_rows().where(where).limit(1);
  });
}

Statement select_jobs_pending_by_queue(Dialect d, std::string_view queue, int64_t limit) {
  return whole_rows()
      .where(col(jobs.status) == code(JobStatus::Pending) && col(jobs.queue) == queue)
      .limit(limit)
      .build(d);
}

Statement select_jobs_pending_by_task(Dialect d, std::string_view task_name, int64_t limit) {
  return whole_rows()
      .where(col(jobs.status) == code(JobStatus::Pending) && col(jobs.task_name) == task_name)
      .limit(limit)
      .build(d);
}

Statement select_jobs_rows_by_ids_status(Dialect d, std::vector<std::string> ids, JobStatus status,
                                         const NamespaceScope& scope) {
  return whole_rows()
      .where(with_scope(in_list(jobs.id, std::move(ids)) && col(jobs.status) == code(status), jobs.namespace_,
                        scope))
      .build(d);
}

Statement select_jobs_list_rows_by_ids_status(Dialect d, std::vector<std::string> ids, JobStatus status,
                                              const NamespaceScope& scope) {
  return list_rows()
      .where(with_scope(in_list(jobs.id, std::move(ids)) && col(jobs.status) == code(status), jobs.namespace_,
                        scope))
      .build(d);
}

Statement select_jobs_timed_out(Dialect d, int64_t now, const NamespaceScope& scope) {
  // A timeout_ms of 0 or less excludes the job. Example: started_at 1000, timeout_ms 500: at now
  // 1600, 500 < 600 times it out; at now 1500, 500 < 500 is false, so it is not yet timed out.
  const Cond timed_out =
      ((col(jobs.status) == code(JobStatus::Running) && is_not_null(jobs.started_at)) &&
       col(jobs.timeout_ms) > int64_t{0}) &&
      col(jobs.timeout_ms) < (sql::val(sql::SqlValue::int64(now)) - col(jobs.started_at));
  return list_rows().where(with_scope(timed_out, jobs.namespace_, scope)).build(d);
}

Statement select_jobs_running_started_before(Dialect d, int64_t cutoff, const NamespaceScope& scope) {
  // started_at strictly before the cut-off; a Running job without started_at is never selected.
  const Cond started_before =
      (col(jobs.status) == code(JobStatus::Running) && is_not_null(jobs.started_at)) &&
      col(jobs.started_at) < cutoff;
  return list_rows().where(with_scope(started_before, jobs.namespace_, scope)).build(d);
}

Statement select_jobs_row_by_id_for_share(Dialect d, std::string_view id) {
  // Reads the whole row with a shared row lock (for_share), one row at most.
  return whole_rows().where(col(jobs.id) == id).limit(1).for_share().build(d);
}

Statement select_jobs_cancel_flag(Dialect d, std::string_view id) {
  Select s;
  s.columns({jobs.cancel_requested, jobs.namespace_}).from(jobs).where(col(jobs.id) == id).limit(1);
  return s.build(d);
}

Statement select_jobs_cancel_requested_among(Dialect d, std::vector<std::string> ids) {
  Select s;
  // Any non-zero cancel_requested counts as set; ids absent from the table simply produce no row.
  s.column(jobs.id).from(jobs).where(in_list(jobs.id, std::move(ids)) && col(jobs.cancel_requested) != int32_t{0});
  return s.build(d);
}

Statement select_jobs_attempt(Dialect d, std::string_view id, bool for_update) {
  // The FOR UPDATE clause changes the text, so shape 1 is the locking read and shape 0 the plain
  // one.
  static sql::ShapeMemo memo;
  Select s;
  s.columns({jobs.status, jobs.retry_count, jobs.namespace_}).from(jobs).where(col(jobs.id) == id).limit(1);
  if (for_update) s.for_update();
  return memo.build(d, for_update ? 1 : 0, s);
}

// ---- counts and statistics --------------------------------------------------------

Statement count_jobs_by_queue_status(Dialect d, std::string_view queue, JobStatus status) {
  Select s;
  s.column(count_star()).from(jobs).where(col(jobs.queue) == queue && col(jobs.status) == code(status));
  return s.build(d);
}

Statement count_jobs_by_task_status(Dialect d, std::string_view task_name, JobStatus status) {
  Select s;
  s.column(count_star())
      .from(jobs)
      .where(col(jobs.task_name) == task_name && col(jobs.status) == code(status));
  return s.build(d);
}

Statement count_jobs_running_by_task(Dialect d, std::string_view task_name, const NamespaceScope& scope) {
  Select s;
  s.column(count_star())
      .from(jobs)
      .where(with_scope(col(jobs.task_name) == task_name && col(jobs.status) == code(JobStatus::Running),
                        jobs.namespace_, scope));
  return s.build(d);
}

// Counts every listed job whose status is anything but Complete; ids with no row add nothing, so 0
// also results when no listed job exists.
Statement count_jobs_unfinished_among(Dialect d, std::vector<std::string> ids) {
  Select s;
  s.column(count_star())
      .from(jobs)
      .where(in_list(jobs.id, std::move(ids)) && col(jobs.status) != code(JobStatus::Complete));
  return s.build(d);
}

Statement count_jobs_by_status(Dialect d, const std::optional<std::string>& queue,
                               const NamespaceScope& scope) {
  // Both conditions are optional; with no queue and no condition from admitted_by the filter stays
  // empty and the whole table is grouped by status.
  std::optional<Cond> filter;
  if (queue) filter = col(jobs.queue) == *queue;
  if (auto c = admitted_by(jobs.namespace_, scope)) filter = and_then(filter, *c);
  Select s;
  s.columns({jobs.status, count_of(jobs.id)}).from(jobs).where(filter).group_by({jobs.status});
  return s.build(d);
}

Statement count_jobs_by_queue_and_status(Dialect d, const NamespaceScope& scope) {
  const std::optional<Cond> filter = admitted_by(jobs.namespace_, scope);
  Select s;
  s.columns({jobs.queue, jobs.status, count_of(jobs.id)})
      .from(jobs)
      .where(filter)
      .group_by({jobs.queue, jobs.status});
  return s.build(d);
}

// Only subscription jobs (subscription_name not null) that are Pending; min(created_at) per topic
// and subscription gives the age of each backlog's oldest job.
Statement select_jobs_backlog_oldest(Dialect d) {
  Select s;
  s.columns({jobs.topic, jobs.subscription_name, min_of(jobs.created_at)})
      .from(jobs)
      .where(is_not_null(jobs.subscription_name) && col(jobs.status) == code(JobStatus::Pending))
      .group_by({jobs.topic, jobs.subscription_name});
  return s.build(d);
}

Statement select_jobs_backlog_status_counts(Dialect d) {
  Select s;
  // Same grouping as the oldest-backlog read, split by status and limited to Pending and Running.
  s.columns({jobs.topic, jobs.subscription_name, jobs.status, count_of(jobs.id)})
      .from(jobs)
      .where(is_not_null(jobs.subscription_name) &&
             in_list(jobs.status, std::vector<int32_t>{code(JobStatus::Pending), code(JobStatus::Running)}))
      .group_by({jobs.topic, jobs.subscription_name, jobs.status});
  return s.build(d);
}

// ---- listings -------------------------------------------------------------------

namespace {

// Each present field adds one condition ANDed onto the previous ones; with none set there is no
// WHERE clause. The LIKE texts are wrapped in percent signs, so metadata_like "abc" matches any
// metadata containing abc. Creation bounds are inclusive on both ends.
std::optional<Cond> listing_filter(const JobsListing& f) {
  std::optional<Cond> c;
  if (f.status) c = and_then(c, col(jobs.status) == code(*f.status));
  if (f.queue) c = and_then(c, col(jobs.queue) == *f.queue);
  if (f.task_name) c = and_then(c, col(jobs.task_name) == *f.task_name);
  if (f.metadata_like) c = and_then(c, sql::like(col(jobs.metadata), "%" + *f.metadata_like + "%"));
  if (f.error_like) c = and_then(c, sql::like(col(jobs.error), "%" + *f.error_like + "%"));
  if (f.created_after) c = and_then(c, col(jobs.created_at) >= *f.created_after);
  if (f.created_before) c = and_then(c, col(jobs.created_at) <= *f.created_before);
  if (f.namespace_) c = and_then(c, col(jobs.namespace_) == *f.namespace_);
  return c;
}

}  // namespace

// Offset paging newest first; id breaks ties between jobs created in the same millisecond, so the
// order is total.
Statement select_jobs_listing(Dialect d, const JobsListing& filter, int64_t limit, int64_t offset) {
  return list_rows()
      .where(listing_filter(filter))
      .order_by({desc(jobs.created_at), desc(jobs.id)})
      .limit(limit)
      .offset(offset)
      .build(d);
}

Statement select_jobs_listing_after(Dialect d, const JobsListing& filter, int64_t limit) {
  std::optional<Cond> c = listing_filter(filter);
  // Keyset paging continues strictly after the cursor in the same (created_at desc, id desc)
  // order. Example: cursor (1000, "b") keeps every job created at 999 or earlier, and those
  // created at 1000 with an id below "b".
  if (filter.cursor) {
    const KeysetCursor& k = *filter.cursor;
    c = and_then(
        c, col(jobs.created_at) < k.millis || (col(jobs.created_at) == k.millis && col(jobs.id) < k.id));
  }
  return list_rows().where(c).order_by({desc(jobs.created_at), desc(jobs.id)}).limit(limit).build(d);
}

// ---- UPDATE ---------------------------------------------------------------------

Statement update_jobs_claim(Dialect d, std::string_view id, int64_t now) {
  static sql::ShapeMemo memo;
  // The binds follow the text: the two SET values (Running, now), then the WHERE values (id,
  // Pending).
  return memo.build_bound(d, 0,
                          sql::bind_list(SqlValue::int32(code(JobStatus::Running)), SqlValue::int64(now),
                                         SqlValue::text(id), SqlValue::int32(code(JobStatus::Pending))),
                          [&] {
                            // The status test makes the claim conditional: if another claim
                            // already moved the job to Running, no row is updated, and the caller
                            // can tell from the affected-row count.
                            return Update(jobs)
                                .set(jobs.status, code(JobStatus::Running))
                                .set(jobs.started_at, now)
                                .where(col(jobs.id) == id && col(jobs.status) == code(JobStatus::Pending));
                          });
}

Statement update_jobs_release_taken(Dialect d, std::string_view id, int64_t started_at) {
  // Matching started_at ties the release to the attempt that recorded it; once the job has been
  // claimed again with a new started_at, no row is updated.
  return Update(jobs)
      .set(jobs.status, code(JobStatus::Pending))
      .set(jobs.started_at, std::nullopt)
      .where((col(jobs.id) == id && col(jobs.status) == code(JobStatus::Running)) &&
             col(jobs.started_at) == started_at)
      .build(d);
}

Statement update_jobs_due(Dialect d, std::string_view id, int64_t scheduled_at) {
  // No status condition: the due time changes whatever state the job is in.
  return Update(jobs).set(jobs.scheduled_at, scheduled_at).where(col(jobs.id) == id).build(d);
}

Statement update_jobs_due_payload(Dialect d, std::string_view id, int64_t scheduled_at, Bytes payload) {
  return Update(jobs)
      .set(jobs.scheduled_at, scheduled_at)
      .set(jobs.payload, std::move(payload))
      .where(col(jobs.id) == id)
      .build(d);
}

Statement update_jobs_retry(Dialect d, std::string_view id, int64_t scheduled_at,
                            const NamespaceScope& scope) {
  Update u = pending_due(scheduled_at);
  // The increment is written as retry_count + 1 in the statement, so the database adds to the
  // stored value rather than binding a count read earlier.
  u.set(jobs.retry_count, col(jobs.retry_count) + 1);
  return clear_last_attempt(u).where(with_scope(col(jobs.id) == id, jobs.namespace_, scope)).build(d);
}

Statement update_jobs_reschedule(Dialect d, std::string_view id, int64_t scheduled_at,
                                 const NamespaceScope& scope) {
  Update u = pending_due(scheduled_at);
  // Same as a retry without the increment: Pending, due at scheduled_at, last attempt cleared.
  return clear_last_attempt(u).where(with_scope(col(jobs.id) == id, jobs.namespace_, scope)).build(d);
}

Statement update_jobs_requeue(Dialect d, std::string_view id, int64_t now) {
  Update u = pending_due(now);
  // A requeue is due immediately and also resets cancel_requested; only a Running job is affected.
  return clear_last_attempt(u)
      .set(jobs.cancel_requested, 0)
      .where(col(jobs.id) == id && col(jobs.status) == code(JobStatus::Running))
      .build(d);
}

Statement update_jobs_sleep(Dialect d, std::string_view id, int64_t wake_at) {
  // Only Pending and the wake time are set; started_at, completed_at and error are left as they
  // are.
  return pending_due(wake_at)
      .where(col(jobs.id) == id && col(jobs.status) == code(JobStatus::Running))
      .build(d);
}

Statement update_jobs_cancel_requested(Dialect d, std::string_view id, const NamespaceScope& scope) {
  // Only a Running job gets the flag; for a job in any other status the update touches no row.
  return Update(jobs)
      .set(jobs.cancel_requested, 1)
      .where(with_scope(col(jobs.id) == id && col(jobs.status) == code(JobStatus::Running), jobs.namespace_,
                        scope))
      .build(d);
}

Statement update_jobs_progress(Dialect d, std::string_view id, int32_t progress,
                               const NamespaceScope& scope) {
  return Update(jobs)
      .set(jobs.progress, progress)
      .where(with_scope(col(jobs.id) == id, jobs.namespace_, scope))
      .build(d);
}

// ---- INSERT / DELETE ------------------------------------------------------------

InsertRow new_job_insert_values(const NewJobRow& r) {
  // r.job and r.pair are dereferenced unchecked, so both must point at values.
  InsertRow row = sql::insert_values(kJobRow.fields, *r.job, 3);
  // A new row is never inserted with a cancellation pending.
  row.set(jobs.cancel_requested, 0);
  const std::optional<TopicSubscription>& pair = *r.pair;
  // Without a topic subscription both columns are left unset via set_opt; with one, topic and
  // subscription are written together.
  row.set_opt(jobs.topic, pair ? std::optional(pair->topic) : std::nullopt)
      .set_opt(jobs.subscription_name, pair ? std::optional(pair->subscription) : std::nullopt);
  return row;
}

Statement insert_jobs(Dialect d, const NewJobRow& row) {
  return sql::insert_row(d, jobs, kJobsInsertColumns, new_job_insert_values(row));
}

// All rows go into one multi-row insert over the same kJobsInsertColumns.
Statement insert_jobs_batch(Dialect d, std::span<const NewJobRow> rows) {
  std::vector<InsertRow> values;
  values.reserve(rows.size());
  for (const NewJobRow& r : rows) values.push_back(new_job_insert_values(r));
  return sql::insert_rows(d, jobs, kJobsInsertColumns, values);
}

// The shapes are fixed to one dialect and the insert column list at construction; every row passed
// later must fit that column list.
JobsInsertBatch::JobsInsertBatch(Dialect d) : shapes_(d, jobs, kJobsInsertColumns) {}

Statement JobsInsertBatch::insert_jobs(const NewJobRow& row) {
  return shapes_.row(new_job_insert_values(row));
}

Statement JobsInsertBatch::insert_jobs_batch(std::span<const NewJobRow> rows) {
  std::vector<InsertRow> values;
  values.reserve(rows.size());
  for (const NewJobRow& r : rows) values.push_back(new_job_insert_values(r));
  return shapes_.rows(std::move(values));
}

Statement delete_jobs_by_id(Dialect d, std::string_view id) {
  static sql::ShapeMemo memo;
  return memo.build_bound(d, 0, sql::bind_list(SqlValue::text(id)),
                          [&] { return Delete(jobs).where(col(jobs.id) == id); });
}

// ---- hand-written ---------------------------------------------------------------

Statement select_jobs_debounce_lock(int64_t lock_id) {
  // PostgreSQL text only ($1 placeholder); pg_advisory_xact_lock waits for the lock and holds it
  // until the transaction ends.
  return sql::raw("SELECT pg_advisory_xact_lock($1)", {sql::SqlValue::int64(lock_id)});
}

// The same scope name and key always give the same id, so every debounce of one key in one
// namespace waits on the same advisory lock.
int64_t debounce_lock_id(const NamespaceScope& scope, std::string_view key) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Each byte is XORed into the state, which is then multiplied; the fixed prefix is fed first.
  auto feed = [&hash](std::string_view bytes) {
    for (unsigned char b : bytes) {
      hash ^= b;
      hash *= 0x100000001b3ULL;  // unsigned: wraps modulo 2^64 by definition
    }
  };
  feed("tarvel:debounce:");
  if (scope.name()) feed(*scope.name());
  // The separator byte keeps namespace "ab" with key "c" from feeding the same bytes as namespace
  // "a" with key "bc".
  feed(std::string_view("\x1f", 1));
  feed(key);
  // Bit pattern preserved: hashes of 2^63 and above become negative.
  return static_cast<int64_t>(hash);
}

}  // namespace tarvel::statements
