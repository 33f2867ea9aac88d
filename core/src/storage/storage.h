// Storage: the store handle every storage operation receives.
//
// One of three backends: SQLite (a shared connection pool), PostgreSQL (a
// shared pool and the schema name) or Redis (connection settings and the key
// prefix), and that backend's implementation of every operation family
// (storage/ops/families.h). Copying is cheap and cannot fail; copies share
// the pools and the families, and the last copy to go closes them.
//
// Callers reach the families through storage/storage_ops.h, the one door,
// which applies the rules that hold on every store before it calls the
// family. Opening, migration and the contract floor sit above that door
// (declared there too); this handle knows nothing of them.
//
// Thread safety: a Storage may be copied and used from any thread; the
// pools are thread-safe, the families keep no state between calls but the
// dispatch family's memory of where each queue's reads past its window
// stopped (storage/ops/dequeue_resume.h, under its own mutex), and every
// Redis operation opens its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "storage/ops/families.h"

namespace tarvel {

class ConnectionPool;
struct PgStore;
struct RedisStore;
struct SqlStore;

enum class Backend : uint8_t { Sqlite, Postgres, Redis };

// The name of a backend as messages and the host show it.
std::string_view backend_name(Backend backend) noexcept;

class Storage {
 public:
  static Storage sqlite(std::shared_ptr<ConnectionPool> pool);
  static Storage postgres(PgStore store);
  static Storage redis(RedisStore store);

  Backend backend() const noexcept;
  bool is_sql() const noexcept { return backend() != Backend::Redis; }

  // The backend's own data, for opening, migration, benchmarks and the
  // tests' probes; each precondition is the matching backend(). Their types
  // are complete in storage/pool/, storage/sql_common/sql_store.h and
  // storage/redis/store.h.
  ConnectionPool& sqlite_pool() const;
  const PgStore& pg() const;
  const RedisStore& redis() const;

  // The SQL view of a SQLite or PostgreSQL store; precondition: is_sql().
  SqlStore sql() const;

  // The backend's families (storage_ops.h calls these).
  const StorageFamilies& families() const noexcept;

 private:
  struct State;
  explicit Storage(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace tarvel
