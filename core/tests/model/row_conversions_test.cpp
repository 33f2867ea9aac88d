#include "model/row_conversions.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "model/redis_replies.h"
#include "model/step_kind.h"
#include "model/topic_mode.h"

namespace tarvel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

JobListRow list_row() {
  JobListRow r;
  r.id = "j1";
  r.queue = "q";
  r.task_name = "t";
  r.status = 1;
  r.priority = 3;
  r.created_at = 10;
  r.scheduled_at = 11;
  r.started_at = 12;
  r.completed_at = std::nullopt;
  r.retry_count = 2;
  r.max_retries = 5;
  r.error = "boom";
  r.timeout_ms = 300000;
  r.unique_key = "u";
  r.progress = 40;
  r.metadata = "{}";
  r.notes = "n";
  r.cancel_requested = 0;
  r.expires_at = 99;
  r.result_ttl_ms = 1000;
  r.namespace_ = "ns";
  r.has_deps = true;
  r.debounce_key = "d";
  return r;
}

TEST(JobListRowTest, MovesFieldsWithoutPayloadOrResult) {
  Job job = job_from_list_row(list_row());
  Job expected;
  expected.id = "j1";
  expected.queue = "q";
  expected.task_name = "t";
  expected.status = JobStatus::Running;
  expected.priority = 3;
  expected.created_at = 10;
  expected.scheduled_at = 11;
  expected.started_at = 12;
  expected.retry_count = 2;
  expected.max_retries = 5;
  expected.error = "boom";
  expected.timeout_ms = 300000;
  expected.unique_key = "u";
  expected.progress = 40;
  expected.metadata = "{}";
  expected.notes = "n";
  expected.expires_at = 99;
  expected.result_ttl_ms = 1000;
  expected.namespace_ = "ns";
  expected.has_deps = true;
  expected.debounce_key = "d";
  EXPECT_EQ(job, expected);
  EXPECT_TRUE(job.payload.empty());
  EXPECT_FALSE(job.result.has_value());
}

TEST(JobListRowTest, StatusAndCancelFlagReadLeniently) {
  struct Case {
    int32_t status;
    int32_t cancel;
    JobStatus want_status;
    bool want_cancel;
  };
  const Case cases[] = {
      {7, 0, JobStatus::Pending, false},  {-1, 1, JobStatus::Pending, true},
      {5, 2, JobStatus::Cancelled, true}, {4, -1, JobStatus::Dead, true},
      {std::numeric_limits<int32_t>::min(), 0, JobStatus::Pending, false},
  };
  for (const auto& c : cases) {
    JobListRow r = list_row();
    r.status = c.status;
    r.cancel_requested = c.cancel;
    Job live = job_from_list_row(r);
    EXPECT_EQ(live.status, c.want_status) << c.status;
    EXPECT_EQ(live.cancel_requested, c.want_cancel) << c.cancel;

    ArchivedJobListRow a;
    a.status = c.status;
    a.cancel_requested = c.cancel;
    Job archived = job_from_archived_list_row(a);
    EXPECT_EQ(archived.status, c.want_status) << c.status;
    EXPECT_EQ(archived.cancel_requested, c.want_cancel) << c.cancel;
  }
}

TEST(ArchivedRowTest, HasNoDepsNorDebounceKey) {
  ArchivedJobListRow a;
  a.id = "a1";
  a.queue = "q";
  a.task_name = "t";
  a.status = 2;
  a.completed_at = 50;
  a.metadata = "m";
  a.namespace_ = "ns";
  std::vector<ArchivedJobListRow> rows = {a, a};
  rows[1].id = "a2";
  std::vector<Job> jobs = collect_job_rows(std::move(rows));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].id, "a1");
  EXPECT_EQ(jobs[1].id, "a2");
  EXPECT_EQ(jobs[0].status, JobStatus::Complete);
  EXPECT_EQ(jobs[0].completed_at, 50);
  EXPECT_EQ(jobs[0].metadata, "m");
  EXPECT_EQ(jobs[0].namespace_, "ns");
  EXPECT_FALSE(jobs[0].has_deps);
  EXPECT_FALSE(jobs[0].debounce_key.has_value());
  EXPECT_TRUE(jobs[0].payload.empty());
  EXPECT_FALSE(jobs[0].result.has_value());
}

TEST(OrphanRowsTest, PairsEachJobWithItsClaimOwner) {
  JobListRow a = list_row();
  JobListRow b = list_row();
  b.id = "j2";
  b.status = 9;
  std::unordered_map<std::string, std::string> claims = {{"j1", "worker-a"}, {"zz", "other"}};
  auto pairs = collect_orphan_rows({a, b}, claims);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, job_from_list_row(a));
  EXPECT_EQ(pairs[0].second, "worker-a");
  EXPECT_EQ(pairs[1].first.id, "j2");
  EXPECT_EQ(pairs[1].first.status, JobStatus::Pending);
  EXPECT_EQ(pairs[1].second, "");
}

