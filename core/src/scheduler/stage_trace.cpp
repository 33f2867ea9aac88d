/*
 * Collects optional timing traces for jobs passing through a run's stages, and for one-off run
 * milestones. Per-job marks land in a Record keyed by job id, under one process-wide mutex. A
 * record opens at a dequeue point and closes at Handled, and it is copied into the finished list
 * only if every point was marked. Run points are lone atomics: most keep their first time, and
 * three keep their latest. stage_trace_summary turns finished records into per-stage means and
 * medians in microseconds, with a per-batch view for batch stages. Enabling resets everything
 * collected.
 */
#include "scheduler/stage_trace.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvel {

namespace {

// There is one name per gap between consecutive stage points, hence kStagePoints - 1 entries;
// kStageNames[s] names the gap from point s to point s + 1.
constexpr std::array<const char*, kStagePoints - 1> kStageNames = {
    "dequeue transaction", "dispatch offer",  "dispatch queue + wake-up", "interpreter lock",
    "find task + context", "payload decode",  "call",                     "context clear",
    "result encode",       "attempt end",     "result send",              "result channel + wake-up",
    "completion transaction", "outcome events",
};
// Indexed by a RunPoint's value; stage_run_points pairs each set slot with its name here.
constexpr std::array<const char*, kRunPoints> kRunPointNames = {
    "called",         "registered",        "pool ready",  "started", "loop began",
    "first tick",  "first dequeued",    "first taken", "last result sent",
    "last result taken", "last stored",    "stop seen",   "stopped", "returned",
};
// The points that keep their last time rather than their first.
constexpr bool keeps_last(RunPoint p) {
  return p == RunPoint::LastResultSent || p == RunPoint::LastResultTaken || p == RunPoint::LastStored;
}

// Written and read without the trace's mutex: each is one clock reading.
std::array<std::atomic<int64_t>, kRunPoints> g_run_points{};

// The stages that one batch passes at once.
constexpr bool is_batch_stage(size_t stage) {
  // Stage s covers points s to s + 1, so a true result means the gap that starts at DequeueStart,
  // ResultTaken or Stored is one a batch passes together.
  return stage == static_cast<size_t>(StagePoint::DequeueStart) ||
         stage == static_cast<size_t>(StagePoint::ResultTaken) || stage == static_cast<size_t>(StagePoint::Stored);
}

struct Record {
  std::array<int64_t, kStagePoints> at{};  // 0: not passed
};

struct Trace {
  std::mutex mutex;
  std::unordered_map<std::string, Record> open;        // guarded by mutex
  std::vector<std::array<int64_t, kStagePoints>> done;  // nanoseconds per point; guarded by mutex
};

Trace& trace() {
  static Trace* t = new Trace();  // never destroyed: marks may come late from any thread
  return *t;
}

// Lock held.
void set_point(Trace& t, std::string_view job_id, StagePoint point, int64_t at) {
  const size_t p = static_cast<size_t>(point);
  // Either dequeue point opens the record through operator[]. Every other point is dropped for an
  // id with no open record.
  if (point == StagePoint::DequeueStart || point == StagePoint::Dequeued) {
    t.open[std::string(job_id)].at[p] = at;
    return;
  }
  auto it = t.open.find(std::string(job_id));
  if (it == t.open.end()) return;
  Record& r = it->second;
  r.at[p] = at;
  // Handled closes the record in any case, but it reaches done only when every slot is nonzero, so
  // a job that skipped any point leaves no figures.
  if (point != StagePoint::Handled) return;
  if (std::all_of(r.at.begin(), r.at.end(), [](int64_t v) { return v != 0; })) t.done.push_back(r.at);
  t.open.erase(it);
}

}  // namespace

namespace stage_trace_detail {

std::atomic<bool> enabled{false};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time is read before locking, so waiting on the mutex is not counted in the stage.
void mark(std::string_view job_id, StagePoint point) {
  const int64_t at = now_ns();
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mutex);
  set_point(t, job_id, point, at);
}

