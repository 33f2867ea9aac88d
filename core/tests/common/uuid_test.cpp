/*
 * Tests UUID version 7 ids: how 16 bytes print as text, how UuidV7Sequence packs a 48-bit
 * millisecond timestamp, a counter and a 32-bit tail, and how it keeps ids rising when the clock
 * stands still, steps back, overflows the counter or falls outside 48 bits. The process-wide
 * new_uuid_v7 is then checked against a pinned clock, from several threads at once, and in
 * children forked while another thread is making ids. Order is checked by plain string comparison,
 * which matches numeric order because every id has the same lowercase hex layout.
 */
#include "common/uuid.h"
#include "common/time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"

namespace tarvel {
namespace {

// Checks the text layout, version and variant; returns the timestamp field.
int64_t check_v7_text(const std::string& id) {
  EXPECT_EQ(id.size(), 36u) << id;
  // Returning early keeps the index checks below from reading past a short string; -1 never equals
  // an expected timestamp.
  if (id.size() != 36) return -1;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      const char c = id[i];
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
  }
  EXPECT_EQ(id[14], '7') << id;
  // The variant digit must have its top two bits set to 10, which leaves only 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  // The first twelve hex digits, skipping the hyphen, are the 48-bit timestamp: "01234567-89ab"
  // gives 0x0123456789AB.
  return std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16);
}

std::string text(const UuidBytes& b) {
  return format_uuid(b);
}

TEST(UuidV7, FormatsBytesAsHyphenatedLowerHex) {
  UuidBytes b{};
  // Byte i is i*17, so the bytes run 0x00, 0x11, ... 0xff and each prints as a doubled digit.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(format_uuid(b), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(UuidV7, SequenceLaysOutTimestampCounterAndTail) {
  UuidV7Sequence seq;
  const int64_t ts = 0x0123456789AB;
  // The counter's top 12 bits (0xABC) fill the digits after the version 7, and its low 30 bits
  // (0x1234567) follow the variant bits 10, giving 0x81234567; the tail 0xDEADBEEF fills the last
  // eight digits.
  const uint64_t counter = (uint64_t{0xABC} << 30) | 0x1234567;
  EXPECT_EQ(text(seq.next(ts, counter, 0xDEADBEEF)), "01234567-89ab-7abc-8123-4567deadbeef");
  // Same millisecond: counter + 1, new tail.
  EXPECT_EQ(text(seq.next(ts, 0, 0)), "01234567-89ab-7abc-8123-456800000000");
}

TEST(UuidV7, SequenceStaysOrderedWhenTheClockStandsOrStepsBack) {
  UuidV7Sequence seq;
  // Counter 5 with an all-ones tail; later calls pass counter 0, so any rise must come from the
  // stored counter being incremented.
  std::string prev = text(seq.next(1000, 5, 0xFFFFFFFF));
  EXPECT_EQ(check_v7_text(prev), 1000);
  // Equal, earlier, zero and negative clocks all match or lag the stored 1000 ms.
  for (int64_t now : {1000, 1000, 999, 0, -7, 1000}) {
    const std::string id = text(seq.next(now, 0, 0));
    EXPECT_LT(prev, id) << "clock " << now;
    EXPECT_EQ(check_v7_text(id), 1000) << "the last timestamp is kept while the clock lags";
    prev = id;
  }
  const std::string later = text(seq.next(1001, 0, 0));
  EXPECT_EQ(check_v7_text(later), 1001);
  EXPECT_LT(prev, later);
}

TEST(UuidV7, CounterOverflowCarriesIntoTimestamp) {
  UuidV7Sequence seq;
  const uint64_t top = UuidV7Sequence::kCounterMask;
  // top - 1 leaves room for exactly one increment, so b holds the counter at its maximum, all
  // ones, shown as 7fff-bfff-ffff.
  const std::string a = text(seq.next(50, top - 1, 0));
  const std::string b = text(seq.next(50, 0, 0));
  const std::string c = text(seq.next(50, 3, 0));  // counter full: carries
  const std::string d = text(seq.next(40, 0, 0));  // clock behind the carried stamp
  EXPECT_EQ(check_v7_text(a), 50);
  EXPECT_EQ(check_v7_text(b), 50);
  EXPECT_EQ(check_v7_text(c), 51);
  EXPECT_EQ(check_v7_text(d), 51);
  EXPECT_EQ(b, "00000000-0032-7fff-bfff-ffff00000000");
  // After the carry the timestamp is 0x33 = 51 and the counter starts again from the value passed,
  // 3, under the variant bits (8000-0003).
  EXPECT_EQ(c, "00000000-0033-7000-8000-000300000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
}

TEST(UuidV7, SequenceClampsTheClockTo48Bits) {
  UuidV7Sequence seq;
  // INT64_MAX is clamped to the largest 48-bit value, so the first twelve digits are all f.
  EXPECT_EQ(text(seq.next(INT64_MAX, 0, 0)).substr(0, 13), "ffffffff-ffff");
  UuidV7Sequence early;
  // A fresh sequence given -5 ms clamps the timestamp to 0.
  EXPECT_EQ(check_v7_text(text(early.next(-5, 0, 0))), 0);
}

TEST(UuidV7, ProcessGeneratorFollowsThePinnedClockAndNeverGoesBack) {
  // The pin is a second ahead of the real clock so it lies past any timestamp the shared generator
  // has already used; a pin behind that would be ignored, as the step back below shows.
  const int64_t t = now_millis() + 1000;
  ScopedClockPin pin(t);
  std::string prev = new_uuid_v7();
  EXPECT_EQ(check_v7_text(prev), t);
  // All 1000 ids fall in one pinned millisecond, so they must rise through the counter alone and
  // still carry timestamp t afterwards.
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v7();
    ASSERT_LT(prev, id);
    prev = id;
  }
  EXPECT_EQ(check_v7_text(prev), t);
  // Stepping the pin back 5 s leaves the generator on t.
  pin.set(t - 5000);
  const std::string after_step_back = new_uuid_v7();
  EXPECT_LT(prev, after_step_back);
  EXPECT_EQ(check_v7_text(after_step_back), t);
  pin.set(t + 1);
  const std::string next = new_uuid_v7();
  EXPECT_EQ(check_v7_text(next), t + 1);
  EXPECT_LT(after_step_back, next);
}

TEST(UuidV7, IdsFromManyThreadsAreDistinctAndOrderedPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      ids[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(new_uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    // Each thread's own ids must rise; the set then shows no id repeats across threads, 4 × 5000 =
    // 20000 entries.
    for (size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]);
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  check_v7_text(*all.begin());
}

TEST(UuidV7, ForkWhileAnotherThreadMakesIdsLeavesTheChildUsable) {
  std::atomic<bool> stop{false};
  // The busy thread keeps the process generator in use, so some forks land while it is in the
  // middle of a call.
  std::thread busy([&stop] {
    while (!stop.load()) (void)new_uuid_v7();
  });
  for (int i = 0; i < 20; ++i) {
    // Each child makes one id and exits with 0 only if it has 36 characters and version digit 7.
    EXPECT_EQ(testing::run_in_child([] {
                const std::string id = new_uuid_v7();
                return id.size() == 36 && id[14] == '7' ? 0 : 1;
              }),
              0);
  }
  stop.store(true);
  busy.join();
}

}  // namespace
}  // namespace tarvel
