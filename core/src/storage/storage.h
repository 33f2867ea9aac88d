// Storage: the store handle every storage operation receives.
//
// One of three backends: SQLite (a shared connection pool), PostgreSQL (a
// shared pool and the schema name) or Redis (connection settings and the key
// prefix). Copying is cheap and cannot fail; copies share the pools, and the
// last copy to go closes them. There is no storage interface object: each
// operation exists once per backend and is routed by the functions in
// storage_ops.h, the one place that matches on the backend.
//
// Thread safety: a Storage may be copied and used from any thread; the pools
// are thread-safe and every Redis operation opens its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "storage/open/migration_report.h"
#include "storage/open/pg_store.h"
#include "storage/pool/connection_pool.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

enum class Backend : uint8_t { Sqlite, Postgres, Redis };

// The name of a backend as messages and the host show it.
std::string_view backend_name(Backend backend) noexcept;

class Storage {
 public:
  struct SqliteData {
    std::shared_ptr<ConnectionPool> pool;
  };

  static Storage sqlite(std::shared_ptr<ConnectionPool> pool);
  static Storage postgres(PgStore store);
  static Storage redis(RedisStore store);

  Backend backend() const noexcept { return static_cast<Backend>(data_.index()); }
  bool is_sql() const noexcept { return backend() != Backend::Redis; }

  // The backend's own data; each precondition is the matching backend().
  ConnectionPool& sqlite_pool() const { return *std::get<SqliteData>(data_).pool; }
  const PgStore& pg() const { return std::get<PgStore>(data_); }
  const RedisStore& redis() const { return std::get<RedisStore>(data_); }

  // The SQL view of a SQLite or PostgreSQL store; precondition: is_sql().
  SqlStore sql() const;

 private:
  using Data = std::variant<SqliteData, PgStore, RedisStore>;
  static_assert(std::variant_size_v<Data> == 3);
  explicit Storage(Data data) : data_(std::move(data)) {}
  Data data_;
};

// Opening a store, as a queue does when it is constructed.
struct SqliteOpenOptions {
  std::string db_path = ".tarvel/tarvel.db";
  uint32_t pool_size = 8;
  bool auto_migrate = true;
};
struct PgOpenOptions {
  std::string url;
  std::string schema = "tarvel";
  uint32_t pool_size = 10;
  bool auto_migrate = true;
  // How long any one round trip may wait for the server (PgConnection).
  std::chrono::milliseconds statement_timeout = kPgStatementTimeout;
};
struct RedisOpenOptions {
  std::string url;
  std::string key_prefix = "tarvel:";
};

// The texts a queue is opened with, as the host gives them.
struct OpenTexts {
  std::string_view backend;
  std::string_view db_path;
  std::optional<std::string_view> db_url;
  std::optional<std::string_view> namespace_;
};

// Checks the texts before anything is opened; a refusal is QueueError
// (Config) with the host's text, the first in this order:
//   backend, db_path and db_url hold no NUL character: each is read as a C
//   string further down, which would quietly end it there ("db_path must
//   not contain a NUL character");
//   the namespace is a name (kMaxNameBytes, no NUL; model/text_limits.h);
//   with backend "sqlite", db_path names a shared file
//   (sqlite_path_is_private): "db_path must be a file path: '{db_path}'
//   gives each pooled connection its own private database".
void check_open_texts(const OpenTexts& texts);

// Each opener makes the pool or client and, for a SQL store with
// auto_migrate, migrates it (refusing a store whose contract floor this build
// does not meet before anything changes).
Storage open_sqlite_storage(const SqliteOpenOptions& options);
Storage open_pg_storage(const PgOpenOptions& options);
Storage open_redis_storage(const RedisOpenOptions& options);

// The store's contract floor ("contract:min_sdk" in its settings): 2 when
// unset, else the stored level as it is (QueueError Config when the stored
// text is not a level).
uint32_t read_contract_floor(const Storage& storage);

// Stores the floor; only this build's own level is accepted (QueueError
// Config for any other, and nothing is written).
void write_contract_floor(const Storage& storage, uint32_t level);

// Throws QueueError ContractUnsupported when this build does not speak the
// store's floor (Config when the stored text is not a level).
void check_storage_contract_floor(const Storage& storage);

// Applies the pending core migrations (SQLite; PostgreSQL creates its schema
// first), archives every finished job, then checks the contract floor. A
// Redis store has no schema: nothing is applied and the report says
// schemaless. The workflow half of the report is left empty.
MigrationReport migrate_storage(const Storage& storage);

// Whether the SQL store has its migration bookkeeping table (PostgreSQL: in
// the store's schema); always true for Redis. Never runs DDL.
bool storage_is_migrated(const Storage& storage);

}  // namespace tarvel
