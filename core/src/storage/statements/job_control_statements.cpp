/*
 * Builds statements for cancelling pending jobs, reading dependency edges into jobs, reading a
 * job's errors, and writing, reading and purging replay history. The cancel selects share two
 * helpers: one fixes the Pending filter, the other the whole-row select over jobs. Each cancel
 * select locks the rows it returns. The single-id and id-list forms wait for locks, while the task
 * and queue forms skip locked rows, so concurrent cancellers take disjoint rows.
 */
#include "storage/statements/job_control_statements.h"

#include "storage/statements/namespace_conditions.h"

#include <utility>

#include "storage/schema/coordination_tables.h"
#include "storage/schema/history_tables.h"
#include "storage/schema/jobs_table.h"
#include "storage/sql/builder.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel::statements {

using sql::col;
using sql::Dialect;
using sql::job_dependencies;
using sql::job_errors;
using sql::replay_history;
using sql::Statement;

namespace {

using sql::jobs;

// status is stored as its int4 code, so the filter compares against the cast Pending code.
sql::Cond pending() {
  return col(jobs.status) == static_cast<int32_t>(JobStatus::Pending);
}

// Returned unbuilt so each caller can add its own limit, ordering and lock clause.
sql::Select whole_rows(const sql::Cond& where) {
  sql::Select s;
  s.columns(kJobsRow).from(jobs).where(where);
  return s;
}

}  // namespace

Statement select_jobs_pending_for_cancel(Dialect d, std::string_view id) {
  return whole_rows(col(jobs.id) == id && pending()).limit(1).for_update().build(d);
}

// Skipping locked rows means the limit counts only rows no other transaction holds.
Statement select_jobs_pending_of_task_for_cancel(Dialect d, std::string_view task_name, int64_t limit) {
  return whole_rows(pending() && col(jobs.task_name) == task_name)
      .limit(limit)
      .for_update_skip_locked()
      .build(d);
}

Statement select_jobs_pending_of_queue_for_cancel(Dialect d, std::string_view queue, int64_t limit) {
  return whole_rows(pending() && col(jobs.queue) == queue).limit(limit).for_update_skip_locked().build(d);
}

Statement select_jobs_pending_among_for_cancel(Dialect d, std::vector<std::string> ids,
                                               const NamespaceScope& scope) {
  // with_scope narrows the id list to the caller's namespace scope before the Pending filter
  // applies.
  sql::Cond where = sql::in_list(jobs.id, std::move(ids)) && pending();
  where = with_scope(where, jobs.namespace_, scope);
  // Rows are locked in ascending id order, so two transactions locking overlapping lists take
  // their locks in the same order.
  return whole_rows(where).order_by(sql::asc(jobs.id)).for_update().build(d);
}

// Matching on depends_on_job_id returns the dependents of the given jobs, each edge with both ends
// so callers can group by either.
Statement select_job_dependencies_into(Dialect d, std::vector<std::string> job_ids) {
  return sql::Select()
      .columns({job_dependencies.job_id, job_dependencies.depends_on_job_id})
      .from(job_dependencies)
      .where(sql::in_list(job_dependencies.depends_on_job_id, std::move(job_ids)))
      .build(d);
}

// Attempts come back ascending, the first failure first.
Statement select_job_errors_of_job(Dialect d, std::string_view job_id) {
  return sql::Select()
      .columns(job_errors.all)
      .from(job_errors)
      .where(col(job_errors.job_id) == job_id)
      .order_by(sql::asc(job_errors.attempt))
      .build(d);
}

Statement insert_replay_history(Dialect d, std::string_view id, std::string_view original_job_id,
                                std::string_view replay_job_id, int64_t replayed_at,
                                const std::optional<Bytes>& original_result,
                                const std::optional<Bytes>& replay_result,
                                const std::optional<std::string>& original_error,
                                const std::optional<std::string>& replay_error) {
  // The eight values follow replay_history.all's column order; a change to that table's columns
  // must change this list.
  return sql::insert_row(d, replay_history, replay_history.all,
                         {id, original_job_id, replay_job_id, replayed_at, original_result, replay_result,
                          original_error, replay_error});
}

// Newest replays come first; id breaks ties between equal replayed_at values, so the order is
// stable.
Statement select_replay_history(Dialect d, std::string_view original_job_id) {
  return sql::Select()
      .columns(replay_history.all)
      .from(replay_history)
      .where(col(replay_history.original_job_id) == original_job_id)
      .order_by({sql::desc(replay_history.replayed_at), sql::desc(replay_history.id)})
      .build(d);
}

// job_ids is taken by value and moved into the list.
Statement delete_replay_history_by_original_job_ids(Dialect d, std::vector<std::string> job_ids) {
  return sql::Delete(replay_history)
      .where(sql::in_list(replay_history.original_job_id, std::move(job_ids)))
      .build(d);
}

}  // namespace tarvel::statements
