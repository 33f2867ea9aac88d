// Writes to a pipe whose reader is gone must fail with EPIPE, not kill the
// test binary: ignore SIGPIPE before any test runs, as the host does.
#include <signal.h>

#include <gtest/gtest.h>

namespace {

const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

TEST(WireProcess, IgnoresSigpipe) {
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_TRUE(kSigpipeIgnored);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
