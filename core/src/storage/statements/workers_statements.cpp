/*
 * Builds the worker statements with the shared SQL builder. The upsert takes its columns and
 * values from the RowLayout<WorkerRow> field tuple, so the insert row and the PostgreSQL SET list
 * follow the same order. The remaining statements select, update or delete by worker_id or by
 * last_heartbeat.
 */
#include "storage/statements/workers_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::Dialect;
using sql::Statement;
using sql::workers;

// Stops the build when the layout and WorkersTable::all differ in count, such as a column added to
// the table without a field; only the count is checked, not the order.
static_assert(std::tuple_size_v<decltype(sql::RowLayout<WorkerRow>::columns())> == sql::WorkersTable::all.size());

Statement upsert_workers(Dialect d, const WorkerRow& r) {
  sql::Insert insert(workers);
  insert.row(sql::insert_values(sql::RowLayout<WorkerRow>::columns(), r));
  if (d == Dialect::Sqlite) {
    insert.replace();
  } else {
    // Every column, absent ones as NULL: the new registration replaces the
    // old one whole, as SQLite's REPLACE does.
    sql::Assignments set;
    // The fold runs once per field, in tuple order. Each step binds that field's member of r to
    // its column, worker_id included.
    std::apply([&](const auto&... f) { (set.set(f.column, sql::Arg(r.*(f.member))), ...); },
               sql::RowLayout<WorkerRow>::columns());
    insert.on_conflict_do_update({workers.worker_id}, std::move(set));
  }
  return insert.build(d);
}

Statement select_workers_all(Dialect d) {
  return sql::Select().columns(workers.all).from(workers).build(d);
}

Statement select_workers_heartbeat_before(Dialect d, int64_t cutoff) {
  return sql::Select()
      .column(workers.worker_id)
      .from(workers)
      .where(col(workers.last_heartbeat) < cutoff)
      .build(d);
}

Statement select_workers_heartbeat_since(Dialect d, int64_t cutoff) {
  return sql::Select()
      .column(workers.worker_id)
      .from(workers)
      .where(col(workers.last_heartbeat) >= cutoff)
      .build(d);
}

Statement update_workers_heartbeat(Dialect d, std::string_view worker_id,
                                   const std::optional<std::string>& resource_health, int64_t now) {
  return sql::Update(workers)
      .set(workers.last_heartbeat, now)
      .set(workers.resource_health, resource_health)
      .where(col(workers.worker_id) == worker_id)
      .build(d);
}

Statement update_workers_status(Dialect d, std::string_view worker_id, std::string_view status) {
  return sql::Update(workers).set(workers.status, status).where(col(workers.worker_id) == worker_id).build(d);
}

Statement delete_workers_by_worker_id(Dialect d, std::string_view worker_id) {
  return sql::Delete(workers).where(col(workers.worker_id) == worker_id).build(d);
}

// The ids are moved into the IN list, and the heartbeat test sits in the same WHERE clause.
Statement delete_workers_stale(Dialect d, std::vector<std::string> worker_ids, int64_t cutoff) {
  return sql::Delete(workers)
      .where(sql::in_list(workers.worker_id, std::move(worker_ids)) && col(workers.last_heartbeat) < cutoff)
      .returning({workers.worker_id})
      .build(d);
}

}  // namespace tarvel::statements
