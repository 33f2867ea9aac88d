// The migration runner: brings a SQL database up to the schema a list of
// migrations describes, applying each version at most once.
//
// Algorithm (both dialects):
//   1. CREATE TABLE IF NOT EXISTS the bookkeeping table;
//   2. read the versions it holds (the applied set);
//   3. sort a copy of the list by version name, byte order;
//   4. refuse a list that names a version twice (Config "duplicate migration
//      version: {}"), before anything is applied;
//   5. apply every version not in the applied set, in order, each in its own
//      transaction together with its version row; stop at the first failure.
// The result is the versions this run applied, in order. Versions the table
// holds but the list lacks are ignored; there is no down direction.
//
// Invariant: a version row exists only if its migration's statements
// committed with it. Migrations applied before a failing one stay applied.
//
// Concurrency: every migration transaction takes the store's schema lock at
// its start (SQLite: BEGIN IMMEDIATE, the write lock; PostgreSQL: a
// transaction-scoped advisory lock keyed on the connection's schema, also
// taken around the bookkeeping table's creation) and then re-reads whether
// its version was recorded. So processes migrating one store at once
// serialise, and a later one skips (and does not report) what an earlier one
// applied. The runner holds no lock in the process and uses only the one
// connection it is given.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/migrations/migration.h"
#include "storage/sql/connection.h"

namespace tarvel {

// The runner of each dialect; `conn` must be of that dialect.
std::vector<std::string> sqlite_run_migrations(sql::SqlConnection& conn, std::string_view table,
                                               std::span<const Migration* const> migrations);
std::vector<std::string> pg_run_migrations(sql::SqlConnection& conn, std::string_view table,
                                           std::span<const Migration* const> migrations);

// Runs one SQL text on a SQLite connection; a failure whose message contains
// the tolerance's phrase counts as success (the transaction stays usable).
void sqlite_execute_tolerant(sql::SqlConnection& conn, const std::string& sql, StatementTolerance tolerance);

// The `version` texts of the bookkeeping table.
std::vector<std::string> sqlite_load_applied_versions(sql::SqlConnection& conn, const std::string& sql);
std::vector<std::string> pg_load_applied_versions(sql::SqlConnection& conn, const std::string& sql);

// Apply one migration in its own transaction with its version row. Return
// false when another process recorded the version first.
bool sqlite_apply_migration(sql::SqlConnection& conn, const Migration& migration, std::string_view table);
bool pg_apply_migration(sql::SqlConnection& conn, const Migration& migration, std::string_view table);

// The advisory lock that serialises schema changes in one PostgreSQL schema:
// with the schema given as the only bind ($1), for use before the schema
// exists, and keyed on the connection's current schema.
inline constexpr std::string_view kPgSchemaLockByName =
    "SELECT pg_advisory_xact_lock(hashtextextended('tarvel:migrations:' || $1, 0))";
inline constexpr std::string_view kPgSchemaLockCurrent =
    "SELECT pg_advisory_xact_lock(hashtextextended('tarvel:migrations:' || COALESCE(current_schema(), ''), "
    "0))";

}  // namespace tarvel
