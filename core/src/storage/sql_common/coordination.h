// The SQL stores' side of CoordinationOps' paused queues and named locks
// (storage/ops/coordination.h; the worker registry is in workers.h),
// written once for SQLite and PostgreSQL.
//
// Pauses are `queue_state` rows (paused true): a pause is one upsert that
// refreshes paused_at, a resume one DELETE.
//
// Locks are `distributed_locks` rows, one per name. An acquisition is where
// the dialects differ: SQLite reads and replaces inside one exclusive
// transaction (BEGIN EXCLUSIVE), which makes the two one step against every
// other connection to the file; PostgreSQL does both in one upsert whose
// take-over applies only to a lapsed row and returns a row exactly when it
// wrote one, so the conflicting row's lock decides between racing callers.
// Extend and release are one UPDATE / DELETE matching name and owner_id;
// expires_at comes from lock_expiry (model/lock_lease.h).
//
// Thread safety: every function may be called from any thread; each call
// holds one pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/lock_lease.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/lock_statements.h"

namespace tarvel {

void sql_pause_queue(const SqlStore& store, std::string_view queue_name, int64_t now);
void sql_resume_queue(const SqlStore& store, std::string_view queue_name);
std::vector<std::string> sql_list_paused_queues(const SqlStore& store);

bool sql_acquire_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id,
                      int64_t ttl_ms, int64_t now);
bool sql_extend_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id,
                     int64_t ttl_ms, int64_t now);
bool sql_release_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id);
std::optional<LockRow> sql_get_lock_info(const SqlStore& store, std::string_view lock_name);

}  // namespace tarvel
