// Opening a store, migrating it and its contract floor: above the families
// (the floor lives in the settings family), below the host.
#include <fmt/format.h>

#include <utility>

#include "common/error.h"
#include "common/time.h"
#include "model/text_limits.h"
#include "storage/migrations/contract_floor.h"
#include "storage/open/pg_store.h"
#include "storage/open/sqlite_store.h"
#include "storage/redis/store.h"
#include "storage/storage_ops.h"

namespace tarvel {

// The option structs' defaults must equal the lower layers' constants, so a caller that sets no
// option gets the same pool sizes and timeouts as the direct open functions.
static_assert(PgOpenOptions{}.statement_timeout == kPgStatementTimeout);
static_assert(PgOpenOptions{}.pool_size == kPgDefaultPoolSize);
static_assert(SqliteOpenOptions{}.pool_size == kSqlitePoolSize);
static_assert(RedisOpenOptions{}.connect_timeout == kRedisConnectTimeout);
static_assert(RedisOpenOptions{}.reply_timeout == kRedisReplyTimeout);
// A silent Redis server fails its caller as soon as a silent PostgreSQL one.
static_assert(kRedisConnectTimeout == kPgPoolWait);
static_assert(kRedisReplyTimeout == kPgStatementTimeout);

// Rejects options in this order: any text field check_text refuses, a SQLite path that is private
// to each connection, an unknown backend name, and then a missing db_url for PostgreSQL or Redis.
void check_open_options(const OpenOptions& options) {
  check_text("backend", options.backend);
  check_text("db_path", options.db_path);
  if (options.db_url) check_text("db_url", *options.db_url);
  // The namespace is checked against the kMaxNameBytes bound.
  if (options.namespace_) check_text("namespace", *options.namespace_, kMaxNameBytes);
  const bool sqlite = options.backend == backend_name(Backend::Sqlite);
  if (sqlite && sqlite_path_is_private(options.db_path)) {
    throw QueueError::config(
        fmt::format("db_path must be a file path: '{}' gives each pooled connection its own private database",
                    options.db_path));
  }
  // Two spellings name PostgreSQL; both reach the last branch of open_backend.
  const bool postgres = options.backend == "postgres" || options.backend == "postgresql";
  const bool redis = options.backend == backend_name(Backend::Redis);
  if (!sqlite && !postgres && !redis) {
    throw QueueError::config(fmt::format("Unknown backend: '{}'. Available backends: {}.", options.backend,
                                         "sqlite, postgres, redis"));
  }
  if (!sqlite && !options.db_url) {
    throw QueueError::config(fmt::format("db_url is required for {} backend", redis ? "redis" : "postgres"));
  }
}

namespace {

// Relies on check_open_options having run: any name that is neither Redis nor SQLite is a
// PostgreSQL spelling, and db_url is present for both Redis and PostgreSQL.
Storage open_backend(const OpenOptions& o) {
  if (o.backend == backend_name(Backend::Redis)) {
    // Redis gets the fixed kRedisKeyPrefix; o.namespace_ and o.schema are not passed.
    return open_redis_storage(RedisOpenOptions{*o.db_url, std::string(kRedisKeyPrefix)});
  }
  if (o.backend == backend_name(Backend::Sqlite)) {
    // db_url, schema and pool_size belong to the other backends.
    return open_sqlite_storage(SqliteOpenOptions{o.db_path, kSqlitePoolSize, o.auto_migrate});
  }
  PgOpenOptions pg;
  pg.url = *o.db_url;
  pg.schema = o.schema;
  // Without a pool_size, the pool gets 10 connections (kPgDefaultPoolSize).
  pg.pool_size = o.pool_size.value_or(kPgDefaultPoolSize);
  pg.auto_migrate = o.auto_migrate;
  return open_pg_storage(pg);
}

}  // namespace

Storage open_storage(const OpenOptions& options) {
  check_open_options(options);
  Storage storage = open_backend(options);
  // A SQL store opened without migrating may not have its schema yet; such
  // a store has no floor to honour.
  if (options.auto_migrate || storage_is_migrated(storage)) check_storage_contract_floor(storage);
  return storage;
}

Storage open_sqlite_storage(const SqliteOpenOptions& options) {
  return Storage::sqlite(sqlite_open_pool(options.db_path, options.pool_size, options.auto_migrate));
}

Storage open_pg_storage(const PgOpenOptions& options) {
  return Storage::postgres(pg_open_pool(options.url, options.pool_size, options.schema, options.auto_migrate,
                                        kPgPoolWait, options.statement_timeout));
}

Storage open_redis_storage(const RedisOpenOptions& options) {
  return Storage::redis(redis_connect(options.url, options.key_prefix,
                                      RedisTimeouts{options.connect_timeout, options.reply_timeout}));
}

namespace {

SettingReader settings_reader(const Storage& storage) {
  // The reader captures `storage` by reference, so it must not outlive the call it is built for.
  return [&storage](std::string_view key) { return storage_get_setting(storage, key); };
}

}  // namespace

uint32_t read_contract_floor(const Storage& storage) {
  return read_contract_floor(settings_reader(storage));
}

void write_contract_floor(const Storage& storage, uint32_t level) {
  write_contract_floor(
      [&storage](std::string_view key, std::string_view value) {
        // Each write stamps the setting with the current time in milliseconds.
        storage_set_setting(storage, key, value, now_millis());
      },
      level);
}

void check_storage_contract_floor(const Storage& storage) {
  check_contract_floor(settings_reader(storage));
}

MigrationReport migrate_storage(const Storage& storage) {
  MigrationReport report;
  switch (storage.backend()) {
    case Backend::Sqlite:
      report = sqlite_migrate(storage.sqlite_pool());
      break;
    case Backend::Postgres:
      report = pg_prepare_schema(storage.pg());
      break;
    case Backend::Redis:
      report.schemaless = true;
      break;
  }
  // The floor is checked after every backend's migrate, Redis included, so a build the floor
  // refuses still fails even once the schema is current.
  check_storage_contract_floor(storage);
  return report;
}

std::vector<std::string> migrate_workflow_schema(const Storage& storage) {
  switch (storage.backend()) {
    case Backend::Sqlite:
      return sqlite_migrate_workflow_schema(storage.sqlite_pool());
    case Backend::Postgres:
      return pg_migrate_workflow_schema(storage.pg());
    case Backend::Redis:
      // Redis has no workflow schema, so no versions are applied.
      return {};
  }
  // Reached only by a Backend value outside the enumerators.
  return {};
}

WorkflowStore open_workflow_store(const Storage& storage, NamespaceScope scope) {
  // Every open runs the workflow migrations. Versions already applied are skipped, and the list of
  // newly applied ones is discarded.
  migrate_workflow_schema(storage);
  return WorkflowStore{storage, std::move(scope)};
}

bool storage_is_migrated(const Storage& storage) {
  switch (storage.backend()) {
    case Backend::Sqlite:
      return sqlite_is_migrated(storage.sqlite_pool());
    case Backend::Postgres:
      return pg_is_migrated(storage.pg());
    case Backend::Redis:
      return true;
  }
  return true;
}

}  // namespace tarvel
