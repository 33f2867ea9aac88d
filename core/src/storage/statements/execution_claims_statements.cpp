/*
 * Builds the statements over execution_claims: inserting claims (plain, insert-if-absent,
 * batched), reading claims and their owners, moving a claim by deadline or by previous owner, and
 * deleting by job, by exact owner and epoch, or by age. Functions with a fixed text pass their
 * builder to a function-local static ShapeMemo keyed by a shape number, 0 for fixed shapes and the
 * row count for batches. Those whose text grows with a list, or whose condition values vary, build
 * anew on each call, and the age sweep is written as raw text.
 */
#include "storage/statements/execution_claims_statements.h"

#include <fmt/format.h>

#include <utility>

#include "model/job.h"

#include "storage/sql/builder.h"
#include "storage/sql/shape_memo.h"

namespace tarvel::statements {

using sql::col;
using sql::execution_claims;

// No memo here: the text depends on how many ids there are, since SQLite writes one bind per id.
sql::Statement select_execution_claims_job_ids(sql::Dialect d, std::vector<std::string> job_ids) {
  sql::Select s;
  s.column(execution_claims.job_id)
      .from(execution_claims)
      .where(sql::in_list(execution_claims.job_id, std::move(job_ids)));
  return s.build(d);
}

sql::Statement insert_execution_claims(sql::Dialect d, std::string_view job_id, std::string_view worker_id,
                                       int64_t claimed_at, std::optional<int64_t> epoch) {
  static sql::ShapeMemo memo;
  // The four values follow execution_claims.all order; passing epoch as an optional is what lets
  // an empty one be written as DEFAULT or dropped.
  return sql::insert_row(memo, d, execution_claims, execution_claims.all,
                         {job_id, worker_id, claimed_at, epoch});
}

sql::Statement insert_execution_claims_if_absent(sql::Dialect d, std::string_view job_id,
                                                 std::string_view worker_id, int64_t claimed_at,
                                                 int64_t epoch) {
  // The SQLite path wraps epoch in an optional that always has a value, so the epoch column is
  // always written there.
  if (d == sql::Dialect::Sqlite) return insert_execution_claims(d, job_id, worker_id, claimed_at, epoch);
  // This static is separate from the one in insert_execution_claims, so both can use shape 0 for
  // their different texts.
  static sql::ShapeMemo memo;
  sql::InsertRow row;
  row.set(execution_claims.job_id, job_id)
      .set(execution_claims.worker_id, worker_id)
      .set(execution_claims.claimed_at, claimed_at)
      .set(execution_claims.epoch, epoch);
  sql::Insert insert(execution_claims);
  // Conflicting on job_id turns a job that already has a claim into zero rows written instead of
  // an error.
  insert.row(std::move(row)).on_conflict_do_nothing({execution_claims.job_id});
  return memo.build(d, 0, insert);
}

sql::Statement insert_execution_claims_batch(sql::Dialect d, std::span<const ExecutionClaimRow> rows) {
  std::vector<sql::InsertRow> values;
  values.reserve(rows.size());
  for (const ExecutionClaimRow& r : rows) {
    sql::InsertRow row;
    row.set(execution_claims.job_id, r.job_id)
        .set(execution_claims.worker_id, r.worker_id)
        .set(execution_claims.claimed_at, r.claimed_at)
        .set(execution_claims.epoch, r.epoch);
    values.push_back(std::move(row));
  }
  // Taken before values is moved into the insert, since the count picks the memo shape below.
  const size_t count = values.size();
  sql::Insert insert(execution_claims);
  insert.rows(std::move(values))
      .on_conflict_do_nothing({execution_claims.job_id})
      .returning({execution_claims.job_id, execution_claims.epoch});
  // Every row sets all four columns, so the row count alone tells the texts
  // apart.
  static_assert(kClaimBatchCachedRows <= sql::ShapeMemo::kMaxShapes);
  // For example, 20 rows use memo shape 20 and are reused; 33 rows skip the memo. The
  // static_assert keeps every count that reaches the memo within its shapes.
  if (count <= kClaimBatchCachedRows) {
    static sql::ShapeMemo memo;
    return memo.build(d, count, insert);
  }
  sql::Statement stmt = insert.build(d);
  // Marks the one-off text so a connection does not keep it prepared.
  stmt.cacheable = false;
  return stmt;
}

sql::Statement select_execution_claims_owner(sql::Dialect d, std::string_view job_id) {
  static sql::ShapeMemo memo;
  // The binds are given apart from the builder, in placeholder order: $1 the job id and $2 the
  // limit 1. They must stay in step with the Select the lambda makes.
  return memo.build_bound(d, 0, sql::bind_list(sql::SqlValue::text(job_id), sql::SqlValue::int64(1)), [&] {
    sql::Select s;
    s.columns({execution_claims.worker_id, execution_claims.epoch})
        .from(execution_claims)
        .where(col(execution_claims.job_id) == job_id)
        .limit(int64_t{1});
    return s;
  });
}

sql::Statement delete_execution_claims_by_job_id(sql::Dialect d, std::string_view job_id) {
  static sql::ShapeMemo memo;
  // One bind, the job id, matching the single placeholder of the Delete.
  return memo.build_bound(d, 0, sql::bind_list(sql::SqlValue::text(job_id)), [&] {
    return sql::Delete(execution_claims).where(col(execution_claims.job_id) == job_id);
  });
}

sql::Statement delete_execution_claims_by_job_owner_epoch(sql::Dialect d, std::string_view job_id,
                                                          std::string_view worker_id, int64_t epoch) {
  // Built on each call with no memo; zero rows deleted means the stored claim has another owner or
  // epoch, or is gone.
  return sql::Delete(execution_claims)
      .where(col(execution_claims.job_id) == job_id && col(execution_claims.worker_id) == worker_id &&
             col(execution_claims.epoch) == epoch)
      .build(d);
}

sql::Statement delete_execution_claims_claimed_before(sql::Dialect d, int64_t cutoff) {
  // The builder has no subqueries; the text is written out in the builder's
  // own spelling for each dialect.
  const bool pg = d == sql::Dialect::Postgres;
  // With q set to a double quote, name("jobs", "id") yields "jobs"."id"; with a backtick it yields
  // `jobs`.`id`.
  const std::string_view q = pg ? "\"" : "`";
  const auto name = [&](std::string_view table, std::string_view column) {
    return fmt::format("{0}{1}{0}.{0}{2}{0}", q, table, column);
  };
  // Only the cut-off is a placeholder ($1 or ?). The Running code is written into the text as a
  // number, so the raw statement carries a single bind.
  std::string text = fmt::format(
      "DELETE FROM {0}execution_claims{0} WHERE ({1} < {2}) AND NOT EXISTS (SELECT 1 FROM {0}jobs{0} WHERE "
      "({3} = {4}) AND ({5} = {6}))",
      q, name("execution_claims", "claimed_at"), pg ? "$1" : "?", name("jobs", "id"),
      name("execution_claims", "job_id"), name("jobs", "status"), static_cast<int32_t>(JobStatus::Running));
  return sql::raw(std::move(text), {sql::SqlValue::int64(cutoff)});
}

sql::Statement update_execution_claims_take_over(sql::Dialect d, std::string_view job_id,
                                                 std::string_view new_owner, int64_t now, int64_t epoch,
                                                 int64_t claimed_by) {
  // One row changed means this caller took the claim; zero means a take-over already moved
  // claimed_at past claimed_by, or the claim is gone.
  return sql::Update(execution_claims)
      .set(execution_claims.worker_id, new_owner)
      .set(execution_claims.claimed_at, now)
      .set(execution_claims.epoch, epoch)
      .where(col(execution_claims.job_id) == job_id && col(execution_claims.claimed_at) <= claimed_by)
      .build(d);
}

sql::Statement select_execution_claims_held_by_others(sql::Dialect d, std::vector<std::string> owners) {
  sql::Select s;
  s.columns({execution_claims.job_id, execution_claims.worker_id})
      .from(execution_claims)
      .where(!sql::in_list(execution_claims.worker_id, std::move(owners)));
  return s.build(d);
}

sql::Statement update_execution_claims_reclaim(sql::Dialect d, std::string_view job_id,
                                               std::string_view previous_owner, std::string_view new_owner,
                                               int64_t now, int64_t epoch) {
  // Zero rows changed means the claim no longer belongs to previous_owner, for instance because
  // another reclaim got there first.
  return sql::Update(execution_claims)
      .set(execution_claims.worker_id, new_owner)
      .set(execution_claims.claimed_at, now)
      .set(execution_claims.epoch, epoch)
      .where(col(execution_claims.job_id) == job_id && col(execution_claims.worker_id) == previous_owner)
      .build(d);
}

}  // namespace tarvel::statements
