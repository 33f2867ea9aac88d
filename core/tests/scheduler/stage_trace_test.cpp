// The stage trace: off, marks leave nothing; on, a job marked at every point
// becomes one row of durations, a job with a point missing is dropped, and a
// batch stage is also shown as its share per job.
#include "scheduler/stage_trace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

// Marks every point of the trace for `id` in point order, except `skip`; with no `skip` the
// optional equals no point, so all are marked.
void mark_all_points(const std::string& id, std::optional<StagePoint> skip = std::nullopt) {
  for (size_t p = 0; p < kStagePoints; ++p) {
    const auto point = static_cast<StagePoint>(p);
    if (point != skip) stage_mark(id, point);
  }
}

class StageTraceTest : public ::testing::Test {
 protected:
  // Tracing is switched off after each test, so the next test starts from an off trace.
  void TearDown() override { stage_trace_enable(false); }
};

TEST_F(StageTraceTest, OffMarksNothingAndOnCountsOnlyJobsThatPassedEveryPoint) {
  // Turning the trace on and then off shows that disabling stops marks, not only that no trace was
  // started.
  stage_trace_enable(true);
  stage_trace_enable(false);
  mark_all_points("off");
  EXPECT_EQ(stage_trace_summary().jobs, 0u);

  stage_trace_enable(true);
  mark_all_points("whole");
  // Missing one point is enough to drop the whole job from the summary.
  mark_all_points("no-call", StagePoint::Called);  // a failed attempt has no return
  stage_mark("never-dequeued", StagePoint::Taken);
  stage_mark("never-dequeued", StagePoint::Handled);
  const StageSummary s = stage_trace_summary();
  EXPECT_EQ(s.jobs, 1u);
  // A stage is the gap between two consecutive points, so there is one stage fewer than there are
  // points.
  ASSERT_EQ(s.stages.size(), kStagePoints - 1);
  EXPECT_EQ(s.stages.front().name, "dequeue transaction");
  EXPECT_EQ(s.stages.back().name, "outcome events");
  for (const StageFigure& f : s.stages) EXPECT_GE(f.mean_us, 0.0) << f.name;

  // Enabling again, even while already on, clears every recorded job.
  stage_trace_enable(true);  // a new trace forgets the last one
  EXPECT_EQ(stage_trace_summary().jobs, 0u);
}

TEST_F(StageTraceTest, ABatchStageIsSharedByTheJobsOfItsBatch) {
  stage_trace_enable(true);
  const std::vector<std::string> ids = {"a", "b", "c", "d"};
  const auto id_of = [](const std::string& id) -> std::string_view { return id; };
  const int64_t start = stage_trace_clock();
  ASSERT_NE(start, 0);
  // Explicit times are in nanoseconds: 4'000'000 before `start` is 4 ms, which the summary shows
  // as 4000 µs.
  stage_mark_batch(ids, StagePoint::DequeueStart, id_of, start - 4'000'000);  // 4 ms before
  stage_mark_batch(ids, StagePoint::Dequeued, id_of, start);
  for (const std::string& id : ids) {
    // The middle points, from Offered through ResultSent, are marked one job at a time, so those
    // stages are not batch stages.
    for (size_t p = static_cast<size_t>(StagePoint::Offered); p <= static_cast<size_t>(StagePoint::ResultSent); ++p) {
      stage_mark(id, static_cast<StagePoint>(p));
    }
  }
  // With no time given, these batch marks take the current clock reading.
  for (StagePoint p : {StagePoint::ResultTaken, StagePoint::Stored, StagePoint::Handled}) {
    stage_mark_batch(ids, p, id_of);
  }
  const StageSummary s = stage_trace_summary();
  ASSERT_EQ(s.jobs, 4u);
  const StageFigure& dequeue = s.stages.front();
  EXPECT_TRUE(dequeue.batch);
  EXPECT_NEAR(dequeue.median_us, 4000.0, 1.0);
  // One 4000 µs dequeue shared by the 4 jobs of its batch gives 1000 µs per job.
  EXPECT_NEAR(dequeue.per_job_us, 1000.0, 1.0);
  EXPECT_DOUBLE_EQ(dequeue.jobs_per_batch, 4.0);
  EXPECT_FALSE(s.stages[static_cast<size_t>(StagePoint::Taken)].batch);
  // The total covers every stage, so it is at least the 4000 µs dequeue.
  EXPECT_GE(s.total_median_us, 4000.0);
}

