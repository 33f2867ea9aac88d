#include "storage/statements/workers_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::Dialect;
using sql::Statement;
using sql::workers;

static_assert(std::tuple_size_v<decltype(WorkerRow::columns())> == sql::WorkersTable::all.size());

Statement upsert_workers(Dialect d, const WorkerRow& r) {
  sql::Insert insert(workers);
  insert.row(sql::insert_values(WorkerRow::columns(), r));
  if (d == Dialect::Sqlite) {
    insert.replace();
  } else {
    sql::Assignments set;
    set.set(workers.worker_id, r.worker_id)
        .set(workers.last_heartbeat, r.last_heartbeat)
        .set(workers.queues, r.queues)
        .set(workers.status, r.status)
        .set_opt(workers.tags, r.tags)
        .set_opt(workers.resources, r.resources)
        .set_opt(workers.resource_health, r.resource_health)
        .set(workers.threads, r.threads)
        .set_opt(workers.started_at, r.started_at)
        .set_opt(workers.hostname, r.hostname)
        .set_opt(workers.pid, r.pid)
        .set_opt(workers.pool_type, r.pool_type)
        .set_opt(workers.sdk, r.sdk)
        .set_opt(workers.sdk_version, r.sdk_version)
        .set_opt(workers.registry_fingerprint, r.registry_fingerprint);
    insert.on_conflict_do_update({workers.worker_id}, std::move(set));
  }
  return insert.build(d);
}

Statement delete_workers_by_worker_id(Dialect d, std::string_view worker_id) {
  return sql::Delete(workers).where(col(workers.worker_id) == worker_id).build(d);
}

Statement delete_workers_stale(Dialect d, std::vector<std::string> worker_ids, int64_t cutoff) {
  return sql::Delete(workers)
      .where(sql::in_list(workers.worker_id, std::move(worker_ids)) && col(workers.last_heartbeat) < cutoff)
      .build(d);
}

}  // namespace tarvel::statements
