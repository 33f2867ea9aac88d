#include "storage/open/pg_store.h"

#include <fmt/format.h>

#include <variant>

#include "common/error.h"
#include "storage/migrations/core_migrations.h"
#include "storage/migrations/runner.h"
#include "storage/migrations/workflow_migrations.h"
#include "storage/open/store_probe.h"
#include "storage/schema/ddl.h"
#include "storage/sql/pg_connection.h"
#include "storage/sql_common/archive.h"

namespace tarvel {
namespace {

bool is_schema_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Moves every finished job (complete, dead or cancelled, with a completion
// instant) from jobs into archived_jobs, as every migrate does, and returns
// how many it moved. Jobs are archived as they finish; this sweep picks up
// what older builds left behind.
uint64_t archive_finished_jobs_after_migrate(const PgStore& store) {
  return sql_archive_old_jobs(SqlStore::postgres(store), kArchiveEverything);
}

// A schema this role may not use drops out of its search path, and the
// first migration would then fail with "no schema has been selected to
// create in", which names neither the schema nor the cause. Without the
// privilege, a read that names the schema makes the server report its own
// permission error for it ("permission denied for schema <name>").
void require_schema_usage(sql::SqlConnection& conn, const std::string& schema) {
  const int64_t usable = conn.one<int64_t>(
      sql::Statement{"SELECT CASE WHEN has_schema_privilege($1, 'USAGE') THEN 1::int8 ELSE 0::int8 END",
                     {sql::SqlValue::text(schema)},
                     true});
  if (usable != 0) return;
  conn.execute(sql::Statement{fmt::format("SELECT NULL FROM {}.{}", ddl::quote_identifier(schema),
                                          ddl::quote_identifier(kCoreVersionsTable)),
                              {},
                              false});
}

}  // namespace

void validate_schema_name(std::string_view schema) {
  if (schema.empty()) throw QueueError::config("Schema name cannot be empty");
  for (char c : schema) {
    // Every byte of a non-ASCII character is outside the accepted set.
    if (!is_schema_char(c)) {
      throw QueueError::config(fmt::format(
          "Invalid schema name '{}': only alphanumeric characters and underscores are allowed", schema));
    }
  }
}

PoolSettings pg_pool_settings(uint32_t max_size, std::chrono::milliseconds wait) {
  PoolSettings s;
  s.max_size = max_size;
  s.min_idle = 1;
  s.connection_timeout = wait;
  s.max_lifetime = std::chrono::seconds(1800);
  s.idle_timeout = std::chrono::seconds(300);
  s.maintenance_interval = std::chrono::seconds(30);
  s.test_on_checkout = true;
  return s;
}

PgStore pg_open_pool(const std::string& conninfo, uint32_t pool_size, std::string_view schema,
                     bool auto_migrate, std::chrono::milliseconds wait,
                     std::chrono::milliseconds statement_timeout) {
  validate_schema_name(schema);
  if (pool_size == 0) throw QueueError::config("max_size must be positive");
  // A connection is made, its time zone set included, by the deadline of the
  // pool's wait that asked for it. A refused role, authentication or
  // database is handed to the pool as a failure no wait can clear.
  auto factory = [conninfo, statement_timeout](ConnectionPool::Deadline deadline) {
    sql::PgConnectOptions options;
    options.deadline = deadline;
    options.statement_timeout = statement_timeout;
    options.setup = {"SET TIME ZONE 'UTC'"};
    try {
      return sql::PgConnection::connect(conninfo, options);
    } catch (const QueueError& e) {
      const auto* fault = std::get_if<StorageFault>(&e.payload());
      if (fault && sql::pg_connect_failure_is_final(*fault)) throw PermanentConnectFailure(fault->message);
      throw;
    }
  };
  PgStore store{std::string(schema),
                ConnectionPool::open(pg_pool_settings(pool_size, wait), std::move(factory))};
  if (auto_migrate) pg_prepare_schema(store);
  return store;
}

MigrationReport pg_prepare_schema(const PgStore& store) {
  MigrationReport report;
  {
    PooledConnection conn = pg_checkout(store);
    check_floor_before_migrating(*conn);
    // Concurrent CREATE SCHEMA IF NOT EXISTS can collide in the catalog; the
    // lock makes the later one find the schema.
    sql::with_transaction(*conn, sql::TxBegin::Deferred, [&] {
      conn->execute(
          sql::Statement{std::string(kPgSchemaLockByName), {sql::SqlValue::text(store.schema)}, true});
      conn->execute(sql::Statement{
          fmt::format("CREATE SCHEMA IF NOT EXISTS {}", ddl::quote_identifier(store.schema)), {}, false});
      require_schema_usage(*conn, store.schema);
    });
    report.applied = pg_run_migrations(*conn, kCoreVersionsTable, core_migrations());
  }
  report.archived_jobs = archive_finished_jobs_after_migrate(store);
  return report;
}

std::vector<std::string> pg_migrate_workflow_schema(const PgStore& store) {
  PooledConnection conn = pg_checkout(store);
  return pg_run_migrations(*conn, kWorkflowVersionsTable, workflow_migrations());
}

bool pg_is_migrated(const PgStore& store) {
  PooledConnection conn = pg_checkout(store);
  return store_is_migrated(*conn);
}

}  // namespace tarvel
