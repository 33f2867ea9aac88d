// The pool's own policy, over real SQLite connections: which idle connection
// a checkout gets, and which ones a maintenance pass closes. Every connection
// carries its opening number in a temporary table (one per connection), and
// the pool runs on a ManualClock, so maintenance passes happen when the test
// moves the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "common/clock.h"
#include "storage/pool/connection_pool.h"
#include "storage/sql/sqlite_connection.h"
#include "support/processes.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class PoolPolicy : public ::testing::Test {
 protected:
  // Opens a pool of `size` connections (all kept open) on the manual clock.
  std::shared_ptr<ConnectionPool> open_pool(uint32_t size, std::chrono::milliseconds idle_timeout,
                                            std::chrono::milliseconds max_lifetime) {
    PoolSettings settings;
    settings.max_size = size;
    settings.min_idle = size;
    settings.connection_timeout = 30s;
    settings.idle_timeout = idle_timeout;
    settings.max_lifetime = max_lifetime;
    settings.maintenance_interval = 1s;
    return ConnectionPool::open(
        settings, [this](ConnectionPool::Deadline) { return open_numbered(); }, clock_);
  }

  std::unique_ptr<sql::SqlConnection> open_numbered() {
    auto conn = sql::SqliteConnection::open(dir_.file("store.db"));
    const int64_t n = opened_.fetch_add(1) + 1;
    conn->execute(sql::Statement{"CREATE TEMP TABLE conn_number (n INTEGER)", {}, false});
    conn->execute(sql::Statement{"INSERT INTO conn_number (n) VALUES (?)", {sql::SqlValue::int64(n)}, false});
    opened_signal_.notify();
    return conn;
  }

  static int64_t number(const PooledConnection& conn) {
    return conn->first<int64_t>(sql::Statement{"SELECT n FROM conn_number", {}, false}).value_or(-1);
  }

  // Blocks until the pool has opened its `n`th connection.
  void wait_for_opened(int64_t n) {
    while (opened_.load() < n) opened_signal_.wait();
  }

  // The numbers of every connection the pool holds, by checking all out.
  std::set<int64_t> numbers_of_all(ConnectionPool& pool, uint32_t size) {
    std::vector<PooledConnection> all;
    std::set<int64_t> numbers;
    for (uint32_t i = 0; i < size; ++i) {
      all.push_back(pool.get());
      numbers.insert(number(all.back()));
    }
    return numbers;
  }

  TempDir dir_;
  ManualClock clock_;
  std::atomic<int64_t> opened_{0};
  Notify opened_signal_;
};

TEST_F(PoolPolicy, TheMostRecentlyReturnedIdleConnectionGoesOutFirst) {
  auto pool = open_pool(3, 1h, 1h);
  std::optional<PooledConnection> a(pool->get());
  std::optional<PooledConnection> b(pool->get());
  std::optional<PooledConnection> c(pool->get());
  const int64_t na = number(*a), nb = number(*b), nc = number(*c);
  b.reset();
  a.reset();
  c.reset();
  EXPECT_EQ(number(pool->get()), nc);  // and back again
  PooledConnection first = pool->get();
  PooledConnection second = pool->get();
  PooledConnection third = pool->get();
  EXPECT_EQ((std::vector<int64_t>{number(first), number(second), number(third)}),
            (std::vector<int64_t>{nc, na, nb}));
}

