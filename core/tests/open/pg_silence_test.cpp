// A PostgreSQL server that stops answering fails calls instead of holding
// them: opening a store against a socket that accepts and then says nothing
// fails within the pool's wait; a call whose backend is stopped (SIGSTOP)
// fails with the statement timeout, and once the backend runs again the
// same store works. Only this test's own backend is stopped, never the
// server the other tests share.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/error.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/open/pg_store.h"
#include "storage/sql/pg_connection.h"
#include "storage/sql_common/enqueue.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QueueError& e) {
    return e.what();
  }
  return "<no error>";
}

// A loopback socket that listens and never accepts: the kernel completes
// each connection, and nothing ever answers on it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

EnqueueOptions request() {
  EnqueueOptions o;
  o.task_name = "task";
  o.queue = "q";
  o.payload = {1, 2, 3};
  return o;
}

TEST(PgSilence, OpeningAgainstASilentServerFailsWithinThePoolWait) {
  SilentListener silent;
  const std::string url = fmt::format("postgresql://postgres@127.0.0.1:{}/none", silent.port());
  const std::string message = failure_of([&] { pg_open_pool(url, 2, "tarvel", false, 300ms); });
  const std::string expected = fmt::format(
      "connection pool error: timed out waiting for connection: connection to server at \"127.0.0.1\", port "
      "{} "
      "failed: timeout expired after ",
      silent.port());
  EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
}

// Resumes a stopped process however the test ends.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { stopped_ = ::kill(pid_, SIGSTOP) == 0; }
  ~Stopped() { resume(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

TEST(PgSilence, ACallOnAStoppedBackendFailsWithTheStatementTimeoutAndTheStoreRecovers) {
  TARVEL_REQUIRE_PG(url);
  const std::string schema = testing::unique_name("silence");
  {
    // One connection, whose backend the test stops; a short bound.
    const PgStore store = pg_open_pool(url, 1, schema, true, 5s, 500ms);
    const SqlStore sql = SqlStore::postgres(store);
    sql_enqueue(sql, request(), now_millis());
    int64_t pid = 0;
    {
      PooledConnection conn = pg_checkout(store);
      pid = conn->one<int64_t>(sql::Statement{"SELECT pg_backend_pid()::bigint", {}, false});
    }
    Stopped backend(static_cast<pid_t>(pid));
    ASSERT_TRUE(backend.stopped());
    EXPECT_EQ(failure_of([&] { sql_enqueue(sql, request(), now_millis()); }),
              "storage error: the server did not answer within 500 ms (statement timeout)");
    backend.resume();

    // The silent connection was discarded; the next call gets a new one.
    const Job job = sql_enqueue(sql, request(), now_millis());
    EXPECT_EQ(sql_get_job(sql, job.id, std::nullopt)->id, job.id);
    PooledConnection conn = pg_checkout(store);
    EXPECT_NE(conn->one<int64_t>(sql::Statement{"SELECT pg_backend_pid()::bigint", {}, false}), pid);
  }
  sql::PgConnection::connect(url)->run_control("DROP SCHEMA IF EXISTS \"" + schema + "\" CASCADE");
}

}  // namespace
}  // namespace tarvel
