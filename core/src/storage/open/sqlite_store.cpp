#include "storage/open/sqlite_store.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>
#include <variant>

#include "common/error.h"

#include "storage/migrations/core_migrations.h"
#include "storage/migrations/runner.h"
#include "storage/migrations/workflow_migrations.h"
#include "storage/open/store_probe.h"
#include "storage/sql/sqlite_connection.h"
#include "storage/sql_common/archive.h"

namespace tarvel {
namespace {

// Creates the folders above a database file path. SQLite URIs and in-memory
// names are left to SQLite. A folder that cannot be made is not an error
// here: opening the file then fails and the pool reports it.
void create_parent_folders(const std::string& db_path) {
  if (db_path.empty() || db_path == ":memory:" || db_path.rfind("file:", 0) == 0) return;
  const std::filesystem::path parent = std::filesystem::path(db_path).parent_path();
  if (parent.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(parent, ignored);
}

// Whether an SQLite result code says that opening failed for good: the file
// is no database or a damaged one, or cannot be opened or written. Another
// connection's lock (busy, locked) clears, and so may anything not named.
bool opening_cannot_clear(int code) {
  switch (code & 0xff) {  // the primary code of an extended one
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

// One pooled connection. A failure that cannot clear is handed to the pool
// as such, so that opening a directory, a broken file or a file in a folder
// without write access fails at once instead of after the whole wait.
std::unique_ptr<sql::SqlConnection> open_connection(const std::string& db_path) {
  try {
    return sql::SqliteConnection::open(db_path);
  } catch (const QueueError& e) {
    const auto* fault = std::get_if<StorageFault>(&e.payload());
    if (fault && opening_cannot_clear(fault->sqlite_code)) throw PermanentConnectFailure(fault->message);
    throw;
  }
}

// Moves every finished job (complete, dead or cancelled, with a completion
// instant) from jobs into archived_jobs, as every migrate does, and returns
// how many it moved. Jobs are archived as they finish; this sweep picks up
// what older builds left behind.
uint64_t archive_finished_jobs_after_migrate(ConnectionPool& pool) {
  return sql_archive_old_jobs(SqlStore::sqlite(pool), kArchiveEverything);
}

}  // namespace

bool sqlite_path_is_private(std::string_view db_path) {
  if (db_path.empty() || db_path == ":memory:") return true;
  constexpr std::string_view kUriScheme = "file:";
  if (!db_path.starts_with(kUriScheme)) return false;
  // file:[//authority]path[?query][#fragment]
  std::string_view rest = db_path.substr(kUriScheme.size());
  rest = rest.substr(0, rest.find('#'));
  const size_t query_at = rest.find('?');
  std::string_view path = rest.substr(0, query_at);
  std::string_view query =
      query_at == std::string_view::npos ? std::string_view{} : rest.substr(query_at + 1);
  if (path.starts_with("//")) {
    const size_t path_at = path.find('/', 2);
    path = path_at == std::string_view::npos ? std::string_view{} : path.substr(path_at);
  }
  if (path.empty() || path == ":memory:") return true;
  while (!query.empty()) {
    const size_t end = query.find('&');
    if (query.substr(0, end) == "mode=memory") return true;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return false;
}

PoolSettings sqlite_pool_settings(uint32_t max_size, std::chrono::milliseconds wait) {
  PoolSettings s;
  s.max_size = max_size;
  s.min_idle = max_size;
  s.connection_timeout = wait;
  s.max_lifetime = std::chrono::minutes(30);
  s.idle_timeout = std::chrono::minutes(10);
  s.maintenance_interval = std::chrono::seconds(30);
  s.test_on_checkout = true;
  return s;
}

std::shared_ptr<ConnectionPool> sqlite_open_pool(const std::string& db_path, uint32_t max_size,
                                                 bool auto_migrate, std::chrono::milliseconds wait) {
  create_parent_folders(db_path);
  auto pool = ConnectionPool::open(sqlite_pool_settings(max_size, wait),
                                   [db_path](ConnectionPool::Deadline) { return open_connection(db_path); });
  if (auto_migrate) sqlite_migrate(*pool);
  return pool;
}

MigrationReport sqlite_migrate(ConnectionPool& pool) {
  MigrationReport report;
  {
    PooledConnection conn = pool.get();
    check_floor_before_migrating(*conn);
    report.applied = sqlite_run_migrations(*conn, kCoreVersionsTable, core_migrations());
  }
  report.archived_jobs = archive_finished_jobs_after_migrate(pool);
  return report;
}

std::vector<std::string> sqlite_migrate_workflow_schema(ConnectionPool& pool) {
  PooledConnection conn = pool.get();
  return sqlite_run_migrations(*conn, kWorkflowVersionsTable, workflow_migrations());
}

bool sqlite_is_migrated(ConnectionPool& pool) {
  PooledConnection conn = pool.get();
  return store_is_migrated(*conn);
}

}  // namespace tarvel
