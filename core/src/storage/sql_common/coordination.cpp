/*
 * Implements queue pauses and named leases over pooled connections, one statement per call. The
 * exception is SQLite's lock acquisition, which runs a read and a write inside one exclusive
 * transaction. Acquire and extend both derive expires_at through lock_expiry, and extend and
 * release report success by the affected row count.
 */
#include "storage/sql_common/coordination.h"

#include "storage/statements/queue_state_statements.h"

namespace tarvel {

namespace st = statements;

void sql_pause_queue(const SqlStore& store, std::string_view queue_name, int64_t now) {
  PooledConnection conn = store.checkout();
  conn->execute(st::upsert_queue_state_paused(store.dialect, queue_name, now));
}

void sql_resume_queue(const SqlStore& store, std::string_view queue_name) {
  PooledConnection conn = store.checkout();
  conn->execute(st::delete_queue_state_by_queue_name(store.dialect, queue_name));
}

std::vector<std::string> sql_list_paused_queues(const SqlStore& store) {
  PooledConnection conn = store.checkout();
  // Returns only the names of the paused rows, as plain strings.
  return conn->load<std::string>(st::select_queue_state_paused_names(store.dialect));
}

bool sql_acquire_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id,
                      int64_t ttl_ms, int64_t now) {
  const int64_t expires_at = lock_expiry(now, ttl_ms);
  PooledConnection conn = store.checkout();
  if (store.is_postgres()) {
    // Success is read from whether the upsert returned a row, not from a row count.
    return conn
        ->first<std::string>(st::upsert_distributed_locks_if_lapsed(lock_name, owner_id, now, expires_at))
        .has_value();
  }
  // The exclusive transaction makes the read and the REPLACE one step
  // against every other connection to the file.
  sql::SqlConnection& c = *conn;
  return sql::with_transaction(c, sql::TxBegin::Exclusive, [&] {
    const std::optional<LockRow> held =
        c.first<LockRow>(st::select_distributed_locks_by_name(c.dialect(), lock_name));
    // Only a lease that has not lapsed refuses, and expires_at equal to now counts as lapsed. For
    // example, a lease with expires_at 1000 is free again at now 1000.
    if (held && held->expires_at > now) return false;
    // The write takes over any lapsed row under the same name for the new owner.
    c.execute(st::insert_distributed_locks(c.dialect(), lock_name, owner_id, now, expires_at));
    return true;
  });
}

bool sql_extend_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id,
                     int64_t ttl_ms, int64_t now) {
  PooledConnection conn = store.checkout();
  // Zero affected rows, meaning no row with this name and owner, reports false.
  return conn->execute(st::update_distributed_locks_extend(store.dialect, lock_name, owner_id,
                                                           lock_expiry(now, ttl_ms))) > 0;
}

bool sql_release_lock(const SqlStore& store, std::string_view lock_name, std::string_view owner_id) {
  PooledConnection conn = store.checkout();
  // A release by an owner that does not hold the lock matches no row and returns false.
  return conn->execute(st::delete_distributed_locks_by_name_owner(store.dialect, lock_name, owner_id)) > 0;
}

std::optional<LockRow> sql_get_lock_info(const SqlStore& store, std::string_view lock_name) {
  PooledConnection conn = store.checkout();
  return conn->first<LockRow>(st::select_distributed_locks_by_name(store.dialect, lock_name));
}

}  // namespace tarvel
