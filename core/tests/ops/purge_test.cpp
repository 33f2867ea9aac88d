// The purges and the retention counts on every store: which records each
// purge takes (comparisons strict except where Redis reads its bound
// inclusively, the own time-to-live without overflow), the history an
// archived job takes along, and counts that equal what the steps then
// delete.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ops/purge_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::DependencyEdge;
using ::tarvel::testing::JobPlace;
using ::tarvel::testing::Record;
using Ids = std::vector<std::string>;
using Times = std::vector<int64_t>;

constexpr int64_t kMax = INT64_MAX;

class Purge : public ::tarvel::testing::PurgeTest {
 public:
  Ids dead_ids() const {
    Ids out;
    for (const DeadJobEntry& e : storage_dead_letters(storage(), 1000, 0, std::nullopt)) out.push_back(e.id);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The instants of the error rows, log lines and metrics of `job_id`.
  Times error_times(const std::string& job_id) const {
    Times out;
    for (const JobError& e : storage_get_job_errors(storage(), job_id, std::nullopt))
      out.push_back(e.failed_at);
    return out;
  }
  Times log_times(const std::string& job_id) const {
    Times out;
    for (const auto& l : storage_get_task_logs(storage(), job_id, std::nullopt)) out.push_back(l.logged_at);
    return out;
  }
  Times metric_times(const std::string& job_id) const {
    Times out;
    for (const auto& m : storage_get_metrics(storage(), std::nullopt, 0, std::nullopt)) {
      if (m.job_id == job_id) out.push_back(m.recorded_at);
    }
    return out;
  }
};

// Each purge against records on both sides of its instant. The ids left say
// which records a purge must never take: "keep*" stays, "go*" goes. A
// window sweep runs with now 0, when no record's own time-to-live has run
// out yet, so that it is seen alone.
struct PurgeRun {
  const char* what;
  std::function<uint64_t(const Storage&)> purge;
  Ids left;
};

// Dead letters: the window and the explicit purge at cutoff 500, the own TTL
// at now 1000. Redis keeps the reading of its sorted set where the bound
// meets an entry: the explicit purge takes one failed at the cutoff, and the
// own TTL one whose time-to-live ends at now.
TEST_P(Purge, DeadLettersGoByTheirInstantOrTheirOwnTimeToLive) {
  const bool redis = kind() == ::tarvel::testing::StoreKind::Redis;
  const PurgeRun runs[] = {
      {"dead letters failed before 500",
       [](const Storage& s) { return storage_purge_dead(s, 500); },
       redis ? Ids{"keep-late"} : Ids{"keep-at-cutoff", "keep-late"}},
      {"the dead-letter window at 500",
       [](const Storage& s) { return storage_purge_dead_with_ttl(s, 500, 0); },
       {"keep-at-cutoff", "keep-late", "ttl-at-now", "ttl-expired", "ttl-huge", "ttl-old-long"}},
      {"the dead letters' own time-to-live at 1000",
       [](const Storage& s) { return storage_purge_dead_with_ttl(s, std::nullopt, 1000); },
       redis ? Ids{"go-old", "keep-at-cutoff", "keep-late", "ttl-huge", "ttl-old-long"}
             : Ids{"go-old", "keep-at-cutoff", "keep-late", "ttl-at-now", "ttl-huge", "ttl-old-long"}},
  };
  for (const PurgeRun& r : runs) {
    SCOPED_TRACE(r.what);
    probe().clear_history();
    dead("go-old", 499);
    dead("keep-at-cutoff", 500);
    dead("keep-late", 501);
    dead("ttl-old-long", 10, 1'000'000);  // only the explicit purge takes it
    dead("ttl-expired", 400, 599);        // 999 < 1000
    dead("ttl-at-now", 400, 600);         // 1000
    dead("ttl-huge", 0, kMax);            // neither fails nor goes
    const size_t before = dead_ids().size();
    EXPECT_EQ(r.purge(storage()), before - r.left.size());
    EXPECT_EQ(dead_ids(), r.left);
  }
}

TEST_P(Purge, ArchivedJobsGoStrictlyBeforeTheirInstant) {
  const PurgeRun runs[] = {
      {"complete jobs completed before 500",
       [](const Storage& s) { return storage_purge_completed(s, 500); },
       {"cancelled-old", "dead-old", "keep-at-cutoff", "no-completed-at", "no-completed-at-no-ttl"}},
      {"the archive window at 500",
       [](const Storage& s) { return storage_purge_completed_with_ttl(s, 500, 0); },
       {"keep-at-cutoff", "no-completed-at", "no-completed-at-no-ttl", "ttl-at-now", "ttl-expired",
        "ttl-huge", "ttl-old-long"}},
      {"the archived jobs' own time-to-live at 1000",
       [](const Storage& s) { return storage_purge_completed_with_ttl(s, std::nullopt, 1000); },
       {"cancelled-old", "dead-old", "go-old", "keep-at-cutoff", "no-completed-at", "no-completed-at-no-ttl",
        "ttl-at-now", "ttl-huge", "ttl-old-long"}},
  };
  for (const PurgeRun& r : runs) {
    SCOPED_TRACE(r.what);
    probe().clear_history();
    archived("go-old", JobStatus::Complete, 499);
    archived("keep-at-cutoff", JobStatus::Complete, 500);
    archived("dead-old", JobStatus::Dead, 10);
    archived("cancelled-old", JobStatus::Cancelled, 10);
    archived("no-completed-at", JobStatus::Complete, std::nullopt, 0);  // matches no rule
    archived("no-completed-at-no-ttl", JobStatus::Complete, std::nullopt);
    archived("ttl-old-long", JobStatus::Complete, 10, 1'000'000);
    archived("ttl-expired", JobStatus::Complete, 400, 599);
    archived("ttl-at-now", JobStatus::Complete, 400, 600);
    archived("ttl-huge", JobStatus::Complete, 0, kMax);
    const Ids all = {"cancelled-old",   "dead-old",   "go-old",      "keep-at-cutoff", "no-completed-at",
                     "no-completed-at-no-ttl", "ttl-at-now", "ttl-expired", "ttl-huge",       "ttl-old-long"};
    const auto archived_now = [&] {
      Ids out;
      for (const std::string& id : all) {
        if (probe().has_job(JobPlace::Archived, id)) out.push_back(id);
      }
      return out;
    };
    ASSERT_EQ(archived_now(), all);
    EXPECT_EQ(r.purge(storage()), all.size() - r.left.size());
    EXPECT_EQ(archived_now(), r.left);
  }
}

// The history records by their window alone. The Redis store's metric and
// task-log purges take a record stamped exactly at the cutoff too (their
// sorted sets' inclusive score range); every other comparison is strict.
TEST_P(Purge, HistoryRecordsGoByTheirWindow) {
  for (const int64_t at : {499, 500, 501}) history("j", at);
  history("other", 10);
  const bool inclusive = kind() == ::tarvel::testing::StoreKind::Redis;
  EXPECT_EQ(storage_purge_job_errors(storage(), 500), 2u);
  EXPECT_EQ(storage_purge_metrics(storage(), 500), inclusive ? 3u : 2u);
  EXPECT_EQ(storage_purge_task_logs(storage(), 500), inclusive ? 3u : 2u);
  EXPECT_EQ(error_times("j"), (Times{500, 501}));
  EXPECT_EQ(log_times("j"), inclusive ? Times{501} : (Times{500, 501}));
  EXPECT_EQ(metric_times("j"), inclusive ? Times{501} : (Times{501, 500}));  // newest first
  EXPECT_TRUE(log_times("other").empty());
  // Nothing more to take.
  EXPECT_EQ(storage_purge_metrics(storage(), 500), 0u);
  EXPECT_EQ(storage_purge_task_logs(storage(), 500), 0u);
}

// The explicit purge of complete archived jobs takes their errors, logs,
// metrics, replays and every edge naming them (500 of them: more than one
// chunk of ids on a SQL store); the window sweep takes the edges and
// replays but leaves the history to its own windows.
TEST_P(Purge, ArchivedJobsTakeTheirEdgesAndOnlyTheExplicitPurgeTheirHistory) {
  struct Kind {
    const char* what;
    std::function<uint64_t(const Storage&)> purge;
    int64_t history_left;
  };
  const Kind kinds[] = {
      {"complete jobs completed before 500", [](const Storage& s) { return storage_purge_completed(s, 500); },
       1},
      {"the archive window at 500",
       [](const Storage& s) { return storage_purge_completed_with_ttl(s, 500, 0); }, 501},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    probe().clear_history();
    for (int i = 0; i < 500; ++i) {
      const std::string id = "a" + std::to_string(i);
      archived(id, JobStatus::Complete, 10);
      probe().put_dependency(id, "kept");
      probe().put_dependency("kept", id);
      storage_record_replay_history(storage(), id, "r", std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, 1);
      history(id, 10);
    }
    history("kept", 10);
    probe().put_dependency("kept", "x");

    EXPECT_EQ(k.purge(storage()), 500u);
    EXPECT_EQ(probe().count_jobs(JobPlace::Archived), 0);
    if (kind() == ::tarvel::testing::StoreKind::Redis) {
      // Redis deletes a purged job's own dependency sets and its error list
      // (the explicit purge only); the sets of the jobs it was linked with,
      // its logs, metrics and replays wait for their own retention.
      EXPECT_EQ(probe().dependency_edges().size(), 501u);  // kept -> x and kept -> each purged job
      EXPECT_EQ(probe().count(Record::Replay), 500);
      EXPECT_EQ(probe().count(Record::JobError), k.history_left);
      for (const Record r : {Record::TaskLog, Record::TaskMetric}) EXPECT_EQ(probe().count(r), 501);
      continue;
    }
    EXPECT_EQ(probe().dependency_edges(), std::vector<DependencyEdge>{(DependencyEdge{"kept", "x"})});
    EXPECT_EQ(probe().count(Record::Replay), 0);
    for (const Record r : {Record::JobError, Record::TaskLog, Record::TaskMetric}) {
      EXPECT_EQ(probe().count(r), k.history_left) << static_cast<int>(r);
    }
  }
}

// The preview counts exactly what the retention steps then delete, with
// every window on and with every window off (the own time-to-live records
// still count).
TEST_P(Purge, RetentionCountsEqualWhatTheStepsDelete) {
  const int64_t now = 100'000;
  const auto fill = [&] {
    probe().clear_history();
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      dead("dw" + n, 40'000 + i);
      dead("dt" + n, 10, 50'000 + i);  // expires at 50010 + i
      archived("aw" + n, JobStatus::Dead, 40'000 + i);
      archived("at" + n, JobStatus::Complete, 10, 50'000 + i);
      history("j", 40'000 + i);
    }
    dead("dkeep", 60'000);
    archived("akeep", JobStatus::Complete, 60'000);
    history("j", 60'000);
  };
  const RetentionCutoffs on{50'000, 50'001, 40'001, 40'002, 50'000};
  const RetentionCutoffs off{};
  for (const RetentionCutoffs& cutoffs : {on, off}) {
    fill();
    const RetentionCounts counts = storage_retention_counts(storage(), cutoffs, now);
    RetentionCounts deleted;
    deleted.archived_jobs = storage_purge_completed_with_ttl(storage(), cutoffs.archived_jobs, now);
    deleted.dead_letter = storage_purge_dead_with_ttl(storage(), cutoffs.dead_letter, now);
    if (cutoffs.task_logs) deleted.task_logs = storage_purge_task_logs(storage(), *cutoffs.task_logs);
    if (cutoffs.task_metrics) deleted.task_metrics = storage_purge_metrics(storage(), *cutoffs.task_metrics);
    if (cutoffs.job_errors) deleted.job_errors = storage_purge_job_errors(storage(), *cutoffs.job_errors);
    EXPECT_EQ(counts, deleted);
    if (cutoffs == on) {
      // Redis takes the log and the metric stamped at their cutoffs too.
      const bool inclusive = kind() == ::tarvel::testing::StoreKind::Redis;
      EXPECT_EQ(counts, (RetentionCounts{6, 6, inclusive ? 2u : 1u, inclusive ? 3u : 2u, 3}));
    } else {
      EXPECT_EQ(counts, (RetentionCounts{3, 3, 0, 0, 0}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Purge, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
