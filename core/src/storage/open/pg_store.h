// Opening a PostgreSQL store: one schema on one server, reached through a
// pool of libpq connections whose search path is that schema.
//
// The schema name is one or more ASCII letters, digits or underscores. It is
// written into SQL only as a quoted identifier, so its case is kept: Jobs_A
// and jobs_a are two schemas. Every checkout runs "SET search_path TO {}"
// with it, so the unqualified table names of every statement resolve in the
// store's schema and nowhere else.
//
// Waits are bounded: a connection must be made (TCP, authentication and its
// setup) within the pool's wait, and every round trip to the server must be
// answered within the statement timeout (PgConnection), so a server that
// stops answering fails the call instead of holding it. A wait that runs out
// ends with the last failure the server or the socket gave ("connection
// pool error: timed out waiting for connection: connection to server at
// ... failed: Connection refused ..."); a refused role, authentication or
// database cannot pass by waiting and ends the wait at once ("connection
// pool error: connection to server at ... failed: FATAL:  role \"x\" does
// not exist").
//
// Creating the schema and migrating it are serialised between processes by a
// transaction-scoped advisory lock keyed on the schema name (runner.h), so
// several processes may open the same fresh schema at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/migration_report.h"
#include "storage/pool/connection_pool.h"
#include "storage/sql/pg_connection.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

inline constexpr uint32_t kPgDefaultPoolSize = 10;
inline constexpr std::chrono::milliseconds kPgPoolWait{10000};
inline constexpr std::chrono::milliseconds kPgStatementTimeout = sql::kPgDefaultStatementTimeout;

// Throws QueueError Config for an empty name or one with any character other
// than an ASCII letter, digit or "_".
void validate_schema_name(std::string_view schema);

// The pool settings of a PostgreSQL store: up to `max_size` connections, at
// least one kept open, checked on checkout, 1800 s of life, 300 s idle,
// maintenance every 30 s, and `wait` for a connection.
PoolSettings pg_pool_settings(uint32_t max_size, std::chrono::milliseconds wait = kPgPoolWait);

// Checks the schema name and the size (0 is refused before anything
// connects), builds the pool and waits for its first connection (a failure
// is QueueError::pool with the last connection error), then with
// `auto_migrate` prepares the schema. Each connection of the pool bounds its
// round trips with `statement_timeout`.
PgStore pg_open_pool(const std::string& conninfo, uint32_t pool_size, std::string_view schema,
                     bool auto_migrate, std::chrono::milliseconds wait = kPgPoolWait,
                     std::chrono::milliseconds statement_timeout = kPgStatementTimeout);

// Creates the schema when missing, applies the pending core migrations and
// archives finished jobs. A store whose contract floor refuses this build is
// refused before anything changes.
MigrationReport pg_prepare_schema(const PgStore& store);

// The workflow migrations on one connection taken through pg_checkout, as
// sqlite_migrate_workflow_schema. The schema must exist (pg_prepare_schema
// makes it).
std::vector<std::string> pg_migrate_workflow_schema(const PgStore& store);

// Whether the bookkeeping table exists in the store's schema; creates nothing.
bool pg_is_migrated(const PgStore& store);

}  // namespace tarvel
