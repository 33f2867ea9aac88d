#include "storage/sql_common/sql_store.h"

namespace tarvel {

PooledConnection SqlStore::checkout() const {
  return is_postgres() ? pg_checkout(*pg) : sqlite_pool->get();
}

sql::TxBegin write_tx(const SqlStore& store) noexcept {
  return store.is_postgres() ? sql::TxBegin::Deferred : sql::TxBegin::Immediate;
}

}  // namespace tarvel
