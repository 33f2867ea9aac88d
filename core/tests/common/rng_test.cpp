/*
 * Tests the random helpers: the bounds of random_below, random_range, random_double and
 * random_epoch, the absence of modulo bias, distinct streams across threads, and a forked child
 * that does not repeat the parent's next draw.
 */
#include "common/rng.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "support/processes.h"

namespace tarvel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Random, BoundsHoldAtTheEdges) {
  // random_below gives 0 for both 0 and 1, and random_range returns lo when lo is not below hi, as
  // (7, 3) shows.
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
  EXPECT_EQ(random_range(5, 5), 5);
  EXPECT_EQ(random_range(7, 3), 7);
  EXPECT_EQ(random_range(kMax, kMax), kMax);
  EXPECT_EQ(random_range(kMin, kMin), kMin);
  bool saw_lo = false, saw_hi = false;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = random_range(-2, 2);
    ASSERT_GE(v, -2);
    ASSERT_LE(v, 2);
    saw_lo |= v == -2;
    saw_hi |= v == 2;
    const uint64_t b = random_below(10);
    ASSERT_LT(b, 10u);
    const double d = random_double();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    ASSERT_GE(random_epoch(), 0);
    // Ranges at both int64 edges must not overflow while their width is computed.
    const int64_t near_top = random_range(kMax - 1, kMax);
    ASSERT_GE(near_top, kMax - 1);
    const int64_t near_bottom = random_range(kMin, kMin + 1);
    ASSERT_LE(near_bottom, kMin + 1);
  }
  EXPECT_TRUE(saw_lo && saw_hi) << "both ends of an inclusive range must be reachable";
  // The full range takes the raw draw and must not loop or overflow.
  std::set<int64_t> full;
  // One hundred raw 64-bit draws almost never collide, so more than 95 distinct values show the
  // draws are not collapsed.
  for (int i = 0; i < 100; ++i) full.insert(random_range(kMin, kMax));
  EXPECT_GT(full.size(), 95u);
}

TEST(Random, BelowIsFreeOfModuloBias) {
  // For n = 3 * 2^62, a plain `r % n` puts half of all results below 2^62;
  // uniform draws put a third there.
  const uint64_t n = uint64_t{3} << 62;
  int below = 0;
  const int draws = 20000;
  for (int i = 0; i < draws; ++i) below += random_below(n) < (uint64_t{1} << 62) ? 1 : 0;
  const double fraction = static_cast<double>(below) / draws;
  // With 20000 draws, the fraction's standard deviation is about 0.0033, so 0.03 leaves a wide
  // margin while a biased result near one half fails.
  EXPECT_NEAR(fraction, 1.0 / 3.0, 0.03);
}

TEST(Random, ThreadsDrawIndependentStreams) {
  constexpr int kThreads = 4;
  std::vector<std::vector<uint64_t>> draws(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&draws, t] {
      for (int i = 0; i < 64; ++i) draws[t].push_back(random_u64());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& d : draws) all.insert(d.begin(), d.end());
  // Any duplicate among the 256 values would mean threads shared or repeated a stream.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * 64));
}

TEST(Random, ForkedChildDoesNotRepeatTheParent) {
  (void)random_u64();  // make sure this thread's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child returns 0 only if all 8 bytes of its first draw reached the pipe, and wait_child
  // checks that status.
  const pid_t pid = testing::fork_child([&] {
    uint64_t v = random_u64();
    return write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v) ? 0 : 1;
  });
  ASSERT_GE(pid, 0);
  // Closing the parent's write end leaves the child as the only writer.
  close(fds[1]);
  const uint64_t mine = random_u64();
  uint64_t childs = 0;
  ASSERT_EQ(read(fds[0], &childs, sizeof childs), static_cast<ssize_t>(sizeof childs));
  close(fds[0]);
  EXPECT_EQ(testing::wait_child(pid), 0);
  // fork copies the parent's seeded generator, so the child's first draw could equal the parent's
  // next unless the streams part at the fork.
  EXPECT_NE(mine, childs);
}

}  // namespace
}  // namespace tarvel
