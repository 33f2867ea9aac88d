/*
 * Tests the plain functions that turn replies already fetched from the store into model rows and
 * pages. They cover pairing orphans with claim owners, keeping active subscriptions, seeding
 * backlog entries and spreading counts three per subscription, and reading scores as milliseconds.
 * They also cover picking a debounce row to reuse, choosing topic entries to purge, parsing stream
 * ids, filtering live workers, and slicing by offset or id bound. Each helper takes vectors and
 * maps built in the test and returns values or pointers into its input. No store is contacted.
 */
#include "model/row_conversions.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "model/redis_replies.h"
#include "model/topic_mode.h"

namespace tarvel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A minimal Job told apart by its id; queue and task name are set to fixed short values.
Job job_with_id(std::string id) {
  Job job;
  job.id = std::move(id);
  job.queue = "q";
  job.task_name = "t";
  return job;
}

// The output keeps the input job order. Each job is paired with the owner found under its id, or
// "" when it has no claim, and a claim for an unknown id ("zz") is ignored.
TEST(OrphanRowsTest, PairsEachJobWithItsClaimOwner) {
  Job a = job_with_id("j1");
  Job b = job_with_id("j2");
  std::unordered_map<std::string, std::string> claims = {{"j1", "worker-a"}, {"zz", "other"}};
  auto pairs = collect_orphan_rows({a, b}, claims);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, a);
  EXPECT_EQ(pairs[0].second, "worker-a");
  EXPECT_EQ(pairs[1].first, b);
  EXPECT_EQ(pairs[1].second, "");
}

// Only topic, name and active vary; every other field is a fixed value, so equal arguments give
// equal records.
SubscriptionRecord sub(std::string topic, std::string name, bool active) {
  return SubscriptionRecord{
      std::move(topic), std::move(name), "task", "q", active, true, "w", 5, 1, 2, 3, TopicMode::Log, "0-1"};
}

// Inactive records are dropped and the survivors keep their input order.
TEST(SubscriptionListTest, RedisListingKeepsOnlyActiveSubscriptionsInOrder) {
  auto active = active_topic_subscriptions({sub("t", "a", true), sub("t", "c", false), sub("t", "d", true)});
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0], sub("t", "a", true));
  EXPECT_EQ(active[1].subscription_name, "d");
}

// Entries are keyed by the (topic, subscription name) pair. A later record with the same key
// replaces the earlier one whole, even an inactive one with another queue. Counts start at zero
// with no oldest age.
TEST(BacklogTest, SeedingKeysBySubscriptionAndLaterRecordWins) {
  auto first = sub("t", "a", true);
  auto other = sub("t", "b", true);
  auto again = sub("t", "a", false);
  again.queue = "q2";
  auto entries = seed_backlog_entries({first, other, again});
  ASSERT_EQ(entries.size(), 2u);
  const auto& a = entries.at({"t", "a"});
  EXPECT_EQ(a.subscription, again);
  EXPECT_EQ(a.pending, 0);
  EXPECT_EQ(a.running, 0);
  EXPECT_EQ(a.dead, 0);
  EXPECT_FALSE(a.oldest_pending_age_ms.has_value());
}

// Counts are read three per subscription in input order: pending, running, dead. Subscription i
// takes counts 3i to 3i+2, so with eight counts the third gets 7, 8 and then 0.
TEST(BacklogTest, RedisCountsTakeThreePerSubscription) {
  std::vector<SubscriptionRecord> subs = {sub("t", "a", true), sub("t", "b", true), sub("t", "c", true)};
  // The reply is one count short: the last subscription's dead count reads 0.
  std::vector<int64_t> counts = {1, 2, 3, 4, 5, 6, 7, 8};
  // The age is now minus the score read as millis: 1000 - 900 = 100. "1500.9" reads as 1500, which
  // is later than now, so its age is clamped to 0.
  std::vector<std::optional<std::string>> oldest = {"900", std::nullopt, "1500.9"};
  auto entries = backlog_from_redis_counts(subs, counts, oldest, 1000);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ((std::array{entries[0].pending, entries[0].running, entries[0].dead}),
            (std::array<int64_t, 3>{1, 2, 3}));
  EXPECT_EQ((std::array{entries[1].pending, entries[1].running, entries[1].dead}),
            (std::array<int64_t, 3>{4, 5, 6}));
  EXPECT_EQ((std::array{entries[2].pending, entries[2].running, entries[2].dead}),
            (std::array<int64_t, 3>{7, 8, 0}));
  EXPECT_EQ(entries[0].oldest_pending_age_ms, 100);
  EXPECT_FALSE(entries[1].oldest_pending_age_ms.has_value());
  EXPECT_EQ(entries[2].oldest_pending_age_ms, 0);  // a score in the future is age 0

  // An empty reply and no scores at all read as zeros, never past the end.
  auto bare = backlog_from_redis_counts(subs, {}, {}, 1000);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[2].dead, 0);
  EXPECT_FALSE(bare[2].oldest_pending_age_ms.has_value());
}

