// The worker registry of the SQL stores, written once for SQLite and
// PostgreSQL: one workers row per running worker process, shared by every
// namespace of the store.
//
// Lifecycle. register_worker writes the row whole (last_heartbeat and
// started_at = now, status "active"); registering an id again restarts it:
// no value of the old row survives on either store. Heartbeats move
// last_heartbeat and set resource_health (an absent health clears it);
// set_worker_status switches "active" and "draining"; deregister_worker
// deletes the row. Updates and deletes of an unknown id change nothing and
// are not reported.
//
// Liveness. A worker is live while its last heartbeat is at most
// kWorkerLivenessMs old: with cutoff = now - kWorkerLivenessMs (saturating),
// list_live_workers(cutoff) gives those at or after the cut-off and
// reap_dead_workers(now) removes those strictly before it, so at one instant
// the two sets split the registry exactly.
//
// Reaping reads the dead ids, then deletes them again under the cut-off
// (one statement on PostgreSQL; chunks of kWorkerReapChunk ids on SQLite)
// and returns exactly the ids the DELETE removed: a worker whose heartbeat
// lands between the read and the delete keeps its row and is not reported.
// With no dead worker no DELETE runs. The caller holds the reaper lock; the
// operation itself does not check.
//
// Errors, as QueueError: pool (no connection), storage (a failed statement;
// a listing fails whole, never partly).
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
// Every registered worker, in the engine's order.
std::vector<WorkerRow> sql_list_workers(const SqlStore& store);
void sql_worker_heartbeat(const SqlStore& store, std::string_view worker_id,
                          const std::optional<std::string>& resource_health, int64_t now);
void sql_set_worker_status(const SqlStore& store, std::string_view worker_id, bool draining);
void sql_deregister_worker(const SqlStore& store, std::string_view worker_id);
// The ids of the workers it removed.
std::vector<std::string> sql_reap_dead_workers(const SqlStore& store, int64_t now);
// The ids of the workers whose last heartbeat is at or after `cutoff`.
std::vector<std::string> sql_list_live_workers(const SqlStore& store, int64_t cutoff);

}  // namespace tarvel
