/*
 * Builds the job_steps statements: the whole-row insert, reads of a job's recorded steps in seq
 * order, the read of one position for comparing a run or sleep step, the result-bytes sum, counts
 * and deletes. Run and sleep reads share step_at and differ only in the third column, result or
 * wake_at. Some builders keep a function-local static ShapeMemo and pass it a shape number of 0,
 * since each produces a single text; the one given a bind list passes the job id, the only
 * placeholder.
 */
#include "storage/statements/job_steps_statements.h"

#include "storage/sql/builder.h"
#include "storage/sql/shape_memo.h"
#include "storage/statements/namespace_conditions.h"

namespace tarvel::statements {

// Invariant: a recorded step is read from the whole row.
static_assert(sql::columns_of(kStepRecordRow) == sql::JobStepsTable::all);

// Writes the ten columns from JobStepRow::columns(), which follows the table order, so the row and
// its column list stay aligned.
sql::Statement insert_job_steps(sql::Dialect d, const JobStepRow& r) {
  return sql::insert_row(d, sql::job_steps, sql::job_steps.all, sql::insert_values(JobStepRow::columns(), r));
}

namespace {

using sql::col;
using sql::job_steps;

// The columns come out as step_key, kind, then `detail`, matching RecordedRunStepRow or
// RecordedSleepStepRow; the pair (job_id, seq) is unique, so the LIMIT 1 only states that at most
// one row is read.
sql::Statement step_at(sql::Dialect d, std::string_view job_id, int32_t seq, const sql::Column& detail) {
  sql::Select s;
  s.columns({job_steps.step_key, job_steps.kind, detail})
      .from(job_steps)
      .where(col(job_steps.job_id) == job_id && col(job_steps.seq) == seq)
      .limit(int64_t{1});
  return s.build(d);
}

}  // namespace

// with_scope adds the namespace condition only for a named scope, so an unnamed scope reads every
// step of the job.
sql::Statement select_job_steps_by_job(sql::Dialect d, std::string_view job_id, const NamespaceScope& scope) {
  return sql::Select()
      .columns(job_steps.all)
      .from(job_steps)
      .where(with_scope(col(job_steps.job_id) == job_id, job_steps.namespace_, scope))
      .order_by(sql::asc(job_steps.seq))
      .build(d);
}

// sum over no rows is NULL, not 0, which is why the reader takes an optional; the aggregate yields
// one row, so LIMIT 1 changes nothing.
sql::Statement select_job_steps_result_bytes(sql::Dialect d, std::string_view job_id) {
  sql::Select s;
  s.column(sql::sum_of(job_steps.result_len))
      .from(job_steps)
      .where(col(job_steps.job_id) == job_id)
      .limit(int64_t{1});
  return s.build(d);
}

sql::Statement count_job_steps_by_job(sql::Dialect d, std::string_view job_id) {
  sql::Select s;
  s.column(sql::count_star()).from(job_steps).where(col(job_steps.job_id) == job_id);
  return s.build(d);
}

sql::Statement select_job_steps_seq_by_key(sql::Dialect d, std::string_view job_id,
                                           std::string_view step_key) {
  sql::Select s;
  s.column(job_steps.seq)
      .from(job_steps)
      .where(col(job_steps.job_id) == job_id && col(job_steps.step_key) == step_key)
      .limit(int64_t{1});
  return s.build(d);
}

sql::Statement select_job_steps_run_at(sql::Dialect d, std::string_view job_id, int32_t seq) {
  return step_at(d, job_id, seq, job_steps.result);
}

sql::Statement select_job_steps_sleep_at(sql::Dialect d, std::string_view job_id, int32_t seq) {
  return step_at(d, job_id, seq, job_steps.wake_at);
}

sql::Statement delete_job_steps_by_job_id(sql::Dialect d, std::string_view job_id) {
  static sql::ShapeMemo memo;
  // The bind list holds the job id alone, the single placeholder of the WHERE clause.
  return memo.build_bound(d, 0, sql::bind_list(sql::SqlValue::text(job_id)), [&] {
    return sql::Delete(sql::job_steps).where(sql::col(sql::job_steps.job_id) == job_id);
  });
}

sql::Statement select_job_steps_any(sql::Dialect d) {
  static sql::ShapeMemo memo;
  sql::Select s;
  s.column(job_steps.job_id).from(job_steps).limit(int64_t{1});
  return memo.build(d, 0, s);
}

}  // namespace tarvel::statements
