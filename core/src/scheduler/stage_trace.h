// The stage trace: where a job's time goes between the poller's dequeue and
// its archived row, for measuring the worker (bench/py_worker.py --stages).
//
// Off by default. Off, each mark is one relaxed load of a flag and nothing
// else: no clock read, no allocation, no lock. On, each mark reads the
// monotonic clock and stores it under the job's id; once a job's completion
// is marked, its record becomes one duration per stage and is dropped.
// Marks of one batch (the dequeue, the result loop's take and the
// completion) are made once for the batch, at one instant, so that the jobs
// whose batch stage ended at one instant make one batch: the stage is also
// shown as its share per job and with its jobs per batch.
//
// A job with a point missing (not traced from its dequeue on, failed, or
// run elsewhere) is dropped at its completion mark; one that never reaches
// it stays among the open records until the trace is started again. Safe
// from any thread: one mutex guards the records, so a traced run is slower
// than an untraced one, mostly where threads hand jobs to each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel {

// The points of a job's way, in the order it passes them.
enum class StagePoint : uint8_t {
  DequeueStart,    // the poller's dequeue transaction begins (batch)
  Dequeued,        // it returned the claimed rows (batch)
  Offered,         // the poller placed the job in the dispatch queue
  Taken,           // a pool thread received it
  Locked,          // that thread holds the interpreter lock
  ContextSet,      // the task is found and the job's context set
  Decoded,         // the payload is decoded into args and kwargs
  Called,          // the task returned
  ContextCleared,  // the job's context is cleared
  Encoded,         // the return value is encoded
  AttemptEnded,    // the attempt's state is gone and its outcome built
  ResultSent,      // the result is in the result channel
  ResultTaken,     // the result loop received it (batch)
  Stored,          // the completion transaction committed (batch)
  Handled,         // the result loop is done with it (batch)
};
inline constexpr size_t kStagePoints = static_cast<size_t>(StagePoint::Handled) + 1;

// Per stage (from one point to the next): the stage's name, the median and
// mean of its duration in microseconds over the jobs that passed every
// point, and for a stage within a batch its duration per job (each batch
// counted once, at its longest duration: a job that joined a batch under
// way spent less of it) and the jobs per batch.
struct StageFigure {
  std::string name;
  double median_us = 0;
  double mean_us = 0;
  double per_job_us = 0;  // equals mean_us for a stage of one job
  double jobs_per_batch = 1;
  bool batch = false;
};

struct StageSummary {
  uint64_t jobs = 0;  // jobs that passed every point
  std::vector<StageFigure> stages;
  double total_median_us = 0;  // from the first point to the last
};

namespace stage_trace_detail {
extern std::atomic<bool> enabled;
void mark(std::string_view job_id, StagePoint point);
void mark_batch(std::span<const std::string_view> job_ids, StagePoint point, int64_t at);
int64_t now_ns();
}  // namespace stage_trace_detail

inline bool stage_trace_on() { return stage_trace_detail::enabled.load(std::memory_order_relaxed); }

// Starts tracing afresh (forgetting what an earlier trace gathered), or
// stops it.
void stage_trace_enable(bool on);

inline void stage_mark(std::string_view job_id, StagePoint point) {
  if (stage_trace_on()) stage_trace_detail::mark(job_id, point);
}

// The trace's clock while tracing is on, else 0: for a point passed before
// the ids it concerns are known (stage_mark_batch's `at`).
inline int64_t stage_trace_clock() { return stage_trace_on() ? stage_trace_detail::now_ns() : 0; }

// Marks every job of a batch at `at` (a stage_trace_clock() reading; 0: now);
// `id_of` gives a job's id.
template <class Range, class IdOf>
void stage_mark_batch(const Range& jobs, StagePoint point, IdOf id_of, int64_t at = 0) {
  if (!stage_trace_on()) return;
  std::vector<std::string_view> ids;
  ids.reserve(std::size(jobs));
  for (const auto& job : jobs) ids.push_back(id_of(job));
  stage_trace_detail::mark_batch(ids, point, at != 0 ? at : stage_trace_detail::now_ns());
}

// What the trace gathered so far.
StageSummary stage_trace_summary();

// The two ends of a worker run, for measuring its fixed costs: how long it
// takes from the call to the first job, and from the last result to the
// return. A start point keeps the first time it is passed while the trace is
// on, an end point the last; stage_trace_enable(true) forgets them. Times are
// the trace's clock (the monotonic clock, in nanoseconds).
enum class RunPoint : uint8_t {
  Called,           // run_worker began its set-up
  Registered,       // the worker record is written
  PoolReady,        // the pool is built
  Started,          // the pool's thread and the scheduler loop's are started
  LoopBegan,        // the scheduler loop runs on its thread
  FirstTick,        // a poller tick begins (first)
  FirstDequeued,    // a dequeue returned claimed rows (first)
  FirstTaken,       // a pool thread received a job (first)
  LastResultSent,   // a result is in the result channel (last)
  LastResultTaken,  // the result loop received results (last)
  LastStored,       // a completion transaction committed (last)
  StopSeen,         // the result loop saw the stop request
  Stopped,          // the threads are joined and the record is gone
  Returned,         // run_worker returns
};
inline constexpr size_t kRunPoints = static_cast<size_t>(RunPoint::Returned) + 1;

namespace stage_trace_detail {
void run_mark(RunPoint point);
}  // namespace stage_trace_detail

inline void stage_run_mark(RunPoint point) {
  if (stage_trace_on()) stage_trace_detail::run_mark(point);
}

// The name and time of each run point passed since the trace began, in
// point order.
std::vector<std::pair<std::string, int64_t>> stage_run_points();

}  // namespace tarvel
