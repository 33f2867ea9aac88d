/*
 * Keeps the worker registry for the SQL stores. Registration upserts a full row; heartbeats,
 * status switches and deregistration are one statement each. Reaping lists the workers whose last
 * heartbeat lies before a cut-off, then deletes them under that same cut-off. It returns only the
 * ids the DELETE actually removed, in one statement on PostgreSQL and in chunks otherwise.
 */
#include "storage/sql_common/workers.h"

#include <algorithm>

#include "common/checked.h"

namespace tarvel {

namespace st = statements;

void sql_register_worker(const SqlStore& store, const WorkerRegistration& r, int64_t now) {
  // now fills two columns, and the status always starts as "active", so re-registering a draining
  // worker makes it active again.
  const WorkerRow row{
      r.worker_id, now,        r.queues, "active",    r.tags, r.resources,   r.resource_health,     r.threads,
      now,         r.hostname, r.pid,    r.pool_type, r.sdk,  r.sdk_version, r.registry_fingerprint};
  PooledConnection conn = store.checkout();
  conn->execute(st::upsert_workers(store.dialect, row));
}

std::vector<WorkerRow> sql_list_workers(const SqlStore& store) {
  PooledConnection conn = store.checkout();
  return conn->load<WorkerRow>(st::select_workers_all(store.dialect));
}

bool sql_worker_heartbeat(const SqlStore& store, std::string_view worker_id,
                          const std::optional<std::string>& resource_health, int64_t now) {
  PooledConnection conn = store.checkout();
  // False when no worker row matched, which tells the caller its registration is gone.
  return conn->execute(st::update_workers_heartbeat(store.dialect, worker_id, resource_health, now)) > 0;
}

void sql_set_worker_status(const SqlStore& store, std::string_view worker_id, bool draining) {
  PooledConnection conn = store.checkout();
  // The status is stored as the text "draining" or "active".
  conn->execute(st::update_workers_status(store.dialect, worker_id, draining ? "draining" : "active"));
}

void sql_deregister_worker(const SqlStore& store, std::string_view worker_id) {
  PooledConnection conn = store.checkout();
  conn->execute(st::delete_workers_by_worker_id(store.dialect, worker_id));
}

std::vector<std::string> sql_reap_dead_workers(const SqlStore& store, int64_t now) {
  // Saturating, so an extreme now cannot wrap around below the liveness window.
  const int64_t cutoff = saturating_sub(now, kWorkerLivenessMs);
  PooledConnection conn = store.checkout();
  const std::vector<std::string> dead =
      conn->load<std::string>(st::select_workers_heartbeat_before(store.dialect, cutoff));
  // No stale worker means no DELETE runs.
  if (dead.empty()) return {};
  if (store.is_postgres())
    return conn->load<std::string>(st::delete_workers_stale(store.dialect, dead, cutoff));
  std::vector<std::string> reaped;
  // Otherwise the list is cut into chunks, each deleted by its own statement: 1000 ids give chunks
  // of 450, 450 and 100.
  for (size_t at = 0; at < dead.size(); at += kWorkerReapChunk) {
    const size_t end = std::min(dead.size(), at + kWorkerReapChunk);
    std::vector<std::string> chunk(dead.begin() + static_cast<std::ptrdiff_t>(at),
                                   dead.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::string& id :
         conn->load<std::string>(st::delete_workers_stale(store.dialect, std::move(chunk), cutoff))) {
      reaped.push_back(std::move(id));
    }
  }
  return reaped;
}

std::vector<std::string> sql_list_live_workers(const SqlStore& store, int64_t cutoff) {
  PooledConnection conn = store.checkout();
  return conn->load<std::string>(st::select_workers_heartbeat_since(store.dialect, cutoff));
}

}  // namespace tarvel
