#include "storage/storage.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/time.h"
#include "model/text_limits.h"
#include "storage/migrations/contract_floor.h"
#include "storage/open/sqlite_store.h"
#include "storage/storage_ops.h"

namespace tarvel {

std::string_view backend_name(Backend backend) noexcept {
  switch (backend) {
    case Backend::Sqlite:
      return "sqlite";
    case Backend::Postgres:
      return "postgres";
    case Backend::Redis:
      return "redis";
  }
  return "redis";
}

Storage Storage::sqlite(std::shared_ptr<ConnectionPool> pool) {
  return Storage(SqliteData{std::move(pool)});
}
Storage Storage::postgres(PgStore store) {
  return Storage(std::move(store));
}
Storage Storage::redis(RedisStore store) {
  return Storage(std::move(store));
}

SqlStore Storage::sql() const {
  if (backend() == Backend::Postgres) return SqlStore::postgres(pg());
  return SqlStore::sqlite(sqlite_pool());
}

void check_open_texts(const OpenTexts& texts) {
  check_text("backend", texts.backend);
  check_text("db_path", texts.db_path);
  if (texts.db_url) check_text("db_url", *texts.db_url);
  if (texts.namespace_) check_text("namespace", *texts.namespace_, kMaxNameBytes);
  if (texts.backend == backend_name(Backend::Sqlite) && sqlite_path_is_private(texts.db_path)) {
    throw QueueError::config(
        fmt::format("db_path must be a file path: '{}' gives each pooled connection its own private database",
                    texts.db_path));
  }
}

Storage open_sqlite_storage(const SqliteOpenOptions& options) {
  return Storage::sqlite(sqlite_open_pool(options.db_path, options.pool_size, options.auto_migrate));
}

Storage open_pg_storage(const PgOpenOptions& options) {
  return Storage::postgres(pg_open_pool(options.url, options.pool_size, options.schema, options.auto_migrate,
                                        kPgPoolWait, options.statement_timeout));
}

Storage open_redis_storage(const RedisOpenOptions& options) {
  return Storage::redis(redis_connect(options.url, options.key_prefix));
}

namespace {

SettingReader settings_reader(const Storage& storage) {
  return [&storage](std::string_view key) { return storage_get_setting(storage, key); };
}

}  // namespace

uint32_t read_contract_floor(const Storage& storage) {
  return read_contract_floor(settings_reader(storage));
}

void write_contract_floor(const Storage& storage, uint32_t level) {
  write_contract_floor(
      [&storage](std::string_view key, std::string_view value) {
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
    case Backend::Sqlite: report = sqlite_migrate(storage.sqlite_pool()); break;
    case Backend::Postgres: report = pg_prepare_schema(storage.pg()); break;
    case Backend::Redis: report.schemaless = true; break;
  }
  check_storage_contract_floor(storage);
  return report;
}

bool storage_is_migrated(const Storage& storage) {
  switch (storage.backend()) {
    case Backend::Sqlite: return sqlite_is_migrated(storage.sqlite_pool());
    case Backend::Postgres: return pg_is_migrated(storage.pg());
    case Backend::Redis: return true;
  }
  return true;
}

}  // namespace tarvel
