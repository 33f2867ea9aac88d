// The SQLite store's pool on real database files: connection setup, opening
// and its failures, checkout, migrate, and the contract floor before it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "common/error.h"
#include "storage/open/sqlite_store.h"
#include "storage/open/store_probe.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

std::string text(sql::SqlConnection& conn, const std::string& query) {
  return conn.first<std::string>(sql::Statement{query, {}, false}).value_or("<none>");
}

// Same as text, for an integer column; -1 marks an empty result, a value no check in this file
// expects.
int64_t number(sql::SqlConnection& conn, const std::string& query) {
  return conn.first<int64_t>(sql::Statement{query, {}, false}).value_or(-1);
}

// Returns the message of the QueueError the call throws, or "<no error>" when it succeeds; any
// other exception propagates and fails the test.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QueueError& e) {
    return e.message();
  }
  return "<no error>";
}

// A fresh file opened with auto_migrate and a 200 ms wait: the pool is expected to hold
// kSqlitePoolSize (eight) connections, all idle, straight after opening.
TEST(SqlitePool, EveryConnectionOfAFreshFileIsSetUp) {
  TempDir dir;
  auto pool = sqlite_open_pool(dir.file("store.db"), kSqlitePoolSize, true, 200ms);
  EXPECT_EQ(pool->state().connections, 8u);
  EXPECT_EQ(pool->state().idle, 8u);

  std::vector<PooledConnection> all;
  for (int i = 0; i < 8; ++i) all.push_back(pool->get());
  for (PooledConnection& conn : all) {
    EXPECT_EQ(text(*conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(number(*conn, "PRAGMA busy_timeout"), 5000);
    // 67108864 bytes is 64 × 1024 × 1024, a 64 MiB limit on the WAL file.
    EXPECT_EQ(number(*conn, "PRAGMA journal_size_limit"), 67108864);
    EXPECT_EQ(number(*conn, "PRAGMA synchronous"), 1);  // NORMAL
  }
  // All eight are out: the ninth caller waits out the pool's wait.
  EXPECT_EQ(failure_of([&] { pool->get(); }), "connection pool error: timed out waiting for connection");
  // Dropping the handles returns every connection; idle is back to eight, so the timed-out get
  // took none of them.
  all.clear();
  EXPECT_EQ(pool->state().idle, 8u);
}

// Opened without auto_migrate, so the file starts bare: the first migrate applies all eighteen
// steps in order, and a second returns an empty report.
TEST(SqlitePool, MigratesOnceAndReportsMigratedState) {
  TempDir dir;
  auto pool = sqlite_open_pool(dir.file("store.db"), kSqlitePoolSize, false);
  EXPECT_FALSE(sqlite_is_migrated(*pool));
  const MigrationReport first = sqlite_migrate(*pool);
  EXPECT_EQ(first.applied.size(), 18u);
  EXPECT_EQ(first.applied.front(), "0001_initial");
  EXPECT_EQ(first.applied.back(), "0018_dequeue_order");
  EXPECT_TRUE(sqlite_is_migrated(*pool));
  EXPECT_EQ(sqlite_migrate(*pool), MigrationReport{});

  // Opening again with auto_migrate applies nothing.
  pool.reset();
  pool = sqlite_open_pool(dir.file("store.db"), kSqlitePoolSize, true);
  EXPECT_EQ(sqlite_migrate(*pool), MigrationReport{});
}

// Three missing parent folders are created before the file is, and the new store is migrated.
TEST(SqlitePool, MissingFoldersAreCreated) {
  TempDir dir;
  const std::string path = dir.file("not/yet/there/tarvel.db");
  auto pool = sqlite_open_pool(path, kSqlitePoolSize, true);
  EXPECT_TRUE(sqlite_is_migrated(*pool));
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Failures that no retry can clear end the opening at once with the pool's
// error naming the cause, not a time-out. The wait here is an hour: a pool
// that waited would hold the test until ctest's own limit fails it.
TEST(SqlitePool, AFileThatCannotBeADatabaseFailsAtOnce) {
  // Each bad target is built here: a plain file used as a parent folder, a folder named like a
  // database, fixed filler bytes and a cut copy of a real store.
  TempDir dir;
  std::ofstream(dir.file("plain_file")) << "x";
  std::filesystem::create_directory(dir.file("folder.db"));
  std::string random(8192, '\0');
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919 + 13) % 251);
  std::ofstream(dir.file("random.db"), std::ios::binary) << random;
  { auto pool = sqlite_open_pool(dir.file("whole.db"), 1, true); }
  std::string whole;
  {
    std::ifstream in(dir.file("whole.db"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Keeping only the first 4096 bytes gives a file that starts like a database but whose content
  // stops short.
  std::ofstream(dir.file("truncated.db"), std::ios::binary) << whole.substr(0, 4096);

  const std::string prefix = "connection pool error: ";
  const std::pair<std::string, std::string> cases[] = {
      // The parent is a file, so no folder can be made there.
      {"plain_file/store.db", "unable to open database file"},
      {"folder.db", "unable to open database file"},
      {"random.db", "file is not a database"},
      {"truncated.db", "database disk image is malformed"},
  };
  // Each case must match the prefix plus the exact reason; with an hour's wait, a pool that
  // retried instead of failing would hang the test.
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(failure_of([&] { sqlite_open_pool(dir.file(name), kSqlitePoolSize, true, 1h); }),
              prefix + message)
        << name;
  }

  // A folder without write access (root writes anywhere, so only checked
  // for other users).
  if (::geteuid() != 0) {
    // Owner read and execute without write: the folder can be listed, but no file can be created
    // inside it.
    std::filesystem::create_directory(dir.file("locked"));
    std::filesystem::permissions(dir.file("locked"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(failure_of([&] { sqlite_open_pool(dir.file("locked/store.db"), kSqlitePoolSize, true, 1h); }),
              prefix + "unable to open database file");
    // Write access is restored so the temporary folder can be removed.
    std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_all);
  }
}

// The first list holds paths that open a database private to each connection (empty, :memory: and
// memory URIs); the second holds near misses that name a shared file, such as a prefix before
// :memory:, a suffix after it, mode=memoryx, or mode=memory placed after '#'.
TEST(SqlitePool, PathsThatGiveEachConnectionItsOwnDatabase) {
  for (const char* path :
       {"", ":memory:", "file:", "file:?cache=private", "file::memory:", "file::memory:?cache=shared",
        "file:x.db?mode=memory", "file:x.db?a=1&mode=memory#f", "file://localhost"}) {
    EXPECT_TRUE(sqlite_path_is_private(path)) << path;
  }
  for (const char* path :
       {"x.db", "./:memory:", ":memory:x", "memory", "file:x.db", "file:///tmp/x.db",
        "file://localhost/tmp/x.db?mode=rwc", "file:x.db?mode=memoryx", "file:x.db#?mode=memory"}) {
    EXPECT_FALSE(sqlite_path_is_private(path)) << path;
  }
}

// A two-connection pool; one connection goes back while a BEGIN is still open with an uncommitted
// insert.
TEST(SqlitePool, AConnectionReturnedInsideATransactionIsReplaced) {
  TempDir dir;
  auto pool = sqlite_open_pool(dir.file("store.db"), 2, true);
  {
    PooledConnection conn = pool->get();
    conn->run_control("BEGIN");
    conn->execute(sql::Statement{"INSERT INTO queue_state (queue_name) VALUES ('q')", {}, false});
  }
  // The pool holds one connection, not two: the one returned mid-transaction was dropped, not put
  // back as idle.
  EXPECT_EQ(pool->state().connections, 1u);
  // The work of the abandoned transaction is gone, and a new connection is
  // opened on demand.
  PooledConnection a = pool->get();
  PooledConnection b = pool->get();
  // Zero rows: the insert of the dropped connection never committed.
  EXPECT_EQ(number(*b, "SELECT COUNT(*) FROM queue_state"), 0);
  // Asking for a second connection made the pool open a new one, back to two.
  EXPECT_EQ(pool->state().connections, 2u);
}

// Upserts the contract floor under the key contract:min_sdk, so each call replaces the previous
// value.
void set_floor(ConnectionPool& pool, const std::string& value) {
  PooledConnection conn = pool.get();
  conn->execute(sql::Statement{
      "INSERT INTO dashboard_settings (key, value, updated_at) VALUES ('contract:min_sdk', ?, 0) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {sql::SqlValue::text(value)},
      false});
}

// Removing the 0017 record makes exactly one migration pending, so the test can see whether a
// refused migrate changed anything.
TEST(SqlitePool, AFloorThatRefusesThisBuildStopsMigrateBeforeAnyChange) {
  TempDir dir;
  auto pool = sqlite_open_pool(dir.file("store.db"), kSqlitePoolSize, true);
  {
    PooledConnection conn = pool->get();
    conn->execute(sql::Statement{
        "DELETE FROM schema_migrations WHERE version = '0017_unique_key_namespace'", {}, false});
  }
  // True while 0017 is still unrecorded, that is, still pending.
  const auto pending = [&] {
    PooledConnection conn = pool->get();
    return number(*conn,
                  "SELECT COUNT(*) FROM schema_migrations WHERE version = '0017_unique_key_namespace'") == 0;
  };

  // A floor of 3 is above this build's contract 2: migrate refuses, and so does opening with
  // auto_migrate.
  set_floor(*pool, "3");
  EXPECT_EQ(failure_of([&] { sqlite_migrate(*pool); }),
            "storage requires contract 3, but this build speaks contract 2:          upgrade this process, "
            "or lower "
            "the floor from one that is already current");
  EXPECT_TRUE(pending());
  EXPECT_EQ(failure_of([&] { sqlite_open_pool(dir.file("store.db"), kSqlitePoolSize, true); }),
            "storage requires contract 3, but this build speaks contract 2:          upgrade this process, "
            "or lower "
            "the floor from one that is already current");

  // Leading space and a decimal point make the floor unreadable; this is a config error, and it
  // too leaves 0017 pending.
  set_floor(*pool, " 2.0");
  EXPECT_EQ(failure_of([&] { sqlite_migrate(*pool); }),
            "config error: contract:min_sdk holds \" 2.0\", which is not a contract level;              set "
            "it to a "
            "whole number to repair the floor");
  EXPECT_TRUE(pending());

  // A floor equal to this build's contract lets migrate apply just the pending step.
  set_floor(*pool, "2");
  EXPECT_EQ(sqlite_migrate(*pool).applied, std::vector<std::string>{"0017_unique_key_namespace"});

  PooledConnection conn = pool->get();
  EXPECT_EQ(read_store_setting(*conn, "contract:min_sdk"), std::optional<std::string>("2"));
  // A key with no row reads back as nullopt, not as an empty string.
  EXPECT_EQ(read_store_setting(*conn, "no:such:key"), std::nullopt);
}

// Four processes open and migrate one fresh file at once, each with a 10 s wait; afterwards the
// file holds eighteen migration records, so no step was recorded twice.
TEST(SqlitePool, ProcessesOpeningOneFreshFileAtOnceAllSucceed) {
  TempDir dir;
  const std::string path = dir.file("shared/store.db");
  const int failed = testing::failed_processes_run_at_once(
      4, [&] { auto pool = sqlite_open_pool(path, kSqlitePoolSize, true, 10s); });
  EXPECT_EQ(failed, 0) << "a process failed to open the store";
  auto pool = sqlite_open_pool(path, kSqlitePoolSize, false);
  PooledConnection conn = pool->get();
  EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM schema_migrations"), 18);
}

// Three rounds of four processes each migrating the workflow tables of a new file; every round
// must leave four workflow migration records and a workflow_nodes table of fourteen columns.
TEST(SqlitePool, ProcessesMigratingTheWorkflowTablesOfOneFreshFileAtOnceAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string path = dir.file("store.db");
    const int failed = testing::failed_processes_run_at_once(4, [&](int) {
      auto pool = sqlite_open_pool(path, 2, false, 10s);
      sqlite_migrate_workflow_schema(*pool);
    });
    EXPECT_EQ(failed, 0) << "a process failed to migrate, round " << round;
    auto pool = sqlite_open_pool(path, 2, false);
    PooledConnection conn = pool->get();
    EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM workflow_schema_migrations"), 4);
    EXPECT_EQ(number(*conn, "SELECT COUNT(*) FROM pragma_table_info('workflow_nodes')"), 14);
  }
}

}  // namespace
}  // namespace tarvel
