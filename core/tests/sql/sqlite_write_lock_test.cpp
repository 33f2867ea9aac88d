// The line of one process's writers of a SQLite file: one lock per file
// whatever path names it, waiters served in arrival order, the first one
// handed the lock once it waited long enough, a waiter whose time runs out
// leaving the line; a connection holds it exactly while a write of it may
// be open and gives it up however the transaction ends; a forked child
// starts with a line of its own.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/sql/sqlite_connection.h"
#include "storage/sql/sqlite_write_lock.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace tarvel::sql {
namespace {

using namespace std::chrono_literals;
using ::tarvel::testing::TempDir;

Statement stmt(std::string text) {
  return Statement{std::move(text), {}, false};
}

class SqliteWriteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = SqliteConnection::open(path());
    conn->execute(stmt("CREATE TABLE t (x INTEGER)"));
  }

  std::string path() const { return dir.file("w.db"); }
  std::shared_ptr<SqliteWriteLock> lock() const { return SqliteWriteLock::of_file(path()); }

  // Whether the file's lock is free now (taking it and giving it back).
  bool lock_is_free() const {
    auto l = lock();
    if (!l->lock_for(0ms)) return false;
    l->unlock();
    return true;
  }

  static void await_waiting(const SqliteWriteLock& l, size_t n) {
    while (l.waiting() < n) std::this_thread::yield();
  }

  TempDir dir;
  std::unique_ptr<SqliteConnection> conn;
};

TEST_F(SqliteWriteLockTest, OneLockPerFileWhateverPathNamesIt) {
  std::filesystem::create_symlink(path(), dir.file("link.db"));
  std::filesystem::create_hard_link(path(), dir.file("hard.db"));
  auto l = lock();
  ASSERT_NE(l, nullptr);
  for (const std::string& other : {dir.file("./w.db"), dir.file("link.db"), dir.file("hard.db")}) {
    EXPECT_EQ(SqliteWriteLock::of_file(other), l) << other;
  }
  SqliteConnection::open(dir.file("other.db"));
  EXPECT_NE(SqliteWriteLock::of_file(dir.file("other.db")), l);
  EXPECT_EQ(SqliteWriteLock::of_file(dir.file("missing.db")), nullptr);

  // A connection opened through a URI and a link writes under the same lock.
  auto by_uri = SqliteConnection::open("file:" + dir.file("link.db") + "?cache=private");
  {
    Transaction tx(*by_uri, TxBegin::Immediate);
    EXPECT_FALSE(lock_is_free());
    tx.commit();
  }
  EXPECT_TRUE(lock_is_free());

  // A database of one connection's own has no other writer to wait for.
  auto memory = SqliteConnection::open(":memory:");
  Transaction tx(*memory, TxBegin::Immediate);
  EXPECT_FALSE(memory->holds_write_lock());
}

TEST_F(SqliteWriteLockTest, WaitersAreServedInArrivalOrder) {
  auto l = lock();
  ASSERT_TRUE(l->lock_for(0ms));
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      if (!l->lock_for(30s)) return;
      {
        std::lock_guard g(m);
        order.push_back(i);
      }
      l->unlock();
    });
    await_waiting(*l, static_cast<size_t>(i) + 1);
  }
  l->unlock();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(lock_is_free());
}

// A thread that comes while the lock is free may take it ahead of the line,
// but not once the first waiter has waited long enough: then the lock goes
// straight to it.
TEST_F(SqliteWriteLockTest, AWaiterThatWaitedLongEnoughIsHandedTheLock) {
  auto l = lock();
  ASSERT_TRUE(l->lock_for(0ms));
  std::atomic<bool> may_go{false};
  std::thread waiter([&] {
    if (!l->lock_for(30s)) return;
    while (!may_go) std::this_thread::yield();
    l->unlock();
  });
  await_waiting(*l, 1);
  std::this_thread::sleep_for(SqliteWriteLock::kHandOverAfter);  // the waiter is at least this old now
  l->unlock();
  EXPECT_FALSE(l->lock_for(0ms));
  may_go = true;
  waiter.join();
  EXPECT_TRUE(lock_is_free());
}

TEST_F(SqliteWriteLockTest, AWaiterWhoseTimeRunsOutLeavesTheLine) {
  auto l = lock();
  ASSERT_TRUE(l->lock_for(0ms));
  EXPECT_FALSE(l->lock_for(0ms));  // taken: a zero wait gives up at once
  bool patient_got = false;
  std::thread patient([&] {
    patient_got = l->lock_for(30s);
    if (patient_got) l->unlock();
  });
  await_waiting(*l, 1);
  bool impatient_got = true;
  std::thread impatient([&] { impatient_got = l->lock_for(20ms); });
  impatient.join();
  EXPECT_FALSE(impatient_got);
  EXPECT_EQ(l->waiting(), 1u);
  l->unlock();
  patient.join();
  EXPECT_TRUE(patient_got);
  EXPECT_TRUE(lock_is_free());
}

