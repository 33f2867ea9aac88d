// Shared pieces of the Redis suites: a store under a key prefix of its own on
// the test server, and a throwaway server a test can start and stop.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "storage/redis/store.h"
#include "support/redis_keys_snapshot.h"
#include "support/test_support.h"

extern char** environ;

namespace tarvel::testing {

// A write to a socket the server has closed must fail with EPIPE, not kill
// the test binary.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
inline ::testing::Environment* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// Runs `f` and returns the QueueError it throws (a failure of the test when
// it throws none).
template <class F>
QueueError error_of(F&& f) {
  try {
    f();
  } catch (const QueueError& e) {
    return e;
  }
  ADD_FAILURE() << "no QueueError thrown";
  return QueueError::redis("<none>");
}

// A store on the shared test server under a prefix no other test uses; its
// keys are deleted afterwards.
class RedisStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEL_REQUIRE_REDIS(url);
    url_ = url;
    store_ = redis_connect(url_, unique_name("tarvel_test") + ":");
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) delete_redis_keys(store_);
  }

  std::string url_;
  RedisStore store_;
  bool ready_ = false;
};

// A redis-server of the test's own, on a free port and a Unix socket in a
// temporary folder. stop() ends it and waits until it is gone.
class ThrowawayRedis {
 public:
  // Starts the server with the extra arguments; returns false when no
  // redis-server can be started here.
  // Started again after stop(), it takes the same port and folder, so a
  // snapshot written with SAVE before the stop is loaded again.
  bool start(const std::vector<std::string>& extra = {}) {
    if (port_ == 0) port_ = free_port();
    socket_path_ = dir_.file("redis.sock");
    std::vector<std::string> args = {"redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_.path().string(),
                                     "--unixsocket",
                                     socket_path_,
                                     "--unixsocketperm",
                                     "700"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Wait for the listener: any reply to PING, NOAUTH included, means ready.
    RedisSettings probe;
    probe.host = "127.0.0.1";
    probe.port = static_cast<uint16_t>(port_);
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::string error;
      if (auto conn = RedisConnection::try_open(probe, error)) {
        conn->call({"PING"});
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }

  // Stops the server process where it stands (SIGSTOP): it keeps its port,
  // and the kernel still accepts connections for it, but nothing answers
  // until resume() (SIGCONT).
  void pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a paused server takes its SIGTERM only once running
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  ~ThrowawayRedis() { stop(); }

  int port() const { return port_; }
  const std::string& socket_path() const { return socket_path_; }
  std::string url(const std::string& userinfo = "") const {
    return "redis://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string socket_path_;
};

// Starts a throwaway server or skips (fails under CI=true) the test.
#define TARVEL_START_THROWAWAY_REDIS(server, ...)                                     \
  do {                                                                                \
    if (!(server).start(__VA_ARGS__)) {                                               \
      if (::tarvel::testing::running_in_ci()) FAIL() << "redis-server did not start"; \
      GTEST_SKIP() << "redis-server is not available";                                \
    }                                                                                 \
  } while (0)

}  // namespace tarvel::testing