TEST(DeadLetterRowTest, MovesListingColumns) {
  DeadLetterListRow r;
  r.id = "e1";
  r.original_job_id = "j1";
  r.queue = "q";
  r.task_name = "t";
  r.error = "boom";
  r.retry_count = 3;
  r.failed_at = 77;
  r.metadata = R"({"codel":true})";
  r.notes = "n";
  r.priority = 2;
  r.max_retries = 4;
  r.timeout_ms = 500;
  r.result_ttl_ms = 60;
  r.namespace_ = "ns";
  r.dlq_retry_count = 1;
  r.origin_job_id = "j0";

  auto entries = collect_dead_letter_rows({r});
  ASSERT_EQ(entries.size(), 1u);
  DeadJobEntry expected;
  expected.id = "e1";
  expected.original_job_id = "j1";
  expected.queue = "q";
  expected.task_name = "t";
  expected.error = "boom";
  expected.retry_count = 3;
  expected.failed_at = 77;
  expected.metadata = R"({"codel":true})";
  expected.notes = "n";
  expected.priority = 2;
  expected.max_retries = 4;
  expected.timeout_ms = 500;
  expected.result_ttl_ms = 60;
  expected.namespace_ = "ns";
  expected.dlq_retry_count = 1;
  expected.origin_job_id = "j0";
  EXPECT_EQ(entries[0], expected);
  EXPECT_TRUE(entries[0].payload.empty());
  EXPECT_FALSE(entries[0].shed);
  EXPECT_FALSE(entries[0].job_metadata.has_value());
}

TEST(StepRowTest, KindIsSleepOnlyForExactText) {
  JobStepRow r;
  r.id = "row-id";
  r.job_id = "j1";
  r.namespace_ = "ns";
  r.step_key = "fetch";
  r.seq = 4;
  r.kind = "sleep";
  r.result = Bytes{1, 2};
  r.result_len = 2;
  r.wake_at = 123;
  r.created_at = kMax;  // the full 64-bit instant survives

  std::vector<JobStepRow> rows = {r, r, r, r};
  rows[1].kind = "Sleep";
  rows[2].kind = "sleep ";
  rows[3].kind = "run";
  auto steps = collect_job_step_rows(std::move(rows));
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], (StepRecord{"j1", 4, "fetch", StepKind::Sleep, Bytes{1, 2}, 123, kMax}));
  EXPECT_EQ(steps[1].kind, StepKind::Run);
  EXPECT_EQ(steps[2].kind, StepKind::Run);
  EXPECT_EQ(steps[3].kind, StepKind::Run);
}

SubscriptionRow sub_row(std::string topic, std::string name, std::string mode, bool active) {
  SubscriptionRow r;
  r.topic = std::move(topic);
  r.subscription_name = std::move(name);
  r.task_name = "task";
  r.queue = "q";
  r.active = active;
  r.durable = true;
  r.owner_worker_id = "w";
  r.created_at = 5;
  r.priority = 1;
  r.max_retries = 2;
  r.timeout_ms = 3;
  r.mode = std::move(mode);
  r.cursor = "0-1";
  return r;
}

TEST(SubscriptionRowTest, ModeIsLogOnlyForExactText) {
  auto subs = collect_subscription_rows(
      {sub_row("t", "a", "log", true), sub_row("t", "b", "LOG", true),
       sub_row("t", "c", "fanout", false), sub_row("t", "d", "log ", true)});
  ASSERT_EQ(subs.size(), 4u);
  SubscriptionRecord expected{"t", "a", "task", "q", true, true, "w", 5, 1, 2, 3,
                              TopicMode::Log, "0-1"};
  EXPECT_EQ(subs[0], expected);
  EXPECT_EQ(subs[1].mode, TopicMode::Fanout);
  EXPECT_EQ(subs[2].mode, TopicMode::Fanout);
  EXPECT_FALSE(subs[2].active);
  EXPECT_EQ(subs[3].mode, TopicMode::Fanout);

  // The Redis listing of one topic keeps only the active subscriptions.
  auto active = active_topic_subscriptions(
      {sub_row("t", "a", "log", true), sub_row("t", "c", "log", false),
       sub_row("t", "d", "x", true)});
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].subscription_name, "a");
  EXPECT_EQ(active[0].mode, TopicMode::Log);
  EXPECT_EQ(active[1].subscription_name, "d");
  EXPECT_EQ(active[1].mode, TopicMode::Fanout);
}

TEST(TopicRowTest, ModeIsLogOnlyForExactText) {
  auto topics = collect_topic_rows({TopicRow{"a", "log", 1000, 7}, TopicRow{"b", "log ", {}, 8},
                                    TopicRow{"c", "fanout", 5, 9}});
  ASSERT_EQ(topics.size(), 3u);
  EXPECT_EQ(topics[0], (DeclaredTopic{"a", TopicMode::Log, 1000, 7}));
  EXPECT_EQ(topics[1], (DeclaredTopic{"b", TopicMode::Fanout, std::nullopt, 8}));
  EXPECT_EQ(topics[2].mode, TopicMode::Fanout);
}