TEST_F(SqliteWriteLockTest, TheLockIsHeldWhileAWriteMayBeOpen) {
  for (TxBegin mode : {TxBegin::Immediate, TxBegin::Exclusive}) {
    Transaction tx(*conn, mode);
    EXPECT_TRUE(conn->holds_write_lock());
    {
      Transaction nested(*conn);  // a savepoint
      conn->execute(stmt("INSERT INTO t VALUES (1)"));
      nested.commit();
    }
    EXPECT_TRUE(conn->holds_write_lock());
    tx.commit();
    EXPECT_FALSE(conn->holds_write_lock());
  }

  // A deferred transaction takes it with its first write, not before.
  {
    Transaction tx(*conn, TxBegin::Deferred);
    conn->load<int64_t>(stmt("SELECT x FROM t"));
    EXPECT_FALSE(conn->holds_write_lock());
    conn->execute(stmt("INSERT INTO t VALUES (2)"));
    EXPECT_TRUE(conn->holds_write_lock());
  }
  EXPECT_FALSE(conn->holds_write_lock());

  // A write outside a transaction holds it while it runs, and no longer.
  bool held_while_running = false;
  auto during = [&](const RowView&) { held_while_running = conn->holds_write_lock(); };
  conn->query(stmt("INSERT INTO t VALUES (3) RETURNING x"), during);
  EXPECT_TRUE(held_while_running);
  EXPECT_FALSE(conn->holds_write_lock());
  auto reading = [&](const RowView&) { held_while_running = conn->holds_write_lock(); };
  conn->query(stmt("SELECT x FROM t"), reading);
  EXPECT_FALSE(held_while_running);
}

TEST_F(SqliteWriteLockTest, EveryEndOfATransactionGivesTheLockUp) {
  conn->execute(stmt("PRAGMA foreign_keys = ON"));
  conn->execute(stmt("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
  conn->execute(stmt("CREATE TABLE child (p INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)"));
  conn->execute(stmt("CREATE TABLE u (k INTEGER PRIMARY KEY)"));
  conn->execute(stmt("INSERT INTO u VALUES (1)"));

  const std::vector<std::pair<std::string, std::function<void()>>> ends = {
      {"commit",
       [&] {
         Transaction tx(*conn, TxBegin::Immediate);
         tx.commit();
       }},
      {"rollback",
       [&] {
         Transaction tx(*conn, TxBegin::Immediate);
         tx.rollback();
       }},
      {"the body throws",
       [&] {
         EXPECT_THROW(with_transaction(*conn, TxBegin::Immediate, [] { throw QueueError::storage("body"); }),
                      QueueError);
       }},
      {"COMMIT fails",
       [&] {
         Transaction tx(*conn, TxBegin::Immediate);
         conn->execute(stmt("INSERT INTO child VALUES (7)"));
         EXPECT_THROW(tx.commit(), QueueError);
         // Still open: the lock stays until the rollback.
         EXPECT_TRUE(conn->in_transaction());
         EXPECT_TRUE(conn->holds_write_lock());
       }},
      {"SQLite rolls back by itself",
       [&] {
         Transaction tx(*conn, TxBegin::Immediate);
         EXPECT_THROW(conn->execute(stmt("INSERT OR ROLLBACK INTO u VALUES (1)")), QueueError);
         EXPECT_FALSE(conn->in_transaction());
         EXPECT_FALSE(conn->holds_write_lock());
       }},
      {"the connection closes",
       [&] {
         conn->begin_transaction(TxBegin::Immediate);
         conn->execute(stmt("INSERT INTO t VALUES (1)"));
         conn.reset();
         conn = SqliteConnection::open(path());
       }},
  };
  for (const auto& [name, end] : ends) {
    end();
    EXPECT_FALSE(conn->holds_write_lock()) << name;
    EXPECT_TRUE(lock_is_free()) << name;
  }
}

TEST_F(SqliteWriteLockTest, ASecondWriterWaitsForTheFirstInsteadOfFailing) {
  auto other = SqliteConnection::open(path());
  // Meeting the file's lock in SQLite would fail this writer at once.
  other->execute(stmt("PRAGMA busy_timeout = 0"));
  Transaction first(*conn, TxBegin::Immediate);
  conn->execute(stmt("INSERT INTO t VALUES (1)"));
  std::string failure;
  std::atomic<bool> done{false};
  std::thread second([&] {
    try {
      with_transaction(*other, TxBegin::Immediate, [&] { other->execute(stmt("INSERT INTO t VALUES (2)")); });
    } catch (const QueueError& e) {
      failure = e.what();
    }
    done = true;
  });
  auto l = lock();
  while (l->waiting() == 0 && !done) std::this_thread::yield();
  first.commit();
  second.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(conn->load<int64_t>(stmt("SELECT x FROM t ORDER BY rowid")), (std::vector<int64_t>{1, 2}));
}

// The parent forks while one of its threads holds the file's lock and
// another waits for it: the child, which has neither thread, writes at once.
TEST_F(SqliteWriteLockTest, AForkedChildStartsWithALineOfItsOwn) {
  auto l = lock();
  ASSERT_TRUE(l->lock_for(0ms));
  std::thread waiter([&] {
    if (l->lock_for(30s)) l->unlock();
  });
  await_waiting(*l, 1);

  const pid_t child = ::tarvel::testing::fork_child([&] {
    auto mine = lock();
    if (mine == nullptr || mine.get() == l.get() || !mine->lock_for(0ms)) return 2;
    mine->unlock();
    auto writer = SqliteConnection::open(path());
    writer->execute(stmt("PRAGMA busy_timeout = 0"));
    with_transaction(*writer, TxBegin::Immediate, [&] { writer->execute(stmt("INSERT INTO t VALUES (9)")); });
    return 0;
  });
  ASSERT_GE(child, 0);
  EXPECT_EQ(::tarvel::testing::wait_child(child), 0);
  l->unlock();
  waiter.join();
  EXPECT_EQ(conn->load<int64_t>(stmt("SELECT x FROM t")), (std::vector<int64_t>{9}));
}

}  // namespace
}  // namespace tarvel::sql
