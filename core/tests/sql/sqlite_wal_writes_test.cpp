// Gathered WAL writes: commits of every size reach the log whole and are
// read at once by another connection; frames a writer spilled and then
// rolled back never land over the next writer's commit; a writer killed at
// any moment leaves a file whose every commit is whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "storage/sql/sqlite_wal_writes.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace tarvel::sql {
namespace {

using ::tarvel::testing::TempDir;

// A raw connection on the gathering VFS in WAL mode, as store connections
// are opened; `cache_pages` small makes a large transaction spill frames
// into the log before its commit.
class Db {
 public:
  explicit Db(const std::string& path, int cache_pages = 2000) {
    const char* vfs = sqlite_gathering_vfs();
    EXPECT_NE(vfs, nullptr);
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    run("PRAGMA journal_mode = WAL");
    run("PRAGMA synchronous = NORMAL");
    run("PRAGMA cache_size = " + std::to_string(cache_pages));
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  int run(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
    return rc;
  }

  std::string text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  int64_t number(const std::string& sql) { return std::stoll(text(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

// `rows` rows of about `size` bytes, all tagged `tag`, in one statement.
std::string insert_rows(int tag, int rows, int size) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
         ") INSERT INTO t (tag, body) SELECT " + std::to_string(tag) + ", randomblob(" + std::to_string(size) +
         ") FROM n";
}

TEST(SqliteWalWrites, CommitsOfEverySizeAreReadWholeByAnotherConnection) {
  TempDir dir;
  const std::string path = dir.file("gather.db");
  Db writer(path, /*cache_pages=*/64);  // the larger commits spill before they end
  Db reader(path);
  writer.run("CREATE TABLE t (tag INTEGER NOT NULL, body BLOB NOT NULL)");
  // From one page to several MiB: past the gathering bound and past what
  // one write of the base VFS takes, and transactions that spill.
  int64_t expected = 0;
  int tag = 0;
  for (const int rows : {1, 3, 40, 200, 900, 2500}) {
    ++tag;
    writer.run("BEGIN IMMEDIATE");
    writer.run(insert_rows(tag, rows, 1500));
    writer.run("UPDATE t SET body = randomblob(1500) WHERE tag = " + std::to_string(tag) + " AND rowid % 7 = 0");
    writer.run("COMMIT");
    expected += rows;
    EXPECT_EQ(reader.number("SELECT count(*) FROM t"), expected) << rows << " rows";
    EXPECT_EQ(reader.number("SELECT count(*) FROM t WHERE length(body) = 1500"), expected);
  }
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
}

TEST(SqliteWalWrites, SpilledFramesRolledBackNeverLandOverTheNextCommit) {
  TempDir dir;
  const std::string path = dir.file("rollback.db");
  Db first(path, /*cache_pages=*/16);
  Db second(path);
  first.run("CREATE TABLE t (tag INTEGER NOT NULL, body BLOB NOT NULL)");
  first.run(insert_rows(1, 10, 100));
  for (int round = 0; round < 5; ++round) {
    // Spills frames past the log's end, then gives them up: the log's end
    // goes back, and the next writer writes its frames at those offsets.
    first.run("BEGIN IMMEDIATE");
    first.run(insert_rows(100 + round, 400, 1000));
    first.run("ROLLBACK");
    second.run(insert_rows(2 + round, 50, 1000));
    // `first` reads through the log: what it gathered and gave up must
    // not have replaced `second`'s commit meanwhile, nor do it now.
    EXPECT_EQ(first.number("SELECT count(*) FROM t WHERE tag >= 100"), 0);
    EXPECT_EQ(first.number("SELECT count(*) FROM t WHERE tag = " + std::to_string(2 + round)), 50);
    EXPECT_EQ(first.text("PRAGMA integrity_check"), "ok");
  }
  EXPECT_EQ(second.number("SELECT count(*) FROM t"), 10 + 5 * 50);
}

TEST(SqliteWalWrites, AWriterKilledAtAnyMomentLeavesEveryCommitWhole) {
  TempDir dir;
  const std::string path = dir.file("killed.db");
  {
    Db setup(path);
    setup.run("CREATE TABLE t (tag INTEGER NOT NULL, body BLOB NOT NULL)");
  }
  constexpr int kRows = 60;  // each commit: 60 rows of one tag
  int64_t committed_before = 0;
  for (int round = 0; round < 12; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = ::tarvel::testing::fork_child([&] {
      close(ready[0]);
      Db db(path, /*cache_pages=*/32);
      for (int tag = round * 100000;; ++tag) {
        // A failed write ends the child, so that the parent's wait for its
        // first commit ends too.
        if (db.run("BEGIN IMMEDIATE") != SQLITE_OK || db.run(insert_rows(tag, kRows, 700)) != SQLITE_OK ||
            db.run("COMMIT") != SQLITE_OK) {
          return 1;
        }
        if (tag == round * 100000) (void)!write(ready[1], "x", 1);
      }
    });
    ASSERT_GT(child, 0);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child failed before its first commit";
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 1700 * round));
    kill(child, SIGKILL);
    EXPECT_EQ(::tarvel::testing::wait_child(child), -1);

    Db after(path);
    EXPECT_EQ(after.text("PRAGMA integrity_check"), "ok") << "round " << round;
    EXPECT_EQ(after.number("SELECT count(*) FROM (SELECT tag FROM t GROUP BY tag HAVING count(*) != " +
                           std::to_string(kRows) + ")"),
              0)
        << "a commit torn in round " << round;
    const int64_t rows = after.number("SELECT count(*) FROM t");
    EXPECT_GE(rows, committed_before + kRows) << "the commit the child reported is gone";
    committed_before = rows;
  }
}

}  // namespace
}  // namespace tarvel::sql
