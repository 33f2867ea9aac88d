// The lease table: tokens of claim epochs, replacement by a newer claim, the
// conditional release, and many threads using one table at once.
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "scheduler/lease_table.h"

namespace tarvel {
namespace {

// Each case is checked both ways: lease_token gives the listed text of kLeaseTokenLength
// characters, and lease_epoch parses that text back to the same epoch.
TEST(LeaseToken, EightBigEndianBytesInElevenUrlSafeCharacters) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "AAAAAAAAAAA"},
      {1, "AAAAAAAAAAE"},
      {INT64_MAX, "f_________8"},
      {0x0102030405060708, "AQIDBAUGBwg"},
      {static_cast<int64_t>(0xfbff'bfff'0000'0000ull >> 1), "ff_f_4AAAAA"},
  };
  for (const auto& [epoch, token] : cases) {
    EXPECT_EQ(lease_token(epoch), token) << epoch;
    EXPECT_EQ(lease_token(epoch).size(), kLeaseTokenLength);
    EXPECT_EQ(lease_epoch(token), std::optional<int64_t>(epoch)) << token;
  }
  // A negative epoch has no listed text, but it still round-trips through its own token.
  EXPECT_EQ(lease_epoch(lease_token(-1)), std::optional<int64_t>(-1));
  // Texts one character too short, too long, empty, or ending in '=' or '+' parse to nullopt
  // instead of an epoch.
  for (const char* text : {"", "AAAAAAAAAA", "AAAAAAAAAAAA", "AAAAAAAAAA=", "AAAAAAAAAA+"}) {
    EXPECT_EQ(lease_epoch(text), std::nullopt) << text;
  }
}

TEST(LeaseTable, NewerClaimReplacesAndOnlyTheMatchingTokenReleases) {
  LeaseTable table;
  EXPECT_FALSE(table.get("j"));
  // set overwrites without any condition, so the second claim replaces the first and the table
  // still holds one entry.
  table.set("j", lease_token(1));
  table.set("j", lease_token(2));  // a newer claim of the same job
  EXPECT_EQ(table.get("j"), lease_token(2));
  EXPECT_EQ(table.size(), 1u);

  // remove_if deletes only when the stored token equals the one given. A release carrying the
  // older epoch's token leaves the newer claim in place, and an absent key also returns false.
  EXPECT_FALSE(table.remove_if("j", lease_token(1)));  // the older entry's release
  EXPECT_EQ(table.get("j"), lease_token(2));
  EXPECT_FALSE(table.remove_if("other", lease_token(2)));
  EXPECT_TRUE(table.remove_if("j", lease_token(2)));
  EXPECT_FALSE(table.get("j"));

  table.set("k", "t");
  table.remove("k");
  // remove has no condition and accepts a key that is already gone.
  table.remove("k");  // nothing left: no failure
  EXPECT_EQ(table.size(), 0u);
}

TEST(LeaseTable, ThreadsShareOneTable) {
  LeaseTable table;
  constexpr int kThreads = 4;
  constexpr int kJobs = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own "t:i" keys, so every assertion holds under any interleaving.
    threads.emplace_back([&table, t] {
      for (int i = 0; i < kJobs; ++i) {
        const std::string job = std::to_string(t) + ":" + std::to_string(i);
        table.set(job, lease_token(i));
        ASSERT_EQ(table.get(job), lease_token(i));
        // Only even i are released, leaving 500 / 2 = 250 entries per thread, or 4 × 250 = 1000 in
        // all.
        if (i % 2 == 0) {
          ASSERT_TRUE(table.remove_if(job, lease_token(i)));
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(table.size(), static_cast<size_t>(kThreads * kJobs / 2));
}

}  // namespace
}  // namespace tarvel