// A completion that takes more results while it is under way stores them
// with its own: the batch is counted once, at its longest duration, and its
// jobs are every one it stored.
TEST_F(StageTraceTest, JobsThatJoinedABatchUnderWayShareItsOneDuration) {
  stage_trace_enable(true);
  const std::vector<std::string> given = {"a", "b"};
  const std::vector<std::string> joined = {"c", "d"};
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  const auto id_of = [](const std::string& id) -> std::string_view { return id; };
  for (const std::string& id : all) {
    for (size_t p = 0; p <= static_cast<size_t>(StagePoint::ResultSent); ++p) {
      stage_mark(id, static_cast<StagePoint>(p));
    }
  }
  const int64_t stored = stage_trace_clock();
  // Per job, ResultTaken to Stored is 4000 µs for a and b and 1000 µs for c and d.
  stage_mark_batch(given, StagePoint::ResultTaken, id_of, stored - 4'000'000);
  stage_mark_batch(joined, StagePoint::ResultTaken, id_of, stored - 1'000'000);
  stage_mark_batch(all, StagePoint::Stored, id_of, stored);
  stage_mark_batch(all, StagePoint::Handled, id_of);
  const StageSummary s = stage_trace_summary();
  ASSERT_EQ(s.jobs, 4u);
  const StageFigure& completion = s.stages[static_cast<size_t>(StagePoint::ResultTaken)];
  EXPECT_EQ(completion.name, "completion transaction");
  // The mean of 4000, 4000, 1000 and 1000 is 2500. The batch counts once at its longest duration,
  // 4000 µs, over 4 jobs, which gives 1000 µs per job.
  EXPECT_NEAR(completion.mean_us, 2500.0, 1.0);
  EXPECT_NEAR(completion.per_job_us, 1000.0, 1.0);
  EXPECT_DOUBLE_EQ(completion.jobs_per_batch, 4.0);
}

TEST_F(StageTraceTest, RunPointsKeepTheFirstStartAndTheLastEnd) {
  // This mark is made while the trace is off, so "called" stays absent.
  stage_run_mark(RunPoint::Called);  // off: nothing
  stage_trace_enable(true);
  EXPECT_TRUE(stage_run_points().empty());
  // Returns 0 for a point that was never recorded, so a recorded time must be nonzero.
  const auto at = [](std::string_view name) {
    for (const auto& [n, t] : stage_run_points()) {
      if (n == name) return t;
    }
    return int64_t{0};
  };
  stage_run_mark(RunPoint::FirstTaken);
  stage_run_mark(RunPoint::LastStored);
  const int64_t first_taken = at("first taken");
  const int64_t first_stored = at("last stored");
  ASSERT_NE(first_taken, 0);
  // Spins until the clock moves past the first "last stored" reading, so the second mark is
  // strictly later and the greater-than check can hold.
  while (stage_trace_clock() == first_stored) {
  }
  stage_run_mark(RunPoint::FirstTaken);
  stage_run_mark(RunPoint::LastStored);
  // FirstTaken keeps its earliest time, and LastStored takes its latest.
  EXPECT_EQ(at("first taken"), first_taken);
  EXPECT_GT(at("last stored"), first_stored);
  EXPECT_EQ(at("called"), 0);
  EXPECT_EQ(stage_run_points().size(), 2u);
  EXPECT_EQ(stage_run_points().front().first, "first taken");  // in point order

  stage_trace_enable(true);
  EXPECT_TRUE(stage_run_points().empty());
}

TEST_F(StageTraceTest, ThreadsMarkingAtOnceLoseNoJob) {
  stage_trace_enable(true);
  constexpr int kThreads = 4;
  constexpr int kJobs = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread uses its own ids, so 4 × 50 = 200 complete jobs are expected; a mark lost
      // under contention would drop a job.
      for (int j = 0; j < kJobs; ++j) mark_all_points(std::to_string(t) + "-" + std::to_string(j));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stage_trace_summary().jobs, static_cast<uint64_t>(kThreads * kJobs));
}

}  // namespace
}  // namespace tarvel