// All ids get the caller's one instant; the summary groups batch stages by exactly that shared end
// instant.
void mark_batch(std::span<const std::string_view> job_ids, StagePoint point, int64_t at) {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (std::string_view id : job_ids) set_point(t, id, point, at);
}

// Points that keep their first time use a compare-exchange from 0, so only the first mark sticks.
// Example: "first tick" marked at 100 then 200 stays 100, while "last stored" marked the same way
// ends at 200.
void run_mark(RunPoint point) {
  const int64_t at = now_ns();
  std::atomic<int64_t>& slot = g_run_points[static_cast<size_t>(point)];
  if (keeps_last(point)) {
    slot.store(at, std::memory_order_relaxed);
  } else {
    int64_t unset = 0;
    slot.compare_exchange_strong(unset, at, std::memory_order_relaxed);
  }
}

}  // namespace stage_trace_detail

// Unset slots (0) are skipped, so only the points reached appear, in RunPoint order.
std::vector<std::pair<std::string, int64_t>> stage_run_points() {
  std::vector<std::pair<std::string, int64_t>> out;
  for (size_t p = 0; p < kRunPoints; ++p) {
    const int64_t at = g_run_points[p].load(std::memory_order_relaxed);
    if (at != 0) out.emplace_back(kRunPointNames[p], at);
  }
  return out;
}

// Turning tracing on clears the open and finished records and the run points; turning it off keeps
// them so a summary can still be read.
void stage_trace_enable(bool on) {
  Trace& t = trace();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (on) {
    t.open.clear();
    t.done.clear();
    for (std::atomic<int64_t>& slot : g_run_points) slot.store(0, std::memory_order_relaxed);
  }
  stage_trace_detail::enabled.store(on, std::memory_order_relaxed);
}

StageSummary stage_trace_summary() {
  Trace& t = trace();
  std::vector<std::array<int64_t, kStagePoints>> done;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    // The finished records are copied under the lock and the figures computed outside it, so
    // marking is not blocked meanwhile.
    done = t.done;
  }
  StageSummary out;
  out.jobs = done.size();
  if (done.empty()) return out;
  // Takes the upper median and reorders v in place; for 4 values it returns the third smallest.
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> values(done.size());
  for (size_t s = 0; s + 1 < kStagePoints; ++s) {
    double sum = 0;
    // A batch stage's batches, by the instant that ended it (the one mark
    // of the batch): the longest duration among its jobs, which is the
    // batch's own when some jobs joined it after it began.
    std::unordered_map<int64_t, double> longest;
    const bool batch = is_batch_stage(s);
    for (size_t j = 0; j < done.size(); ++j) {
      // A negative gap clamps to 0, and dividing nanoseconds by 1000 gives microseconds. Example:
      // points at 5,000 and 12,000 ns give 7 us.
      values[j] = static_cast<double>(std::max<int64_t>(0, done[j][s + 1] - done[j][s])) / 1000.0;
      sum += values[j];
      if (batch) {
        double& l = longest[done[j][s + 1]];
        l = std::max(l, values[j]);
      }
    }
    StageFigure f;
    f.name = kStageNames[s];
    f.batch = batch;
    f.mean_us = sum / static_cast<double>(done.size());
    f.per_job_us = f.mean_us;
    // Example: 4 jobs in two batches ending at T1 (longest 10 us) and T2 (longest 6 us) give
    // per_job_us (10 + 6) / 4 = 4 and jobs_per_batch 2.
    if (batch) {
      double shared = 0;
      for (const auto& [end, us] : longest) shared += us;
      f.per_job_us = shared / static_cast<double>(done.size());
      f.jobs_per_batch = static_cast<double>(done.size()) / static_cast<double>(longest.size());
    }
    f.median_us = median(values);
    out.stages.push_back(std::move(f));
  }
  for (size_t j = 0; j < done.size(); ++j) {
    // The total runs from the first point to the last, without clamping.
    values[j] = static_cast<double>(done[j][kStagePoints - 1] - done[j][0]) / 1000.0;
  }
  out.total_median_us = median(values);
  return out;
}

}  // namespace tarvel
