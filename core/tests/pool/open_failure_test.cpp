// How the pool treats a factory that fails: a failure marked as one that
// cannot clear ends open() and get() at once, any other is retried until the
// wait runs out; both end with the pool's time-out error and the failure's
// text. The waits that must not happen are an hour long, so a pool that
// waited would hold the test until ctest's own limit fails it.
#include <gtest/gtest.h>

#include <atomic>

#include "common/error.h"
#include "storage/pool/connection_pool.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

PoolSettings settings_with(uint32_t min_idle, std::chrono::milliseconds wait) {
  PoolSettings s;
  s.max_size = 2;
  s.min_idle = min_idle;
  s.connection_timeout = wait;
  return s;
}

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QueueError& e) {
    return e.message();
  }
  return "<no error>";
}

constexpr const char* kTimedOut = "connection pool error: timed out waiting for connection: ";

TEST(PoolOpenFailure, OneThatCannotClearEndsOpenAndGetAtOnce) {
  std::atomic<int> calls{0};
  const auto factory = [&](ConnectionPool::Deadline) -> std::unique_ptr<sql::SqlConnection> {
    ++calls;
    throw PermanentConnectFailure("file is not a database");
  };
  EXPECT_EQ(failure_of([&] { ConnectionPool::open(settings_with(1, 1h), factory); }),
            std::string(kTimedOut) + "file is not a database");
  EXPECT_EQ(calls.load(), 1);

  auto pool = ConnectionPool::open(settings_with(0, 1h), factory);
  EXPECT_EQ(failure_of([&] { pool->get(); }), std::string(kTimedOut) + "file is not a database");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(pool->state().connections, 0u);
}

TEST(PoolOpenFailure, OneThatMayClearIsRetriedUntilTheWaitRunsOut) {
  std::atomic<int> calls{0};
  const auto factory = [&](ConnectionPool::Deadline) -> std::unique_ptr<sql::SqlConnection> {
    ++calls;
    throw QueueError::storage(StorageFault{"database is locked", {}, 5});
  };
  EXPECT_EQ(failure_of([&] { ConnectionPool::open(settings_with(1, 300ms), factory); }),
            std::string(kTimedOut) + "database is locked");
  EXPECT_GT(calls.load(), 1);
}

}  // namespace
}  // namespace tarvel
