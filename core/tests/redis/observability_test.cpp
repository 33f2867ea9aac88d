// Task logs, task metrics and the replay history on the Redis test server, as
// stored: the keys one line writes, the orders of equal instants, the
// inclusive bounds of the reads, purges and counts, the paging of a
// filtered log query, and what the reads and purges make of documents that
// are gone or do not read. What every store does alike is in the
// store-wide suites (Registry, JobControl, Purge).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "redis_fixture.h"
#include "storage/redis_ops/job_history.h"
#include "storage/redis_ops/observability.h"

namespace tarvel {
namespace {

using testing::error_of;
using testing::RedisKeyEntry;
using testing::RedisStoreTest;
using Texts = std::vector<std::string>;

constexpr int64_t kT = 1'700'000'000'000;

class RedisObservabilityTest : public RedisStoreTest {
 protected:
  RedisReply call(std::initializer_list<std::string_view> args) {
    return open_redis_connection(store_).command(args);
  }
  void log(const std::string& job, const std::string& task, const std::string& level, int64_t at,
           const NamespaceScope& scope = std::nullopt, const std::string& message = "m") {
    redis_write_task_log(store_, job, task, level, message, std::nullopt, scope, at);
  }
  void metric(const std::string& task, const std::string& job, int64_t at) {
    redis_record_task_metric(store_, task, job, 1, 2, true, std::nullopt, at);
  }
  Texts keys() {
    Texts out;
    for (const RedisKeyEntry& e : testing::redis_snapshot(store_)) out.push_back(e.key + " " + e.type);
    return out;
  }
  static Texts messages(const std::vector<TaskLogRow>& rows) {
    Texts out;
    for (const TaskLogRow& r : rows) out.push_back(r.message);
    return out;
  }
  static Texts ids(const std::vector<TaskLogRow>& rows) {
    Texts out;
    for (const TaskLogRow& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(RedisObservabilityTest, ALogLineIsItsDocumentAndTwoScoredIndexEntries) {
  redis_write_task_log(store_, "j1", "send", "info", "hello", std::string(R"({"k":1})"), "ns", kT);
  const std::vector<TaskLogRow> lines = redis_get_task_logs(store_, "j1", std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& id = lines[0].id;
  EXPECT_EQ(keys(), (Texts{"log:" + id + " string", "logs:all zset", "logs:by_job:j1 zset"}));
  EXPECT_EQ(call({"GET", store_.keys().log(id)}).string(),
            R"({"id":")" + id +
                R"(","job_id":"j1","task_name":"send","level":"info","message":"hello","extra":"{\"k\":1}",)"
                R"("logged_at":1700000000000,"namespace":"ns"})");
  for (const std::string& index : {store_.keys().logs_all(), store_.keys().logs_by_job("j1")}) {
    EXPECT_EQ(call({"ZSCORE", index, id}).text(), "1700000000000");
  }
}

// Lines and metrics of one instant come in ascending id order in the reads
// ordered by time, and a job's lines, the query and the metrics all take
// what was stamped exactly at `since`.
TEST_F(RedisObservabilityTest, EqualInstantsKeepAscendingIdOrderAndBoundsAreInclusive) {
  for (int i = 0; i < 5; ++i) log("j", "t", "info", kT, std::nullopt, std::to_string(i));
  const std::vector<TaskLogRow> lines = redis_get_task_logs(store_, "j", std::nullopt);
  EXPECT_EQ(messages(lines), (Texts{"0", "1", "2", "3", "4"}));  // ids are made in ascending order
  // The query is newest first, so equal instants come in descending id order.
  EXPECT_EQ(messages(redis_query_task_logs(store_, std::nullopt, std::nullopt, kT, 10, std::nullopt)),
            (Texts{"4", "3", "2", "1", "0"}));
  EXPECT_TRUE(redis_query_task_logs(store_, std::nullopt, std::nullopt, kT + 1, 10, std::nullopt).empty());

  for (const char* job : {"m0", "m1", "m2"}) metric("t", job, kT);
  metric("t", "late", kT + 1);
  Texts jobs;
  for (const TaskMetricRow& m : redis_get_metrics(store_, std::nullopt, kT, std::nullopt)) jobs.push_back(m.job_id);
  EXPECT_EQ(jobs, (Texts{"late", "m0", "m1", "m2"}));
}

// The first 500 lines of the window, the newest, all fail the filter: the
// query reads the next page, and stops once it has `limit` lines.
TEST_F(RedisObservabilityTest, AFilteredQueryReadsPastAPageThatNothingPasses) {
  for (int i = 0; i < 3; ++i) log("j", "wanted", "info", kT + i, std::nullopt, "w" + std::to_string(i));
  for (int i = 0; i < 500; ++i) log("j", "noise", "info", kT + 10 + i);
  EXPECT_EQ(messages(redis_query_task_logs(store_, std::string("wanted"), std::nullopt, kT, 100, std::nullopt)),
            (Texts{"w2", "w1", "w0"}));
  EXPECT_EQ(messages(redis_query_task_logs(store_, std::string("wanted"), std::nullopt, kT, 2, std::nullopt)),
            (Texts{"w2", "w1"}));
  // A namespace is a filter too: lines stored without one never pass.
  EXPECT_TRUE(redis_query_task_logs(store_, std::nullopt, std::nullopt, kT, 100, "ns").empty());
}

TEST_F(RedisObservabilityTest, AQueryForNoLinesAsksNoServer) {
  RedisStore nowhere = store_;
  nowhere.settings = parse_redis_url("redis://127.0.0.1:" + std::to_string(testing::free_port()));
  EXPECT_TRUE(redis_query_task_logs(nowhere, std::string("t"), std::nullopt, 0, 0, "ns").empty());
  EXPECT_TRUE(redis_query_task_logs(nowhere, std::nullopt, std::nullopt, 0, 0, std::nullopt).empty());
  EXPECT_EQ(error_of([&] { redis_query_task_logs(nowhere, std::nullopt, std::nullopt, 0, 1, std::nullopt); }).kind(),
            QueueErrorKind::StepUnavailable);
}

// Purges and counts take what is stamped at the cutoff too; a purge leaves
// no key of what it took, per-task and per-job indexes included, and a count
// equals what the purge then takes.
TEST_F(RedisObservabilityTest, PurgesTakeEverythingAtOrBeforeTheCutoffWithTheirIndexEntries) {
  log("old", "t", "info", kT - 1);
  log("edge", "t", "info", kT);
  metric("old-task", "j", kT - 1);
  metric("edge-task", "j", kT);
  log("young", "t", "info", kT + 1);
  metric("young-task", "j", kT + 1);
  EXPECT_EQ(redis_count_task_logs_before(store_, kT), 2u);
  EXPECT_EQ(redis_count_metrics_before(store_, kT), 2u);
  EXPECT_EQ(redis_purge_task_logs(store_, kT), 2u);
  EXPECT_EQ(redis_purge_metrics(store_, kT), 2u);
  EXPECT_EQ(redis_count_task_logs_before(store_, kT), 0u);
  const std::string young_log = redis_get_task_logs(store_, "young", std::nullopt).at(0).id;
  const std::string young_metric = redis_get_metrics(store_, std::nullopt, 0, std::nullopt).at(0).id;
  EXPECT_EQ(keys(), (Texts{"log:" + young_log + " string", "logs:all zset", "logs:by_job:young zset",
                           "metric:" + young_metric + " string", "metrics:all zset",
                           "metrics:by_task:young-task zset"}))
      << testing::redis_snapshot_text(store_);
}

// Exactly one batch's worth: the sweep runs a second batch, finds it empty,
// and reports the 500; one more record makes a second batch of one.
TEST_F(RedisObservabilityTest, APurgeOfExactlyABatchReturnsItAndAOneMoreTakesASecondBatch) {
  for (const int n : {500, 501}) {
    SCOPED_TRACE(n);
    for (int i = 0; i < n; ++i) {
      log("j" + std::to_string(i % 7), "t", "info", kT + i);
      metric("t" + std::to_string(i % 7), "j", kT + i);
    }
    EXPECT_EQ(redis_purge_task_logs(store_, kT + n), static_cast<uint64_t>(n));
    EXPECT_EQ(redis_purge_metrics(store_, kT + n), static_cast<uint64_t>(n));
    EXPECT_TRUE(keys().empty()) << testing::redis_snapshot_text(store_);
  }
}

// A document that does not read fails every read that meets it, also one
// whose filter would have dropped it; a purge removes it and counts it, and
// only its per-owner index entry stays (the purge cannot tell whose it was).
// An index entry without a document is skipped by the reads and removed by
// the purge.
TEST_F(RedisObservabilityTest, UnreadableAndGoneDocuments) {
  log("j", "t", "info", kT, std::nullopt, "good");
  call({"ZADD", store_.keys().logs_all(), std::to_string(kT + 1), "gone"});
  call({"ZADD", store_.keys().logs_by_job("j"), std::to_string(kT + 1), "gone"});
  EXPECT_EQ(messages(redis_get_task_logs(store_, "j", std::nullopt)), Texts{"good"});
  EXPECT_EQ(messages(redis_query_task_logs(store_, std::nullopt, std::nullopt, kT, 10, std::nullopt)),
            Texts{"good"});

  call({"SET", store_.keys().log("bad"), "{not json"});
  call({"ZADD", store_.keys().logs_all(), std::to_string(kT + 2), "bad"});
  call({"ZADD", store_.keys().logs_by_job("j"), std::to_string(kT + 2), "bad"});
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { redis_get_task_logs(store_, "j", std::nullopt); },
           [&] { redis_query_task_logs(store_, std::nullopt, std::nullopt, kT, 10, std::nullopt); },
           [&] { redis_query_task_logs(store_, std::string("other-task"), std::nullopt, kT, 10, std::nullopt); },
       }) {
    EXPECT_EQ(error_of(read).kind(), QueueErrorKind::Json);
  }
  EXPECT_EQ(redis_purge_task_logs(store_, kT + 2), 3u);
  EXPECT_EQ(keys(), (Texts{"logs:by_job:j zset"}));
  Texts stranded;
  const RedisReply members = call({"ZRANGE", store_.keys().logs_by_job("j"), "0", "-1"});
  for (const RedisReply& m : members.array()) {
    stranded.push_back(m.string());
  }
  EXPECT_EQ(stranded, (Texts{"gone", "bad"}));

