// Helpers shared by the C++ test suites.
//
// The test harness (scripts/test) starts throwaway PostgreSQL and Redis
// servers and exports their URLs. A test that needs a server calls
// require_pg_url() / require_redis_url(): without the server the test is
// skipped on a developer machine, and fails under CI=true, so a missing
// server can never pass silently in CI.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace tarvel::testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

inline std::optional<std::string> env_url(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Evaluates to the server URL, or skips (fails under CI=true) the current test.
#define TARVEL_REQUIRE_SERVER_URL(var, env_name)                            \
  std::string var;                                                          \
  do {                                                                      \
    auto _url = ::tarvel::testing::env_url(env_name);                       \
    if (!_url) {                                                            \
      if (::tarvel::testing::running_in_ci()) {                             \
        FAIL() << env_name << " is not set: the test server did not start"; \
      }                                                                     \
      GTEST_SKIP() << env_name << " is not set; run through scripts/test";  \
    }                                                                       \
    var = *_url;                                                            \
  } while (0)

#define TARVEL_REQUIRE_PG(var) TARVEL_REQUIRE_SERVER_URL(var, "TARVEL_TEST_PG_URL")
#define TARVEL_REQUIRE_REDIS(var) TARVEL_REQUIRE_SERVER_URL(var, "TARVEL_TEST_REDIS_URL")

// A name unique to this process and call, for schemas, key prefixes and files.
inline std::string unique_name(const std::string& prefix) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(salt % 100000) + "_" +
         std::to_string(counter.fetch_add(1));
}

// A loopback port nobody listens on once this returns.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvel-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarvel::testing
