/*
 * Builds the three kinds of Storage handle and answers its accessors. Each factory first moves the
 * backend's data into a heap-allocated State, then builds the operation families from references
 * into that state's variant, so the families stay valid for as long as any handle shares the
 * state. Accessors read the variant by alternative, and backend() derives the Backend value from
 * the alternative's index.
 */
#include "storage/storage.h"

#include <utility>
#include <variant>

#include "storage/pool/connection_pool.h"
#include "storage/redis/store.h"
#include "storage/redis_ops/redis_families.h"
#include "storage/sql_common/sql_families.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

namespace {

struct SqliteData {
  std::shared_ptr<ConnectionPool> pool;
};
using Data = std::variant<SqliteData, PgStore, RedisStore>;
// backend() casts the variant index to Backend, so the alternatives must keep the enum's order:
// index 0 SQLite, 1 PostgreSQL, 2 Redis.
static_assert(std::variant_size_v<Data> == 3);

}  // namespace

// Invariant: the families point into `data` (the pool, the PgStore) and are
// destroyed before it; the state never moves once made.
struct Storage::State {
  explicit State(Data d) : data(std::move(d)) {}
  Data data;
  StorageFamilies families;
};

std::string_view backend_name(Backend backend) noexcept {
  switch (backend) {
    case Backend::Sqlite:
      return "sqlite";
    case Backend::Postgres:
      return "postgres";
    case Backend::Redis:
      return "redis";
  }
  // Reached only for a value outside the three enumerators.
  return "redis";
}

Storage Storage::sqlite(std::shared_ptr<ConnectionPool> pool) {
  auto state = std::make_shared<State>(SqliteData{std::move(pool)});
  // The families are built from the pool already held in the state, not from the moved-from
  // argument.
  state->families = sql_families(SqlStore::sqlite(*std::get<SqliteData>(state->data).pool));
  return Storage(std::move(state));
}

Storage Storage::postgres(PgStore store) {
  auto state = std::make_shared<State>(std::move(store));
  state->families = sql_families(SqlStore::postgres(std::get<PgStore>(state->data)));
  return Storage(std::move(state));
}

Storage Storage::redis(RedisStore store) {
  auto state = std::make_shared<State>(std::move(store));
  state->families = redis_families(std::get<RedisStore>(state->data));
  return Storage(std::move(state));
}

Backend Storage::backend() const noexcept {
  return static_cast<Backend>(state_->data.index());
}

ConnectionPool& Storage::sqlite_pool() const {
  return *std::get<SqliteData>(state_->data).pool;
}

const PgStore& Storage::pg() const {
  return std::get<PgStore>(state_->data);
}

const RedisStore& Storage::redis() const {
  return std::get<RedisStore>(state_->data);
}

const StorageFamilies& Storage::families() const noexcept {
  return state_->families;
}

SqlStore Storage::sql() const {
  // Any backend but PostgreSQL goes to sqlite_pool(), whose std::get throws
  // std::bad_variant_access on a Redis store.
  if (backend() == Backend::Postgres) return SqlStore::postgres(pg());
  return SqlStore::sqlite(sqlite_pool());
}

}  // namespace tarvel
