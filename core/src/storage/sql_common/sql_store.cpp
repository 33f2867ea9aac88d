#include "storage/sql_common/sql_store.h"

#include <fmt/format.h>

#include "storage/schema/ddl.h"

namespace tarvel {

PooledConnection pg_checkout(const PgStore& store) {
  PooledConnection conn = store.pool->get();
  // Travels with the operation's first statement (PgConnection).
  conn->run_on_checkout(fmt::format("SET search_path TO {}", ddl::quote_identifier(store.schema)));
  return conn;
}

PooledConnection SqlStore::checkout() const {
  return is_postgres() ? pg_checkout(*pg) : sqlite_pool->get();
}

sql::TxBegin write_tx(const SqlStore& store) noexcept {
  return store.is_postgres() ? sql::TxBegin::Deferred : sql::TxBegin::Immediate;
}

}  // namespace tarvel
