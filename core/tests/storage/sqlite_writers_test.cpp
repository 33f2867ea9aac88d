// Threads of one process writing one SQLite file through two store handles
// (two pools, the file named by two paths) take turns: no write fails with
// "database is locked" and none sleeps in SQLite's busy handler. A write
// transaction runs on the connection that wrote last whenever that one is
// idle, and so reads no page again.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <chrono>
#include <optional>

#include "common/time.h"
#include "storage/open/sqlite_store.h"
#include "storage/sql/sqlite_connection.h"
#include "storage/sql/sqlite_write_lock.h"
#include "storage/sql_common/sql_store.h"
#include "model/enqueue_options.h"
#include "storage/storage_ops.h"
#include "support/sleep_counting_vfs.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

EnqueueOptions job(int thread, int round) {
  EnqueueOptions o;
  o.task_name = "t" + std::to_string(thread);
  o.queue = "q";
  o.payload = Bytes{static_cast<uint8_t>(round)};
  return o;
}

TEST(SqliteWriters, ThreadsOfOneProcessTakeTurnsWithoutSleeping) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  ::tarvel::testing::TempDir dir;
  ::tarvel::testing::SleepCountingVfs vfs;
  SqliteOpenOptions options;
  options.db_path = dir.file("store.db");
  const Storage first = open_sqlite_storage(options);
  options.db_path = dir.file(".") + "/./store.db";
  const Storage second = open_sqlite_storage(options);
  const int64_t sleeps_before = vfs.sleeps();

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Storage& storage = t % 2 == 0 ? first : second;
      try {
        for (int i = 0; i < kRounds; ++i) {
          const int64_t now = now_millis();
          // A write transaction, a write transaction that reads first, and
          // statements that write on their own.
          const Job enqueued = storage_enqueue(storage, job(t, i), now);
          storage_dequeue_next(storage, {"q"}, now, NamespaceScope::any(), DispatchOrder{});
          storage_set_setting(storage, "writer:" + std::to_string(t), std::to_string(i), now);
          storage_record_job_error(storage, enqueued.id, 1, "e", NamespaceScope::any(), now);
        }
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(t)] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
  EXPECT_EQ(vfs.sleeps() - sleeps_before, 0) << "sleeps in SQLite's busy handler";
  const QueueStats stats = storage_stats_by_queue(second, "q", NamespaceScope::any());
  EXPECT_EQ(stats.pending + stats.running, kThreads * kRounds);
}

// The pages a transaction had to read from the file or its log, rather than
// from the connection's cache.
int pages_read(PooledConnection& conn, const char* sql) {
  sqlite3* db = dynamic_cast<sql::SqliteConnection&>(*conn).handle();
  int misses = 0, unused = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 1);
  sql::with_transaction(*conn, sql::TxBegin::Immediate,
                        [&] { conn->execute(sql::Statement{sql, {}, false}); });
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &misses, &unused, 0);
  return misses;
}

// A store file with a pool of 8 connections and the file's write lock.
class SqliteWritersPool : public ::testing::Test {
 protected:
  ::tarvel::testing::TempDir dir;
  const std::string path = dir.file("store.db");
  std::shared_ptr<ConnectionPool> pool = sqlite_open_pool(path, 8, false, std::chrono::seconds(30));
  std::shared_ptr<sql::SqliteWriteLock> lock = sql::SqliteWriteLock::of_file(path);
};

TEST_F(SqliteWritersPool, AWriteRunsOnTheConnectionThatWroteLastWhileItIsIdle) {
  using namespace std::chrono_literals;
  const auto lock_is_free = [&] {
    if (!lock->lock_for(0ms)) return false;
    lock->unlock();
    return true;
  };
  const sql::SqlConnection* warm = nullptr;
  {
    PooledConnection w = sqlite_checkout_writer(*pool);
    warm = &*w;
    w->execute(sql::Statement{"CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)", {}, false});
    sql::with_transaction(*w, sql::TxBegin::Immediate, [&] {
      w->execute(sql::Statement{"INSERT INTO t (v) VALUES ('a'), ('b'), ('c'), ('d')", {}, false});
    });
    EXPECT_FALSE(lock_is_free()) << "held past the commit, until the connection goes back";
  }
  EXPECT_TRUE(lock_is_free());

  // Another connection writes, through a plain checkout: its commit voids
  // the first connection's cache, and it is the last writer now.
  std::optional<PooledConnection> first(pool->get());
  std::optional<PooledConnection> last_writer(pool->get());
  ASSERT_EQ(&**first, warm);
  warm = &**last_writer;
  pages_read(*last_writer, "UPDATE t SET v = 'y'");
  last_writer.reset();
  first.reset();  // back last: a plain checkout would take it
  {
    PooledConnection w = sqlite_checkout_writer(*pool);
    EXPECT_EQ(&*w, warm);
    EXPECT_EQ(pool->state().idle, 7u) << "the connection taken first went back";
    EXPECT_EQ(pages_read(w, "UPDATE t SET v = 'z'"), 0);
  }

  // While the last writer is out, a write keeps the connection it got, and
  // reads again what the other's commits changed.
  PooledConnection reader = pool->get();
  ASSERT_EQ(&*reader, warm);
  {
    PooledConnection w = sqlite_checkout_writer(*pool);
    EXPECT_NE(&*w, warm);
    EXPECT_GT(pages_read(w, "UPDATE t SET v = 'w'"), 0);
  }
}

TEST_F(SqliteWritersPool, AReadLeavesTheLastWriterIdleForAWriteUnderWayOrWaiting) {
  using namespace std::chrono_literals;
  const SqlStore store = SqlStore::sqlite(*pool);
  const sql::SqlConnection* warm = nullptr;
  {
    PooledConnection w = store.checkout_for_write();
    warm = &*w;
    w->execute(sql::Statement{"CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)", {}, false});
    sql::with_transaction(*w, sql::TxBegin::Immediate,
                          [&] { w->execute(sql::Statement{"INSERT INTO t (v) VALUES ('a')", {}, false}); });
  }
  // No write coming: a read takes the last writer, current for it too.
  { EXPECT_EQ(&*store.checkout(), warm); }

  // A write under way (the lock held here stands for it; it goes back in
  // the last writer's name): a read takes another connection while one is
  // idle, and the write after it finds the last writer's cache.
  std::vector<PooledConnection> readers;
  ASSERT_TRUE(lock->lock_for(0ms));
  readers.push_back(store.checkout());
  EXPECT_NE(&*readers.back(), warm);
  lock->unlock(warm);
  {
    PooledConnection w = store.checkout_for_write();
    EXPECT_EQ(&*w, warm);
    EXPECT_EQ(pages_read(w, "UPDATE t SET v = 'b'"), 0);
  }
  ASSERT_TRUE(lock->lock_for(0ms));
  while (pool->state().idle > 1) {
    readers.push_back(store.checkout());
    EXPECT_NE(&*readers.back(), warm);
  }
  EXPECT_EQ(&*store.checkout(), warm) << "the only idle one";
  lock->unlock(warm);
}

}  // namespace
}  // namespace tarvel
