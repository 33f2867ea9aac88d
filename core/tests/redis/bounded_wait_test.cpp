// Bounded waits: a server that accepts but never answers, or is stopped,
// fails the caller within the store's bounds, and the store works again once
// the server answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "redis_fixture.h"
#include "storage/redis/store.h"
#include "storage/redis_ops/settings.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using testing::ThrowawayRedis;
using testing::error_of;

constexpr RedisTimeouts kShort{300ms, 300ms};
// Far below the default bounds, far above the short ones: a call that
// returns within it was ended by the short bound.
constexpr auto kWellUnderDefault = 5s;

// A loopback TCP listener that never accepts and never answers: the kernel
// completes connects into its queue until the queue is full.
class SilentListener {
 public:
  explicit SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }

  // Connects plain sockets until the accept queue is full, so the next
  // connect hangs in the handshake.
  void fill_queue() {
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(fd);
    }
  }

  std::string url(const std::string& userinfo = "") const {
    return "redis://" + userinfo + "127.0.0.1:" + std::to_string(port_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

template <class F>
std::chrono::steady_clock::duration time_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

TEST(RedisBoundedWait, ASocketThatNeverAnswersFailsOpeningWithinTheBound) {
  SilentListener silent(16);
  // Connected, then PING waits for a reply that never comes.
  QueueError ping = QueueError::redis("<none>");
  EXPECT_LT(time_of([&] { ping = error_of([&] { redis_connect(silent.url(), "tarvel:", kShort); }); }),
            kWellUnderDefault);
  EXPECT_EQ(ping.kind(), QueueErrorKind::Config);
  EXPECT_EQ(ping.message(),
            "config error: Redis ping failed: the server did not answer within 300 ms (reply timeout)");

  // With a password, AUTH is part of connecting and shares its bound.
  QueueError auth = error_of([&] { redis_connect(silent.url(":pw@"), "tarvel:", kShort); });
  EXPECT_EQ(auth.message(), "config error: Redis connection error: " + silent.address() +
                                ": the server did not answer within 300 ms (connect timeout)");
}

TEST(RedisBoundedWait, AConnectThatHangsFailsAsUnavailableWithinTheBound) {
  SilentListener silent(0);
  silent.fill_queue();
  RedisStore store{"tarvel:", parse_redis_url(silent.url()), kShort};
  QueueError e = QueueError::redis("<none>");
  EXPECT_LT(time_of([&] { e = error_of([&] { open_redis_connection(store); }); }), kWellUnderDefault);
  EXPECT_EQ(e.kind(), QueueErrorKind::StepUnavailable);
  EXPECT_EQ(e.message(), "Redis connection error: could not connect to " + silent.address() +
                             ": the server did not answer within 300 ms (connect timeout)");
}

TEST(RedisBoundedWait, AStoppedServerFailsAnOperationWithinTheBoundAndServesAgainOnceResumed) {
  ThrowawayRedis server;
  TARVEL_START_THROWAWAY_REDIS(server);
  RedisStore store = redis_connect(server.url(), "tarvel:", kShort);
  EXPECT_EQ(store.timeouts, kShort);
  redis_set_setting(store, "k", "v");
  RedisConnection held = open_redis_connection(store);

  server.pause();
  QueueError e = QueueError::redis("<none>");
  EXPECT_LT(time_of([&] { e = error_of([&] { redis_get_setting(store, "k"); }); }), kWellUnderDefault);
  EXPECT_EQ(e.kind(), QueueErrorKind::Redis);
  EXPECT_EQ(e.message(), "redis error: the server did not answer within 300 ms (reply timeout)");
  // The connection whose wait ran out is discarded: a reply arriving later
  // can never be read as the answer to another command.
  EXPECT_EQ(error_of([&] { held.command({"PING"}); }).message(),
            "redis error: the server did not answer within 300 ms (reply timeout)");
  EXPECT_EQ(error_of([&] { held.command({"PING"}); }).message(), "redis error: connection is closed");

  server.resume();
  EXPECT_EQ(redis_get_setting(store, "k"), "v");
}

}  // namespace
}  // namespace tarvel
