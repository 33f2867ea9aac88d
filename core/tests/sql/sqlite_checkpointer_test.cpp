// The background checkpoints of a SQLite file: a log past SQLite's own
// threshold is copied back by the checkpointer's thread, not by the
// committing connection; beside a stream of commits the log stays bounded;
// every connection to a file shares one checkpointer, and the last one to
// close ends it with the log gone; a forked child checkpoints on a thread
// of its own and lets go of its parent's without waiting for it.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "storage/sql/sqlite_checkpointer.h"
#include "storage/sql/sqlite_connection.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace tarvel::sql {
namespace {

using namespace std::chrono_literals;
using ::tarvel::testing::TempDir;

Statement unbound(std::string text) {
  return Statement{std::move(text), {}, false};
}

// One commit of `rows` rows of about one page each.
void commit_pages(SqlConnection& conn, int rows) {
  conn.execute(unbound("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(rows) + ") INSERT INTO t SELECT randomblob(3500) FROM n"));
}

uintmax_t size_of(const std::string& file) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// Waits up to 30 s for the checkpointer to have run `n` passes.
bool await_passes(const SqliteCheckpointer& c, uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (c.passes() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class SqliteCheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = SqliteConnection::open(path());
    conn->execute(unbound("CREATE TABLE t (b BLOB)"));
    checkpointer = SqliteCheckpointer::of_file(path());
    ASSERT_NE(checkpointer, nullptr);
  }

  std::string path() const { return dir.file("c.db"); }

  // Commits about `pages` pages, 50 to a commit.
  void write_pages(SqlConnection& on, int pages) {
    for (int done = 0; done < pages; done += 50) commit_pages(on, 50);
  }

  TempDir dir;
  std::unique_ptr<SqliteConnection> conn;
  std::shared_ptr<SqliteCheckpointer> checkpointer;
};

TEST_F(SqliteCheckpointerTest, ALogPastTheThresholdIsCopiedBackByTheThread) {
  const uintmax_t before = size_of(path());
  write_pages(*conn, SqliteCheckpointer::kBackgroundFrames + 200);
  ASSERT_TRUE(await_passes(*checkpointer, 1));
  // The pages reached the file through the thread's pass: the log stayed
  // below the inline threshold, and SQLite's own checkpoint is off.
  EXPECT_GT(size_of(path()), before + SqliteCheckpointer::kBackgroundFrames * 3500u);
  // Once every page is in the file, the next writer starts the log over.
  commit_pages(*conn, 1);
  EXPECT_EQ(conn->load<int64_t>(unbound("SELECT count(*) FROM t")).at(0),
            SqliteCheckpointer::kBackgroundFrames + 200 + 1);
}

// A writer that never pauses outruns the thread's passes; the inline
// checkpoint past kInlineFrames keeps the log from growing without bound.
TEST_F(SqliteCheckpointerTest, TheLogStaysBoundedBesideAStreamOfCommits) {
  write_pages(*conn, 3 * SqliteCheckpointer::kInlineFrames);
  const uintmax_t frame = 4096 + 24;
  EXPECT_LE(size_of(path() + "-wal"), 2u * SqliteCheckpointer::kInlineFrames * frame);
}

// A writer that pauses a little between commits leaves the thread time to
// copy the log and then, holding this process's writers back, the pages
// committed during that pass: the log starts over before it reaches the
// inline threshold, whose checkpoint would hold every writer much longer.
TEST_F(SqliteCheckpointerTest, TheThreadStartsTheLogOverBeforeTheInlineThreshold) {
  for (int done = 0; done < 3 * SqliteCheckpointer::kInlineFrames; done += 50) {
    commit_pages(*conn, 50);
    std::this_thread::sleep_for(5ms);
  }
  const uintmax_t frame = 4096 + 24;
  EXPECT_GT(size_of(path() + "-wal"), uintmax_t{SqliteCheckpointer::kFinishFrames} * frame);
  EXPECT_LT(size_of(path() + "-wal"), uintmax_t{SqliteCheckpointer::kInlineFrames} * frame);
}

TEST_F(SqliteCheckpointerTest, ConnectionsToAFileShareOneAndTheLastToCloseEndsIt) {
  std::filesystem::create_symlink(path(), dir.file("link.db"));
  EXPECT_EQ(SqliteCheckpointer::of_file(dir.file("./c.db")), checkpointer);
  EXPECT_EQ(SqliteCheckpointer::of_file(dir.file("link.db")), checkpointer);
  EXPECT_EQ(SqliteCheckpointer::of_file(dir.file("missing.db")), nullptr);

  auto second = SqliteConnection::open("file:" + dir.file("link.db") + "?cache=private");
  write_pages(*second, SqliteCheckpointer::kBackgroundFrames + 100);
  ASSERT_TRUE(await_passes(*checkpointer, 1));  // the thread and its connection are open
  const SqliteCheckpointer* first = checkpointer.get();
  checkpointer.reset();
  second.reset();
  EXPECT_TRUE(std::filesystem::exists(path() + "-wal"));
  EXPECT_EQ(SqliteCheckpointer::of_file(path()).get(), first);  // conn still holds it
  conn.reset();
  // The checkpointer's connection was the last one to the file: closing it
  // copied the rest of the log back and removed it.
  EXPECT_FALSE(std::filesystem::exists(path() + "-wal"));
  auto reopened = SqliteConnection::open(path());
  EXPECT_EQ(reopened->load<int64_t>(unbound("SELECT count(*) FROM t")).at(0),
            SqliteCheckpointer::kBackgroundFrames + 100);
}

// The parent's thread is running when the child is forked: the child's
// connections get a checkpointer of the child's, which runs its own
// passes, and letting go of the inherited one neither waits nor closes it.
TEST_F(SqliteCheckpointerTest, AForkedChildCheckpointsOnAThreadOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child forked from a threaded process as it starts a thread";
#endif
  write_pages(*conn, SqliteCheckpointer::kBackgroundFrames + 100);
  ASSERT_TRUE(await_passes(*checkpointer, 1));
  const int code = ::tarvel::testing::run_in_child([&] {
    auto mine = SqliteConnection::open(path());
    auto own = SqliteCheckpointer::of_file(path());
    if (own == nullptr || own == checkpointer) return 2;
    write_pages(*mine, SqliteCheckpointer::kBackgroundFrames + 100);
    if (!await_passes(*own, 1)) return 3;
    conn->abandon();
    conn.reset();
    checkpointer.reset();  // the parent's: its last holder here
    own.reset();
    mine.reset();  // the child's thread is joined here
    return 0;
  });
  EXPECT_EQ(code, 0);
  commit_pages(*conn, 1);
  EXPECT_EQ(conn->load<int64_t>(unbound("SELECT count(*) FROM t")).at(0),
            2 * (SqliteCheckpointer::kBackgroundFrames + 100) + 1);
}

}  // namespace
}  // namespace tarvel::sql
