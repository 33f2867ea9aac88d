/*
 * Exercises the Redis walkers against a filled store: cursor scans over keys and sorted-set
 * members, and score-range walks that either page forward or drain. The fixture's fill() writes
 * the data once per test, and each test then opens its own connection to read it back. Every walk
 * hands batches to a visitor whose Walk::Continue or Walk::Stop answer decides whether the walk
 * goes on. A single-step ZSCAN is also driven by hand from a cursor, and a drain whose visitor
 * removes nothing must end in a QueueError.
 */
#include "storage/redis/walkers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "redis_fixture.h"

namespace tarvel {
namespace {

using testing::RedisStoreTest;

// 1200 is enough for a count of 100 to need several scan batches, and for the downward range walk
// below to end in a short page.
constexpr int kMembers = 1200;

class RedisWalkers : public RedisStoreTest {
 protected:
  // kMembers string keys under "k:" and a sorted set "z" of members m0000..
  // with score i; plain pipelines of a few hundred commands each.
  void fill() {
    RedisConnection conn = open_redis_connection(store_);
    zset_ = store_.keys().key({"z"});
    RedisCommands cmds;
    for (int i = 0; i < kMembers; ++i) {
      // Each pass queues two commands, so 2400 commands sit in cmds before the pipeline is sent.
      cmds.add({"SET", store_.keys().key({"k", std::to_string(i)}), "x"});
      cmds.add({"ZADD", zset_, std::to_string(i), member(i)});
    }
    conn.pipeline(cmds);
  }

  // Zero-pads to four digits, so 7 gives "m0007" and 1199 gives "m1199"; this needs i below 10000,
  // which every i under kMembers is.
  static std::string member(int i) {
    std::string digits = std::to_string(i);
    return "m" + std::string(4 - digits.size(), '0') + digits;
  }

  std::string zset_;
};

TEST_F(RedisWalkers, ScansVisitEveryElementInSeveralBatchesAndStopWhenAsked) {
  fill();
  RedisConnection conn = open_redis_connection(store_);
  std::set<std::string> expected_keys;
  std::set<std::string> expected_members;
  for (int i = 0; i < kMembers; ++i) {
    expected_keys.insert(store_.keys().key({"k", std::to_string(i)}));
    expected_members.insert(member(i));
  }

  // Pairs each walk with the set it must reach, so SCAN and ZSCAN go through the same assertions.
  struct Walker {
    const char* name;
    std::function<void(const BatchVisitor&)> walk;
    const std::set<std::string>* expected;
  };
  // Built the same way as the stored key names, so the glob matches each "k" key and no other.
  const std::string pattern = store_.keys().key({"k", "*"});
  const Walker walkers[] = {
      {"SCAN", [&](const BatchVisitor& v) { redis_scan_keys(conn, pattern, 100, v); }, &expected_keys},
      {"ZSCAN", [&](const BatchVisitor& v) { redis_zscan_members(conn, zset_, 100, v); }, &expected_members},
  };
  for (const Walker& w : walkers) {
    std::set<std::string> seen;
    int batches = 0;
    // Collected into a set because a Redis scan may hand back the same element more than once.
    w.walk([&](const std::vector<std::string>& batch) {
      ++batches;
      seen.insert(batch.begin(), batch.end());
      return Walk::Continue;
    });
    EXPECT_EQ(seen, *w.expected) << w.name;
    // More than one batch shows that the count of 100 really splits the 1200 elements.
    EXPECT_GT(batches, 1) << w.name;

    int stopped = 0;
    // Answering Stop on the first batch must end the walk, so the visitor runs exactly once.
    w.walk([&](const std::vector<std::string>&) {
      ++stopped;
      return Walk::Stop;
    });
    EXPECT_EQ(stopped, 1) << w.name;
  }

  // A step resumes from its cursor, as a walk spread over several calls
  // does.
  std::set<std::string> resumed;
  // Redis scans both start and end at cursor "0", so the loop also ends on "0".
  std::string cursor = "0";
  do {
    ScanStep step = redis_zscan_step(conn, zset_, cursor, 100);
    resumed.insert(step.items.begin(), step.items.end());
    cursor = step.cursor;
  } while (cursor != "0");
  EXPECT_EQ(resumed, expected_members);
}

TEST_F(RedisWalkers, RangeWalksPageInScoreOrder) {
  fill();
  RedisConnection conn = open_redis_connection(store_);
  auto walk = [&](const ScoreRange& range, int64_t page) {
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    redis_walk_score_range(conn, zset_, range, page, RangeWalk::Advance,
                           [&](const std::vector<std::string>& b) {
                             sizes.push_back(b.size());
                             seen.insert(seen.end(), b.begin(), b.end());
                             return Walk::Continue;
                           });
    return std::make_pair(seen, sizes);
  };
  auto members = [](int from, int to, bool down) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(member(i));
    if (down) std::reverse(out.begin(), out.end());
    return out;
  };

  // Both bounds are inclusive, so scores 100..1099 give 1000 members, which makes two full pages
  // of 500.
  auto [up, up_pages] = walk(ScoreRange{"100", "1099", false}, 500);
  EXPECT_EQ(up, members(100, 1099, false));
  EXPECT_EQ(up_pages, (std::vector<size_t>{500, 500}));

  // "(99" excludes 99, so members 100..1199 (1100 of them) come highest first, in pages of 500,
  // 500 and 100.
  auto [down, down_pages] = walk(ScoreRange{"(99", "+inf", true}, 500);
  EXPECT_EQ(down, members(100, kMembers - 1, true));
  EXPECT_EQ(down_pages, (std::vector<size_t>{500, 500, 100}));

  // No score reaches 5000, so the visitor collects nothing.
  EXPECT_TRUE(walk(ScoreRange{"5000", "+inf", false}, 500).first.empty());
}

TEST_F(RedisWalkers, ADrainReadsFromTheStartUntilTheRangeIsEmpty) {
  fill();
  RedisConnection conn = open_redis_connection(store_);
  int64_t removed = 0;
  // A drain reads from the start of the range each time, so the visitor must remove what it gets;
  // 1000 members arrive in pages of at most 300.
  redis_walk_score_range(conn, zset_, ScoreRange{"-inf", "999", false}, 300, RangeWalk::Drain,
                         [&](const std::vector<std::string>& batch) {
                           std::vector<std::string_view> args = {"ZREM", zset_};
                           args.insert(args.end(), batch.begin(), batch.end());
                           // ZREM answers with the number it removed, so the sum counts every
                           // member drained.
                           removed += conn.command(args).integer();
                           return Walk::Continue;
                         });
  EXPECT_EQ(removed, 1000);
  EXPECT_EQ(conn.command({"ZCARD", zset_}).integer(), kMembers - 1000);
  // Scores 0..999 are gone, which leaves m1000 as the lowest of the 200 still there.
  EXPECT_EQ(conn.command({"ZRANGE", zset_, "0", "0"}).array().at(0).string(), member(1000));

  // A visitor that keeps what it is handed would loop for ever; the walk
  // refuses instead.
  QueueError e = QueueError::redis("<none>");
  try {
    // This visitor keeps every member, so the second read returns the page already seen and the
    // walk throws.
    redis_walk_score_range(conn, zset_, ScoreRange{}, 100, RangeWalk::Drain,
                           [](const std::vector<std::string>&) { return Walk::Continue; });
  } catch (const QueueError& caught) {
    e = caught;
  }
  EXPECT_EQ(e.message(),
            "redis error: draining " + zset_ + " met the same page twice: its members were not removed");
}

}  // namespace
}  // namespace tarvel
