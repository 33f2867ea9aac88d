/*
 * Builds the statements over distributed_locks. Each call makes a fresh builder, so the functions
 * share no state. A lease is taken in one of three ways: by inserting it with each dialect's
 * conflict handling, by the PostgreSQL upsert, or by reading the row and then overwriting it. Its
 * owner then extends or releases it through one name-and-owner condition, and a sweep drops the
 * rows that have lapsed.
 */
#include "storage/statements/lock_statements.h"

#include "storage/schema/coordination_tables.h"
#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::Dialect;
using sql::distributed_locks;
using sql::Statement;

// Fails the build if LockRow's layout and the table's column list differ in length, since the
// select reads distributed_locks.all straight into LockRow.
static_assert(std::tuple_size_v<decltype(sql::RowLayout<LockRow>::columns())> == sql::DistributedLocksTable::all.size());

namespace {

// Shared by release and extend: a row held by another owner matches nothing, so those statements
// change zero rows.
sql::Cond name_and_owner(std::string_view lock_name, std::string_view owner_id) {
  return col(distributed_locks.lock_name) == lock_name && col(distributed_locks.owner_id) == owner_id;
}

}  // namespace

Statement insert_distributed_locks(Dialect d, std::string_view lock_name, std::string_view owner_id,
                                   int64_t acquired_at, int64_t expires_at) {
  sql::InsertRow row;
  row.set(distributed_locks.lock_name, lock_name)
      .set(distributed_locks.owner_id, owner_id)
      .set(distributed_locks.acquired_at, acquired_at)
      .set(distributed_locks.expires_at, expires_at);
  sql::Insert insert(distributed_locks);
  insert.row(std::move(row));
  // SQLite replaces the whole row; PostgreSQL leaves a conflicting row as it is.
  if (d == Dialect::Sqlite) {
    insert.replace();
  } else {
    insert.on_conflict_do_nothing({distributed_locks.lock_name});
  }
  return insert.build(d);
}

Statement upsert_distributed_locks_if_lapsed(std::string_view lock_name, std::string_view owner_id,
                                             int64_t now, int64_t expires_at) {
  sql::InsertRow row;
  row.set(distributed_locks.lock_name, lock_name)
      .set(distributed_locks.owner_id, owner_id)
      .set(distributed_locks.acquired_at, now)
      .set(distributed_locks.expires_at, expires_at);
  sql::Assignments set;
  set.set(distributed_locks.owner_id, owner_id)
      .set(distributed_locks.acquired_at, now)
      .set(distributed_locks.expires_at, expires_at);
  // Always rendered for PostgreSQL, whatever the caller's dialect. The WHERE guard makes the
  // update happen only for a lapsed lease, so RETURNING yields a row only when this caller now
  // holds it.
  return sql::Insert(distributed_locks)
      .row(std::move(row))
      .on_conflict_do_update_where({distributed_locks.lock_name}, std::move(set),
                                   col(distributed_locks.expires_at) <= now)
      .returning({distributed_locks.owner_id})
      .build(Dialect::Postgres);
}

Statement select_distributed_locks_by_name(Dialect d, std::string_view lock_name) {
  return sql::Select()
      .columns(distributed_locks.all)
      .from(distributed_locks)
      .where(col(distributed_locks.lock_name) == lock_name)
      .limit(int64_t{1})
      .build(d);
}

// Matches on the name alone, whatever the stored owner or expiry.
Statement update_distributed_locks_take_over(Dialect d, std::string_view lock_name, std::string_view owner_id,
                                             int64_t acquired_at, int64_t expires_at) {
  return sql::Update(distributed_locks)
      .set(distributed_locks.owner_id, owner_id)
      .set(distributed_locks.acquired_at, acquired_at)
      .set(distributed_locks.expires_at, expires_at)
      .where(col(distributed_locks.lock_name) == lock_name)
      .build(d);
}

Statement delete_distributed_locks_by_name_owner(Dialect d, std::string_view lock_name,
                                                 std::string_view owner_id) {
  return sql::Delete(distributed_locks).where(name_and_owner(lock_name, owner_id)).build(d);
}

Statement update_distributed_locks_extend(Dialect d, std::string_view lock_name, std::string_view owner_id,
                                          int64_t expires_at) {
  return sql::Update(distributed_locks)
      .set(distributed_locks.expires_at, expires_at)
      .where(name_and_owner(lock_name, owner_id))
      .build(d);
}

// Uses the same "<= now" boundary as the upsert guard, so a lease expiring exactly at `now` counts
// as lapsed in both.
Statement delete_distributed_locks_expired(Dialect d, int64_t now) {
  return sql::Delete(distributed_locks).where(col(distributed_locks.expires_at) <= now).build(d);
}

}  // namespace tarvel::statements
