// Opening a SQLite store: the pool of connections to one database file, and
// the schema maintenance that runs on it.
//
// Every connection is opened read-write, the file created when missing, with
// the busy timeout and the four store pragmas applied before first use
// (journal_mode WAL, busy_timeout 5000, journal_size_limit 64 MiB,
// synchronous NORMAL). The missing parent folders of the file are created
// before the first connection, so a store opened with the default path in a
// fresh working directory opens. A failure that waiting cannot clear (a
// path that cannot be opened, a file that is no database or a damaged one,
// a store that cannot be written) fails at once with the pool's error naming
// the cause ("connection pool error: file is not a database"); another
// connection's lock is waited out up to the pool's wait, which then ends
// with "connection pool error: timed out waiting for connection: database
// is locked".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/migration_report.h"
#include "storage/pool/connection_pool.h"

namespace tarvel {

inline constexpr uint32_t kSqlitePoolSize = 8;
inline constexpr std::chrono::milliseconds kSqlitePoolWait{30000};

// The pool settings of a SQLite store: `max_size` connections, all kept open,
// checked with SELECT 1 on checkout, 30 minutes of life, 10 minutes idle,
// maintenance every 30 s, and `wait` for a connection.
PoolSettings sqlite_pool_settings(uint32_t max_size, std::chrono::milliseconds wait = kSqlitePoolWait);

// Whether a path gives each connection a private database of its own
// instead of naming one shared file: "" (a temporary file per connection),
// ":memory:", and the SQLite URIs that mean the same: an empty path
// ("file:", "file:?cache=private"), the path ":memory:" ("file::memory:")
// or a "mode=memory" parameter ("file:x?mode=memory"). A pool of such
// connections would find a new, empty store on each one.
bool sqlite_path_is_private(std::string_view db_path);

// Opens the pool (all `max_size` connections before it is returned) and, with
// `auto_migrate`, migrates the store. Throws QueueError::pool when the
// connections cannot be made within `wait`, or the migrate's error.
std::shared_ptr<ConnectionPool> sqlite_open_pool(const std::string& db_path, uint32_t max_size,
                                                 bool auto_migrate,
                                                 std::chrono::milliseconds wait = kSqlitePoolWait);

// Runs the core migrations on one pooled connection, then archives finished
// jobs. A store whose contract floor refuses this build is refused before
// anything changes.
MigrationReport sqlite_migrate(ConnectionPool& pool);

// Runs the workflow migrations on one pooled connection (bookkeeping in
// workflow_schema_migrations) and returns the versions applied, in order:
// empty when all four were applied before. A connection that cannot be had
// is QueueError::pool; a failing migration's error is thrown, the ones
// before it staying applied.
std::vector<std::string> sqlite_migrate_workflow_schema(ConnectionPool& pool);

// Whether the bookkeeping table exists (from the first step of the first
// migrate on, whatever versions it holds).
bool sqlite_is_migrated(ConnectionPool& pool);

}  // namespace tarvel