// Scores parse as floating text, truncate toward zero (1.5 → 1, -2.9 → -2), accept exponents and
// saturate at the int64 bounds, infinities included. NaN and any text that is not wholly a number
// read as 0.
TEST(BacklogTest, ScoreTextsAsMillis) {
  struct Case {
    std::string_view text;
    int64_t millis;
  };
  const Case cases[] = {
      {"1700000000000", 1700000000000},
      {"1.5", 1},
      {"-2.9", -2},
      {"1e3", 1000},
      {"9223372036854775808", kMax},  // 2^63
      {"1e300", kMax},
      {"inf", kMax},
      {"-inf", std::numeric_limits<int64_t>::min()},
      {"nan", 0},
      {"abc", 0},
      {"", 0},
      {"12abc", 0},
      {" 12", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(score_to_millis(c.text), c.millis) << c.text;

  // An age against the smallest score saturates instead of overflowing.
  auto subs = std::vector<SubscriptionRecord>{sub("t", "a", true)};
  // kMax minus the int64 minimum cannot be represented, so the age saturates at kMax.
  auto entries = backlog_from_redis_counts(subs, {0, 0, 0}, {"-inf"}, kMax);
  EXPECT_EQ(entries[0].oldest_pending_age_ms, kMax);
}

// Returns the address of the first row, in input order, whose id is not in the claimed set.
// Claimed ids missing from the rows ("x") change nothing, and the result is nullptr when all rows
// are claimed or there are none.
TEST(DebounceReuseTest, FirstUnclaimedRowInLookupOrder) {
  std::vector<Job> rows = {job_with_id("a"), job_with_id("b"), job_with_id("c")};
  EXPECT_EQ(pick_debounce_reuse(rows, {}), &rows[0]);
  EXPECT_EQ(pick_debounce_reuse(rows, {"a"}), &rows[1]);
  EXPECT_EQ(pick_debounce_reuse(rows, {"a", "b", "x"}), &rows[2]);
  EXPECT_EQ(pick_debounce_reuse(rows, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(pick_debounce_reuse({}, {}), nullptr);
}

// An entry expires only when its stored value parses as an integer no later than now. Fractions,
// words, an absent value, the empty text and out-of-range digits never expire.
TEST(TopicPurgeTest, ExpiryNeedsAnIntegerNotLaterThanNow) {
  using Entry = std::pair<std::string, std::optional<std::string>>;
  std::vector<Entry> entries = {
      {"1-0", "1000"},   // equal to now: expired
      {"2-0", "999"},    // earlier: expired
      {"3-0", "1001"},   // later: kept
      {"4-0", "999.5"},  // not an integer: never expires by this rule
      {"5-0", "soon"},
      {"6-0", std::nullopt},
      {"7-0", ""},
      {"8-0", "-5"},                    // negative instants are still instants
      {"9-0", "99999999999999999999"},  // out of range: not an integer
  };
  // Of the integers, 1000 equals now, 999 is earlier and -5 is earlier still, while 1001 is kept.
  EXPECT_EQ(expired_topic_entry_ids(entries, 1000), (std::vector<std::string>{"1-0", "2-0", "8-0"}));
}

// An id is returned only when every delivery map holds it with exactly "acked". "ACKED", "leased"
// or an absent key in any one map holds it back, and the result keeps the order of the input ids.
TEST(TopicPurgeTest, AckedOnlyWhenEverySubscriptionAcked) {
  using Map = std::unordered_map<std::string, std::string>;
  std::vector<std::string> ids = {"1-0", "2-0", "3-0", "4-0"};
  std::vector<Map> maps = {
      {{"1-0", "acked"}, {"2-0", "acked"}, {"3-0", "acked"}, {"4-0", "acked"}},
      {{"1-0", "acked"}, {"2-0", "leased"}, {"3-0", "acked"}, {"4-0", "ACKED"}},
      {{"1-0", "acked"}, {"2-0", "acked"}},  // 3-0 missing here
  };
  EXPECT_EQ(acked_topic_entry_ids(ids, maps), (std::vector<std::string>{"1-0"}));
  // Acknowledged by two of three subscriptions: held back.
  EXPECT_TRUE(acked_topic_entry_ids({"3-0"}, maps).empty());
  // One subscription with an empty delivery map holds every entry back.
  EXPECT_TRUE(acked_topic_entry_ids(ids, {maps[0], Map{}}).empty());
  // No subscriptions: nothing holds an entry back.
  // Without subscriptions nobody has acknowledged anything.
  EXPECT_TRUE(acked_topic_entry_ids(ids, {}).empty());
}

// parse_stream_id splits at the first '-' and reads each side as an unsigned 64-bit number. A side
// that fails, including one out of range or with a leading space, reads 0, and a missing sequence
// reads 0. "+4-+2" shows each side accepts one '+'.
TEST(StreamIdTest, ParsesAsAPairOfNumbers) {
  struct Case {
    const char* text;
    StreamId id;
  };
  const Case cases[] = {
      {"5-3", {5, 3}},
      {"7", {7, 0}},
      {"letters", {0, 0}},
      {"1-2-3", {1, 0}},  // the rest after the first '-' is one part
      {"+4-+2", {4, 2}},
      {"++4-0", {0, 0}},
      {"-9", {0, 9}},
      {"5-", {5, 0}},
      {"", {0, 0}},
      {"18446744073709551615-18446744073709551615", {UINT64_MAX, UINT64_MAX}},
      {"18446744073709551616-1", {0, 1}},  // out of range reads as 0
      {" 5-1", {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stream_id(c.text), c.id) << c.text;
  // Ids order numerically, not as text.
  EXPECT_GT(parse_stream_id("10-0"), parse_stream_id("9-5"));
  EXPECT_GT(parse_stream_id("10-1"), parse_stream_id("10-0"));
  // The normalized id gets a "(" in front, the exclusive start form of a Redis stream range.
  // Unparsable text normalizes to 0-0, and a bare millisecond part gains "-0".
  EXPECT_EQ(stream_start_after("5-3"), "(5-3");
  EXPECT_EQ(stream_start_after("abc"), "(0-0");
  EXPECT_EQ(stream_start_after("7"), "(7-0");
  // Only an id whose two parts are both the 64-bit maximum counts as last.
  EXPECT_TRUE(stream_id_is_last("18446744073709551615-18446744073709551615"));
  EXPECT_FALSE(stream_id_is_last("18446744073709551615-18446744073709551614"));
  EXPECT_FALSE(stream_id_is_last("letters"));
}

// A worker stays when its heartbeat is at or after the cutoff; one without a heartbeat is dropped,
// and input order is kept.
TEST(LiveWorkersTest, HeartbeatAtOrAfterCutoff) {
  std::vector<std::pair<std::string, std::optional<int64_t>>> workers = {
      {"at", 1000}, {"after", 1001}, {"before", 999}, {"none", std::nullopt}};
  EXPECT_EQ(filter_live_workers(workers, 1000), (std::vector<std::string>{"at", "after"}));
}

// page_dead_letter_entries slices from offset for at most limit entries. An offset at or past the
// end gives nothing, and -1 reads as 0. A kMax limit takes all that remain, and a kMax offset with
// a kMax limit gives an empty page.
TEST(RedisPagesTest, OffsetLimitPage) {
  std::vector<DeadJobEntry> entries(3);
  entries[0].id = "a";
  entries[1].id = "b";
  entries[2].id = "c";
  auto ids = [](const std::vector<DeadJobEntry>& page) {
    std::vector<std::string> out;
    for (const auto& e : page) out.push_back(e.id);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    int64_t offset;
    int64_t limit;
    V expected;
  };
  const Case cases[] = {
      {0, 2, V{"a", "b"}}, {1, 10, V{"b", "c"}}, {3, 1, V{}},     {4, 1, V{}},
      {0, 0, V{}},         {2, 1, V{"c"}},       {-1, 1, V{"a"}}, {0, kMax, V{"a", "b", "c"}},
      {kMax, kMax, V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(page_dead_letter_entries(entries, c.offset, c.limit)), c.expected)
        << c.offset << "/" << c.limit;
  }
}

// Keeps ids strictly below the bound byte-wise, in input order. "A" (uppercase sorts below
// lowercase) and "a" are below "ab", while "abc" and the \xC3 id are above it. An empty bound
// admits nothing.
TEST(RedisPagesTest, IdsStrictlyBeforeBound) {
  EXPECT_EQ(ids_before_bound({"b", "a", "ab", "abc", "c", "\xC3", "A"}, "ab"),
            (std::vector<std::string>{"a", "A"}));
  EXPECT_TRUE(ids_before_bound({"x"}, "").empty());
}

}  // namespace
}  // namespace tarvel
