// How the pool treats a factory that fails: a failure marked as one that
// cannot clear ends open() and get() at once with the pool's error naming
// that failure alone; any other is retried, spaced out, until the wait runs
// out, and the time-out then carries the last failure. The waits that must
// not happen are an hour long, so a pool that waited would hold the test
// until ctest's own limit fails it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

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
constexpr const char* kPoolError = "connection pool error: ";

TEST(PoolOpenFailure, OneThatCannotClearEndsOpenAndGetAtOnce) {
  std::atomic<int> calls{0};
  const auto factory = [&](ConnectionPool::Deadline) -> std::unique_ptr<sql::SqlConnection> {
    ++calls;
    throw PermanentConnectFailure("file is not a database");
  };
  EXPECT_EQ(failure_of([&] { ConnectionPool::open(settings_with(1, 1h), factory); }),
            std::string(kPoolError) + "file is not a database");
  EXPECT_EQ(calls.load(), 1);

  auto pool = ConnectionPool::open(settings_with(0, 1h), factory);
  EXPECT_EQ(failure_of([&] { pool->get(); }), std::string(kPoolError) + "file is not a database");
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(pool->state().connections, 0u);
}

// A factory that, like a network connect, fails on its own deadline when it
// is given no time: an attempt started at the end of the wait would replace
// the real failure with that.
class RefusingFactory {
 public:
  std::unique_ptr<sql::SqlConnection> operator()(ConnectionPool::Deadline deadline) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    starts_.push_back(now);
    if (now >= deadline) throw QueueError::storage("timeout expired after 0 ms");
    throw QueueError::storage("Connection refused");
  }
  std::vector<std::chrono::steady_clock::time_point> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> starts_;
};

// Retried until the wait ends, never past it, with pauses between attempts
// (50 ms doubling: a 300 ms wait has room for four), ending with the
// failure the attempts gave.
TEST(PoolOpenFailure, OneThatMayClearIsRetriedUntilTheWaitRunsOut) {
  constexpr auto kWait = 300ms;
  const auto check = [&](const std::string& what, const std::function<void(ConnectionPool::Factory)>& run) {
    RefusingFactory refusing;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { run(std::ref(refusing)); }), std::string(kTimedOut) + "Connection refused")
        << what;
    EXPECT_GE(std::chrono::steady_clock::now() - start, kWait) << what;
    const auto starts = refusing.starts();
    EXPECT_GE(starts.size(), 2u) << what;
    EXPECT_LE(starts.size(), 5u) << what;
    for (size_t i = 1; i < starts.size(); ++i) {
      EXPECT_GE(starts[i] - starts[i - 1], 50ms) << what << ": attempt " << i;
    }
  };
  check("open",
        [&](ConnectionPool::Factory f) { ConnectionPool::open(settings_with(1, kWait), std::move(f)); });
  check("get", [&](ConnectionPool::Factory f) {
    auto pool = ConnectionPool::open(settings_with(0, kWait), std::move(f));
    pool->get();
  });
}

}  // namespace
}  // namespace tarvel
