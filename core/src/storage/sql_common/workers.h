// The SQL stores' side of CoordinationOps' worker registry
// (storage/ops/coordination.h), written once for SQLite and PostgreSQL: one
// `workers` row per running worker process.
//
// A registration is one upsert that writes every column, so no value of an
// old row survives on either store; heartbeats, status switches and
// deregistrations are one UPDATE or DELETE by worker_id, and the listings
// one SELECT each. The heartbeat's UPDATE tells by its count of affected
// rows whether the record still exists.
//
// Reaping reads the dead ids, then deletes them again under the cut-off
// (DELETE ... RETURNING; one statement on PostgreSQL, chunks of
// kWorkerReapChunk ids on SQLite) and returns exactly the ids the DELETE
// removed: a worker whose heartbeat lands between the read and the delete
// keeps its row and is not reported. With no dead worker no DELETE runs.
//
// Thread safety: every function may be called from any thread; each call
// holds one pooled connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/worker_registration.h"
#include "storage/ops/coordination.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/workers_statements.h"

namespace tarvel {

// Ids per SQLite DELETE of the reap (one bind each, well inside the
// engine's bind limit).
inline constexpr size_t kWorkerReapChunk = 450;

void sql_register_worker(const SqlStore& store, const WorkerRegistration& registration, int64_t now);
std::vector<WorkerRow> sql_list_workers(const SqlStore& store);
bool sql_worker_heartbeat(const SqlStore& store, std::string_view worker_id,
                          const std::optional<std::string>& resource_health, int64_t now);
void sql_set_worker_status(const SqlStore& store, std::string_view worker_id, bool draining);
void sql_deregister_worker(const SqlStore& store, std::string_view worker_id);
std::vector<std::string> sql_reap_dead_workers(const SqlStore& store, int64_t now);
std::vector<std::string> sql_list_live_workers(const SqlStore& store, int64_t cutoff);

}  // namespace tarvel
