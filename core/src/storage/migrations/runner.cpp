#include "storage/migrations/runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "common/error.h"
#include "common/time.h"

namespace tarvel {
namespace {

using sql::Dialect;
using sql::SqlConnection;
using sql::Statement;

// Schema statements run once: never kept in the statement cache.
Statement once(std::string text) {
  return Statement{std::move(text), {}, false};
}

void execute(SqlConnection& conn, const MigrationStatement& statement) {
  if (conn.dialect() == Dialect::Sqlite) {
    sqlite_execute_tolerant(conn, statement.sql, statement.tolerance);
  } else {
    conn.execute(once(statement.sql));
  }
}

void lock_current_schema(SqlConnection& conn) {
  if (conn.dialect() == Dialect::Postgres) conn.execute(once(std::string(kPgSchemaLockCurrent)));
}

std::vector<std::string> load_versions(SqlConnection& conn, std::string_view table) {
  const Statement select = once(migration_applied_versions_sql(table, conn.dialect()));
  return conn.load<std::string>(select);
}

// A migration's own statements decide whether the store is usable, so a
// rollback that fails reports itself rather than the statement before it.
template <class F>
auto in_transaction(SqlConnection& conn, sql::TxBegin begin, F&& body) {
  return sql::with_transaction(conn, begin, std::forward<F>(body), sql::RollbackError::RollbackWins);
}

// A migration's transaction holds the store's schema lock from its start:
// on SQLite the write lock of an immediate transaction (a deferred one that
// read first could not take it once another process committed, and would
// fail at once with "database is locked"), on PostgreSQL the advisory lock.
// Whoever waited then finds the version recorded and skips it.
bool apply_migration(SqlConnection& conn, const Migration& migration, std::string_view table) {
  const Dialect dialect = conn.dialect();
  return in_transaction(conn, sql::TxBegin::Immediate, [&] {
    lock_current_schema(conn);
    const std::vector<std::string> applied = load_versions(conn, table);
    if (std::find(applied.begin(), applied.end(), migration.name()) != applied.end()) return false;
    for (const MigrationStatement& statement : migration.up(dialect)) execute(conn, statement);
    const int64_t applied_at = now_millis();
    conn.execute(once(migration_record_insert_sql(table, migration.name(), applied_at, dialect)));
    return true;
  });
}

std::vector<std::string> run_migrations(SqlConnection& conn, std::string_view table,
                                        std::span<const Migration* const> migrations) {
  const Dialect dialect = conn.dialect();
  const std::string create = migration_versions_table_sql(table, dialect);
  if (dialect == Dialect::Postgres) {
    // Two sessions creating the same table at once can both miss it and then
    // collide in the catalog; the lock makes the second one find it.
    in_transaction(conn, sql::TxBegin::Deferred, [&] {
      lock_current_schema(conn);
      conn.execute(once(create));
    });
  } else {
    sqlite_execute_tolerant(conn, create, StatementTolerance::Strict);
  }
  const std::vector<std::string> loaded = load_versions(conn, table);
  const std::unordered_set<std::string_view> applied(loaded.begin(), loaded.end());

  std::vector<const Migration*> sorted(migrations.begin(), migrations.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Migration* a, const Migration* b) { return a->name() < b->name(); });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name() == sorted[i]->name()) {
      throw QueueError::config(fmt::format("duplicate migration version: {}", sorted[i]->name()));
    }
  }

  std::vector<std::string> result;
  for (const Migration* m : sorted) {
    if (applied.contains(m->name())) continue;
    if (apply_migration(conn, *m, table)) result.emplace_back(m->name());
  }
  return result;
}

void require_dialect(const SqlConnection& conn, Dialect dialect) {
  if (conn.dialect() != dialect) {
    throw QueueError::storage("migration runner given a connection of the other dialect");
  }
}

}  // namespace

void sqlite_execute_tolerant(SqlConnection& conn, const std::string& sql, StatementTolerance tolerance) {
  try {
    conn.execute(once(sql));
  } catch (const QueueError& e) {
    if (tolerance == StatementTolerance::Strict || e.kind() != QueueErrorKind::Storage) throw;
    const auto& fault = std::get<StorageFault>(e.payload());
    if (fault.message.find(tolerance_phrase(tolerance)) == std::string::npos) throw;
  }
}

std::vector<std::string> sqlite_load_applied_versions(SqlConnection& conn, const std::string& sql) {
  return conn.load<std::string>(once(sql));
}

std::vector<std::string> pg_load_applied_versions(SqlConnection& conn, const std::string& sql) {
  return conn.load<std::string>(once(sql));
}

bool sqlite_apply_migration(SqlConnection& conn, const Migration& migration, std::string_view table) {
  require_dialect(conn, Dialect::Sqlite);
  return apply_migration(conn, migration, table);
}

bool pg_apply_migration(SqlConnection& conn, const Migration& migration, std::string_view table) {
  require_dialect(conn, Dialect::Postgres);
  return apply_migration(conn, migration, table);
}

std::vector<std::string> sqlite_run_migrations(SqlConnection& conn, std::string_view table,
                                               std::span<const Migration* const> migrations) {
  require_dialect(conn, Dialect::Sqlite);
  return run_migrations(conn, table, migrations);
}

std::vector<std::string> pg_run_migrations(SqlConnection& conn, std::string_view table,
                                           std::span<const Migration* const> migrations) {
  require_dialect(conn, Dialect::Postgres);
  return run_migrations(conn, table, migrations);
}

}  // namespace tarvel