// A connection asked for by name comes out only while it sits idle, from
// wherever it stands in the idle list, and nothing waits for it.
TEST_F(PoolPolicy, ANamedConnectionGoesOutOnlyWhileIdle) {
  auto pool = open_pool(3, 1h, 1h);
  std::optional<PooledConnection> a(pool->get());
  std::optional<PooledConnection> b(pool->get());
  const sql::SqlConnection* named = &**a;
  const int64_t na = number(*a);
  EXPECT_FALSE(pool->try_get(named)) << "checked out";
  a.reset();
  b.reset();  // now the most recently returned, ahead of `named`
  std::optional<PooledConnection> got = pool->try_get(named);
  ASSERT_TRUE(got);
  EXPECT_EQ(number(*got), na);
  EXPECT_EQ(pool->state().idle, 2u);
  EXPECT_FALSE(pool->try_get(named)) << "out already";
  EXPECT_FALSE(pool->try_get(nullptr));
  const int elsewhere = 0;
  EXPECT_FALSE(pool->try_get(&elsewhere));
  got.reset();
  EXPECT_EQ((ConnectionPool::State{3, 3}.idle), pool->state().idle);
  EXPECT_EQ(pool->state().connections, 3u);
}

// The connections that sat idle longest expire by idle time, while the ones
// in use stay, and the pool opens replacements up to its minimum.
TEST_F(PoolPolicy, MaintenanceClosesTheLongestIdleAndRefills) {
  auto pool = open_pool(3, 10s, 1h);
  std::optional<PooledConnection> a(pool->get());
  std::optional<PooledConnection> b(pool->get());
  std::optional<PooledConnection> c(pool->get());
  const int64_t na = number(*a), nb = number(*b), nc = number(*c);
  a.reset();
  clock_.advance(6s);
  b.reset();
  c.reset();
  clock_.advance(5s);  // `a` has been idle 11 s, `b` and `c` 5 s
  wait_for_opened(4);
  EXPECT_EQ(numbers_of_all(*pool, 3), (std::set<int64_t>{nb, nc, 4}));
  EXPECT_NE(na, 4);
  EXPECT_EQ(pool->state().connections, 3u);
}

// Lifetime counts from opening, whatever the idle order: the connection
// returned last but opened first is the one that goes.
TEST_F(PoolPolicy, MaintenanceClosesConnectionsPastTheirLifetime) {
  auto pool = open_pool(2, 1h, 20s);
  clock_.advance(15s);
  std::optional<PooledConnection> first(pool->get());
  std::optional<PooledConnection> second(pool->get());
  const int64_t n_first = number(*first), n_second = number(*second);
  // Replace `second` with a connection opened at 15 s: a connection coming
  // back inside a transaction is closed, and the next checkout opens anew.
  (*second)->run_control("BEGIN");
  second.reset();
  second.emplace(pool->get());
  EXPECT_EQ(number(*second), 3);
  second.reset();
  first.reset();  // returned last, opened at 0 s
  clock_.advance(6s);
  wait_for_opened(4);
  EXPECT_EQ(numbers_of_all(*pool, 2), (std::set<int64_t>{3, 4}));
  EXPECT_NE(n_first, 3);
  EXPECT_NE(n_second, 3);
}

// A forked child never uses a connection of its parent: not the one the
// parent had checked out at the fork (it is given up, uncounted, when it
// comes back in the child), nor an idle one. The child opens its own and
// lets go of the pool without the parent's maintenance thread.
TEST_F(PoolPolicy, AForkedChildUsesConnectionsOfItsOwn) {
  auto pool = open_pool(2, 1h, 1h);
  std::optional<PooledConnection> held(pool->get());
  std::optional<PooledConnection> idle(pool->get());
  const std::set<int64_t> parents = {number(*held), number(*idle)};
  idle.reset();

  // The child's answer: 1 when it met a connection of its parent, 2 when
  // it counts another number of connections than its own one, 3 when a
  // call failed.
  EXPECT_EQ(testing::run_in_child([&] {
              int code = 0;
              try {
                held.reset();  // the parent's checkout: given up here, not pooled
                for (int round = 0; round < 3; ++round) {
                  PooledConnection c = pool->get();
                  if (parents.count(number(c)) != 0) code = 1;
                }
                if (pool->state().connections != 1) code = 2;
                pool.reset();
              } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
                code = 3;
              }
              return code;
            }),
            0);

  // The parent's connections are still its own.
  held.reset();
  EXPECT_EQ(numbers_of_all(*pool, 2), parents);
}

}  // namespace
}  // namespace tarvel
