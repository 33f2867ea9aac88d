// The retention pass on every store at pinned instants: the election
// that lets one scheduler purge, the six steps in order with a stand-in for
// the topic-message purge, failures that cost one step only, the summary,
// the once-per-scheduler notice and the published document.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "model/history_tables.h"
#include "scheduler/retention.h"
#include "storage/storage_ops.h"
#include "support/captured_log.h"
#include "support/dead_letter_sample.h"
#include "support/sql_only.h"
#include "support/store_fixture.h"

namespace tarvel {
namespace {

using ::tarvel::testing::CapturedLog;
using ::tarvel::testing::JobPlace;
using ::tarvel::testing::Record;
using ::tarvel::testing::SqlOnly;
using ::tarvel::testing::StoreTest;
using Lines = std::vector<std::string>;

constexpr int64_t kDay = 86400000;
constexpr int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
constexpr int64_t kOld = kNow - 40 * kDay;   // past every default window

class RetentionPass : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_log_sink(log_);
  }
  void TearDown() override {
    set_log_sink(nullptr);
    StoreTest::TearDown();
  }

  // The records a history table holds.
  int64_t rows(HistoryTable table) const {
    switch (table) {
      case HistoryTable::ArchivedJobs:
        return probe().count_jobs(JobPlace::Archived);
      case HistoryTable::DeadLetter:
        return probe().count(Record::DeadLetter);
      case HistoryTable::TaskLogs:
        return probe().count(Record::TaskLog);
      case HistoryTable::TaskMetrics:
        return probe().count(Record::TaskMetric);
      case HistoryTable::JobErrors:
        return probe().count(Record::JobError);
    }
    return -1;
  }

  // One row per history table stamped `at`; an archived job and a dead
  // letter of their own, either by the window (no TTL) or with a TTL.
  void seed(const std::string& id, int64_t at, std::optional<int64_t> ttl = std::nullopt) const {
    Job j;
    j.id = id;
    j.queue = "q";
    j.task_name = "t";
    j.payload = Bytes{1};
    j.status = JobStatus::Complete;
    j.completed_at = at;
    j.result_ttl_ms = ttl;
    DeadJobEntry e = ::tarvel::testing::sample_dead_letter(id, at);
    e.result_ttl_ms = ttl;
    probe().put_archived_job(j);
    probe().put_dead_letter(e);
    probe().put_job_error(JobError{id, "j", 1, "e", at});
    storage_write_task_log(storage(), "j", "t", "INFO", "m", std::nullopt, std::nullopt, at);
    storage_record_task_metric(storage(), "t", "j", 1, 0, true, std::nullopt, at);
  }

  // The pass of scheduler `owner`, with a topic step that counts its calls
  // and answers `topic_rows`.
  void pass(const RetentionSettings& settings, const std::string& owner = "sched-a", int64_t now = kNow,
            std::atomic<bool>* notice = nullptr) {
    run_retention_pass(storage(), settings, owner, now, notice ? *notice : notice_,
                       [this](const Storage&, int64_t at, int64_t limit) -> uint64_t {
                         topic_calls_.push_back({at, limit});
                         if (topic_fails_) throw QueueError::storage("topics unreachable");
                         return topic_rows_;
                       });
  }

