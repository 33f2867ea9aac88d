#include "storage/sql_common/sql_store.h"

#include <fmt/format.h>

#include "storage/schema/ddl.h"
#include "storage/sql/sqlite_connection.h"

namespace tarvel {

PooledConnection pg_checkout(const PgStore& store) {
  PooledConnection conn = store.pool->get();
  // Travels with the operation's first statement (PgConnection).
  conn->run_on_checkout(fmt::format("SET search_path TO {}", ddl::quote_identifier(store.schema)));
  return conn;
}

PooledConnection SqlStore::checkout() const {
  // An operation that is no write transaction leaves the last writer's
  // connection idle for a write that waits or runs meanwhile: a write on
  // another connection starts with a page cache the last commit made stale,
  // and re-reads its pages. With no write coming it takes that connection,
  // whose pages are current for a read too.
  return is_postgres() ? pg_checkout(*pg) : sqlite_pool->get(true);
}

PooledConnection SqlStore::checkout_for_write() const {
  return is_postgres() ? pg_checkout(*pg) : sqlite_checkout_writer(*sqlite_pool);
}

PooledConnection sqlite_checkout_writer(ConnectionPool& pool) {
  PooledConnection conn = pool.get();
  auto* taken = dynamic_cast<sql::SqliteConnection*>(&*conn);
  if (taken == nullptr) return conn;
  const void* warm = taken->hold_write_lock_for_checkout();
  if (warm == nullptr || warm == taken) return conn;
  std::optional<PooledConnection> other = pool.try_get(warm);
  if (!other) return conn;
  auto* writer = dynamic_cast<sql::SqliteConnection*>(&**other);
  if (writer == nullptr) return conn;
  writer->take_over_write_lock(*taken);
  return std::move(*other);  // `conn` goes back, holding nothing
}

sql::TxBegin write_tx(const SqlStore& store) noexcept {
  return store.is_postgres() ? sql::TxBegin::Deferred : sql::TxBegin::Immediate;
}

}  // namespace tarvel