TEST(BacklogTest, SeedingKeysBySubscriptionAndLaterRecordWins) {
  auto first = subscription_from_row(sub_row("t", "a", "log", true));
  auto other = subscription_from_row(sub_row("t", "b", "log", true));
  auto again = subscription_from_row(sub_row("t", "a", "log", false));
  again.queue = "q2";
  auto entries = seed_backlog_entries({first, other, again});
  ASSERT_EQ(entries.size(), 2u);
  const auto& a = entries.at({"t", "a"});
  EXPECT_EQ(a.queue, "q2");
  EXPECT_FALSE(a.active);
  EXPECT_EQ(a.pending, 0);
  EXPECT_EQ(a.running, 0);
  EXPECT_EQ(a.dead, 0);
  EXPECT_FALSE(a.oldest_pending_age_ms.has_value());
}

TEST(BacklogTest, RedisCountsTakeThreePerSubscription) {
  std::vector<SubscriptionRecord> subs = {subscription_from_row(sub_row("t", "a", "log", true)),
                                          subscription_from_row(sub_row("t", "b", "log", true)),
                                          subscription_from_row(sub_row("t", "c", "log", true))};
  // The reply is one count short: the last subscription's dead count reads 0.
  std::vector<int64_t> counts = {1, 2, 3, 4, 5, 6, 7, 8};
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
  auto subs = std::vector<SubscriptionRecord>{subscription_from_row(sub_row("t", "a", "", true))};
  auto entries = backlog_from_redis_counts(subs, {0, 0, 0}, {"-inf"}, kMax);
  EXPECT_EQ(entries[0].oldest_pending_age_ms, kMax);
}

TEST(DebounceReuseTest, FirstUnclaimedRowInLookupOrder) {
  JobListRow a = list_row();
  a.id = "a";
  JobListRow b = list_row();
  b.id = "b";
  JobListRow c = list_row();
  c.id = "c";
  std::vector<JobListRow> rows = {a, b, c};
  EXPECT_EQ(pick_debounce_reuse(rows, {}), &rows[0]);
  EXPECT_EQ(pick_debounce_reuse(rows, {"a"}), &rows[1]);
  EXPECT_EQ(pick_debounce_reuse(rows, {"a", "b", "x"}), &rows[2]);
  EXPECT_EQ(pick_debounce_reuse(rows, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(pick_debounce_reuse({}, {}), nullptr);
}

TEST(TopicPurgeTest, ExpiryNeedsAnIntegerNotLaterThanNow) {
  using Entry = std::pair<std::string, std::optional<std::string>>;
  std::vector<Entry> entries = {
      {"1-0", "1000"},   // equal to now: expired
      {"2-0", "999"},    // earlier: expired
      {"3-0", "1001"},   // later: kept
      {"4-0", "999.5"},  // not an integer: never expires by this rule
      {"5-0", "soon"},   {"6-0", std::nullopt}, {"7-0", ""},
      {"8-0", "-5"},     // negative instants are still instants
      {"9-0", "99999999999999999999"},  // out of range: not an integer
  };
  EXPECT_EQ(expired_topic_entry_ids(entries, 1000),
            (std::vector<std::string>{"1-0", "2-0", "8-0"}));
}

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
  EXPECT_EQ(acked_topic_entry_ids(ids, {}), ids);
}

TEST(LiveWorkersTest, HeartbeatAtOrAfterCutoff) {
  std::vector<std::pair<std::string, std::optional<int64_t>>> workers = {
      {"at", 1000}, {"after", 1001}, {"before", 999}, {"none", std::nullopt}};
  EXPECT_EQ(filter_live_workers(workers, 1000), (std::vector<std::string>{"at", "after"}));
}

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
      {0, 2, V{"a", "b"}}, {1, 10, V{"b", "c"}}, {3, 1, V{}},  {4, 1, V{}},
      {0, 0, V{}},         {2, 1, V{"c"}},       {-1, 1, V{"a"}}, {0, kMax, V{"a", "b", "c"}},
      {kMax, kMax, V{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(page_dead_letter_entries(entries, c.offset, c.limit)), c.expected)
        << c.offset << "/" << c.limit;
  }
}

TEST(RedisPagesTest, IdsStrictlyBeforeBound) {
  EXPECT_EQ(ids_before_bound({"b", "a", "ab", "abc", "c", "\xC3", "A"}, "ab"),
            (std::vector<std::string>{"a", "A"}));
  EXPECT_TRUE(ids_before_bound({"x"}, "").empty());
}

}  // namespace
}  // namespace tarvel