  Lines maintenance_lines() const {
    Lines out;
    for (const std::string& l : log_->leveled_lines()) {
      if (l.find("tarvel_core::scheduler::maintenance ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::atomic<bool> notice_{false};
  std::vector<std::pair<int64_t, int64_t>> topic_calls_;
  uint64_t topic_rows_ = 0;
  bool topic_fails_ = false;
};

constexpr const char* kTarget = "tarvel_core::scheduler::maintenance";

std::string warn(const std::string& text) {
  return std::string("2 ") + kTarget + " " + text;
}

// Defaults: everything old goes, the topic step runs last with now and its
// limit, one summary; the notice was logged first, and only once for the
// scheduler's life.
TEST_P(RetentionPass, DefaultWindowsPurgeEveryTableAndNoticeOnce) {
  seed("old", kOld);
  seed("new", kNow - 1000);
  topic_rows_ = 4;
  pass(RetentionSettings{});
  for (HistoryTable t : kHistoryTables) EXPECT_EQ(rows(t), 1) << history_table_name(t);
  EXPECT_EQ(topic_calls_, (std::vector<std::pair<int64_t, int64_t>>{{kNow, 10000}}));
  const Lines lines = maintenance_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(warn("retention is ON by default for namespace 'default'"), 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], std::string("3 ") + kTarget +
                          " auto-cleanup: purged 1 completed, 1 dead, 1 errors, 1 metrics, 1 logs, "
                          "4 topic messages");

  // The second pass finds nothing: no summary, and no second notice.
  topic_rows_ = 0;
  pass(RetentionSettings{}, "sched-a", kNow + 1000);
  EXPECT_EQ(maintenance_lines().size(), 2u);
  // A new scheduler's flag shows it again, at its first won pass.
  std::atomic<bool> fresh{false};
  pass(RetentionSettings{}, "sched-a", kNow + 2000, &fresh);
  EXPECT_EQ(maintenance_lines().size(), 3u);
}

// retention={}: the windows are off, yet rows past their own TTL go and the
// topic step runs; the document says so, under the default key.
TEST_P(RetentionPass, EmptyConfigurationStillPurgesOwnTtlRows) {
  seed("window", kOld);
  seed("own-ttl", kNow - 2000, 1000);
  pass(RetentionSettings{RetentionConfig{}, std::nullopt, std::nullopt});
  EXPECT_EQ(rows(HistoryTable::ArchivedJobs), 1);
  EXPECT_EQ(rows(HistoryTable::DeadLetter), 1);
  for (HistoryTable t : {HistoryTable::JobErrors, HistoryTable::TaskLogs, HistoryTable::TaskMetrics}) {
    EXPECT_EQ(rows(t), 2) << history_table_name(t);
  }
  EXPECT_EQ(topic_calls_.size(), 1u);
  EXPECT_EQ(maintenance_lines(),
            Lines{std::string("3 ") + kTarget +
                  " auto-cleanup: purged 1 completed, 1 dead, 0 errors, 0 metrics, 0 logs, "
                  "0 topic messages"});
  EXPECT_EQ(storage_get_setting(storage(), "retention:effective:default"),
            R"({"enabled":false,"defaulted":false,"namespace":"default","reported_at":1700000000000,)"
            R"("windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
  EXPECT_EQ(load_effective_retention(storage(), std::nullopt),
            storage_get_setting(storage(), "retention:effective:default"));
  EXPECT_EQ(load_effective_retention(storage(), "other"), std::nullopt);
}

// A second scheduler does nothing (and logs nothing) while the first renews
// the lock; it takes over once the lock has lapsed.
TEST_P(RetentionPass, OnlyTheLockHolderPurges) {
  // The Redis server drops a lock key by its own clock: there the passes
  // run at an instant ahead of it.
  const int64_t at = kind() == ::tarvel::testing::StoreKind::Redis ? ::tarvel::testing::lock_test_instant() : kNow;
  RetentionSettings a;
  a.namespace_ = "a";
  a.result_ttl_ms = kDay;
  RetentionSettings b;
  b.namespace_ = "b";
  b.result_ttl_ms = kDay;
  pass(a, "sched-a", at);
  seed("old", kOld);
  pass(b, "sched-b", at + 1000);
  EXPECT_EQ(rows(HistoryTable::ArchivedJobs), 1);
  EXPECT_EQ(topic_calls_.size(), 1u);
  EXPECT_FALSE(storage_get_setting(storage(), "retention:effective:b"));
  EXPECT_TRUE(log_->lines().empty());
  pass(a, "sched-a", at + 200000);  // renews before the lapse
  EXPECT_EQ(rows(HistoryTable::ArchivedJobs), 0);
  pass(b, "sched-b", at + 450000);  // still inside the renewed lease
  EXPECT_EQ(topic_calls_.size(), 2u);
  pass(b, "sched-b", at + 500001);  // lapsed
  EXPECT_EQ(topic_calls_.size(), 3u);
  EXPECT_TRUE(storage_get_setting(storage(), "retention:effective:b"));
}

INSTANTIATE_TEST_SUITE_P(Stores, RetentionPass, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

// ---- faults only a SQL store can be given -----------------------------------------------

class RetentionPassSql : public SqlOnly<RetentionPass> {};

// Every step failing: each logs its name in step order and the next one
// still runs; nothing deleted, so no summary.
TEST_P(RetentionPassSql, StepsRunInOrderAndAFailureCostsOneStep) {
  for (const char* t : {"archived_jobs", "dead_letter", "job_errors", "task_metrics", "task_logs"}) {
    exec(std::string("DROP TABLE ") + t);
  }
  topic_fails_ = true;
  pass(RetentionSettings{RetentionConfig{}, std::nullopt, std::nullopt});  // no notice
  RetentionSettings all_on;
  all_on.retention = RetentionConfig{1, 1, 1, 1, 1};
  pass(all_on, "sched-a", kNow + 1);
  const Lines lines = maintenance_lines();
  const char* steps[] = {
      "purge_completed_with_ttl", "purge_dead_with_ttl", "purge_topic_messages", "purge_completed_with_ttl",
      "purge_dead_with_ttl",      "purge_job_errors",    "purge_metrics",        "purge_task_logs",
      "purge_topic_messages"};
  ASSERT_EQ(lines.size(), std::size(steps)) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(warn(std::string(steps[i]) + " failed: "), 0), 0u) << lines[i];
  }
  EXPECT_NE(lines.back().find("topics unreachable"), std::string::npos);
}

// One failing step: the later steps still delete and the summary counts it 0.
TEST_P(RetentionPassSql, LaterStepsRunAfterAFailedOne) {
  seed("old", kOld);
  exec("DROP TABLE job_errors");
  pass(RetentionSettings{RetentionConfig{kDay, kDay, kDay, kDay, kDay}, std::nullopt, std::nullopt});
  const Lines lines = maintenance_lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind(warn("purge_job_errors failed: storage error: "), 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], std::string("3 ") + kTarget +
                          " auto-cleanup: purged 1 completed, 1 dead, 0 errors, 1 metrics, 1 logs, "
                          "0 topic messages");
}

INSTANTIATE_TEST_SUITE_P(Stores, RetentionPassSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
