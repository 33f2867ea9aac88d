// Paused queues and named locks of the SQL stores, written once for SQLite
// and PostgreSQL: the small shared records through which the processes on
// one store coordinate.
//
// Pauses. A queue is paused while its queue_state row exists (paused true);
// the row has no namespace, so a pause holds for every namespace and
// process on the store. Pausing again refreshes paused_at; resuming deletes
// the row and succeeds whether or not it existed.
//
// Locks. One distributed_locks row per name: owner_id holds the lock while
// now < expires_at. Invariant: at any instant at most one caller has been
// answered true by an acquisition whose lease is still live.
//   acquire  true when the name is free or its lease has lapsed
//            (expires_at <= now): the caller becomes owner with
//            acquired_at = now, expires_at = now + ttl. A live lease answers
//            false, its own owner included (the owner extends instead).
//            SQLite reads and replaces inside one exclusive transaction;
//            PostgreSQL does both in one upsert whose take-over applies only
//            to a lapsed row and returns a row exactly when it wrote one, so
//            the conflicting row's lock decides between racing callers.
//   extend   the owner's row gets expires_at = now + ttl, lapsed or not (as
//            long as nobody took it over or swept it); acquired_at stays.
//   release  deletes the owner's row.
//   info     the row as stored, lapsed or not (lapsed rows go with the
//            maintenance sweep or a take-over).
// Another owner's extend or release changes nothing and answers false.
// now + ttl saturates at the largest instant, so a huge ttl never wraps
// into a lapsed lease.
//
// Errors, as QueueError: pool (no connection), storage (a failed statement;
// an acquisition's transaction is rolled back first).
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
// The paused queue names, in the engine's order.
std::vector<std::string> sql_list_paused_queues(const SqlStore& store);

bool sql_acquire_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id,
                      int64_t ttl_ms, int64_t now);
bool sql_extend_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id,
                     int64_t ttl_ms, int64_t now);
bool sql_release_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id);
std::optional<LockRow> sql_get_lock_info(const SqlStore& store, std::string_view lock_name);

}  // namespace tarvel