  call({"SET", store_.keys().metric("bad"), "[]"});
  call({"ZADD", store_.keys().metrics_all(), std::to_string(kT), "bad"});
  EXPECT_EQ(error_of([&] { redis_get_metrics(store_, std::nullopt, 0, std::nullopt); }).kind(), QueueErrorKind::Json);
  EXPECT_EQ(redis_purge_metrics(store_, kT), 1u);
  EXPECT_TRUE(redis_get_metrics(store_, std::nullopt, 0, std::nullopt).empty());
}

TEST_F(RedisObservabilityTest, ReplayHistorySkipsAGoneRecordAndReadsNothingForANeverReplayedJob) {
  redis_record_replay_history(store_, "orig", "copy-1", Bytes{1}, std::nullopt, std::nullopt, std::nullopt, kT);
  redis_record_replay_history(store_, "orig", "copy-2", std::nullopt, std::nullopt, std::string("e"), std::nullopt,
                              kT + 1);
  const std::vector<ReplayHistoryEntry> both = redis_get_replay_history(store_, "orig");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(keys(), (Texts{"replay:" + both[1].id + " string", "replay:" + both[0].id + " string",
                           "replay:by_original:orig list"}));
  call({"DEL", store_.keys().replay(both[0].id)});
  const std::vector<ReplayHistoryEntry> left = redis_get_replay_history(store_, "orig");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].replay_job_id, "copy-1");
  EXPECT_TRUE(redis_get_replay_history(store_, "never").empty());
}

}  // namespace
}  // namespace tarvel
