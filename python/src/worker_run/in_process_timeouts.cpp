#include "worker_run/in_process_timeouts.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "common/log.h"
#include "worker_run/host_cancel.h"

namespace tarvel::py {

namespace {

constexpr const char* kTimeoutsTarget = "_tarvel::native_async::pool";
// The longest sleep of the watcher; a new watch wakes it at once.
constexpr std::chrono::seconds kLongestSleep{1};
// Timeouts past this are not watched: no deadline that far is reached.
constexpr int64_t kLongestWatchedMs = int64_t{10} * 365 * 24 * 3600 * 1000;

}  // namespace

InProcessTimeouts::InProcessTimeouts(Sender<JobResult> results)
    : results_(std::move(results)),
      set_(std::make_shared<Set>()),
      thread_("tarvel-timeouts", kTimeoutsTarget, [this](const StopFlag& stop) { run(stop); }) {}

InProcessTimeouts::~InProcessTimeouts() { thread_.stop_and_join(); }

std::shared_ptr<void> InProcessTimeouts::watch(const Job& job, const AttemptTag& attempt) {
  if (job.timeout_ms <= 0 || job.timeout_ms > kLongestWatchedMs) return nullptr;
  const TimePoint now = std::chrono::steady_clock::now();
  const TimePoint deadline = now + std::chrono::milliseconds(job.timeout_ms);
  uint64_t ticket = 0;
  bool sooner = false;
  {
    std::lock_guard<std::mutex> lock(set_->mutex);
    ticket = set_->next_ticket++;
    set_->watched.emplace(ticket, Watched{job.id, job.task_name, job.max_retries, job.timeout_ms, attempt, now,
                                          deadline});
    sooner = deadline < set_->next_look;
  }
  // The watcher is woken only when it would otherwise look too late: a run
  // of jobs with the same timeout wakes it no more than its own timer does.
  if (sooner) thread_.wake();
  // The handle ends the watch when it goes; a watch already expired is gone.
  return std::shared_ptr<void>(nullptr, [set = set_, ticket](void*) {
    std::lock_guard<std::mutex> lock(set->mutex);
    set->watched.erase(ticket);
  });
}

void InProcessTimeouts::run(const StopFlag& stop) {
  while (!stop.stop_requested()) {
    std::vector<Watched> due;
    const TimePoint now = std::chrono::steady_clock::now();
    TimePoint next = now + kLongestSleep;
    {
      std::lock_guard<std::mutex> lock(set_->mutex);
      for (auto it = set_->watched.begin(); it != set_->watched.end();) {
        if (it->second.deadline <= now) {
          due.push_back(std::move(it->second));
          it = set_->watched.erase(it);
        } else {
          next = std::min(next, it->second.deadline);
          ++it;
        }
      }
      set_->next_look = next;
    }
    for (const Watched& w : due) expire(w);
    if (!due.empty()) continue;  // the sends took time: look again before sleeping
    if (!stop.sleep_until(next)) return;
  }
}

void InProcessTimeouts::expire(const Watched& w) {
  log_warn(kTimeoutsTarget,
           "[tarvel] Task {}[{}] exceeded its {}ms timeout; the attempt is failed and its thread runs on "
           "until the "
           "body returns",
           w.task_name, w.job_id, w.timeout_ms);
  // The flag first: once the failure is handled the job may be dispatched
  // again, and its next attempt must not find this attempt's flag unset.
  request_host_cancel(w.job_id, w.attempt.retry_count);
  const auto run_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - w.started)
          .count();
  JobFailed failed{w.job_id,
                   w.task_name,
                   fmt::format("job timed out after {}ms", w.timeout_ms),
                   w.attempt.retry_count,
                   w.max_retries,
                   static_cast<int64_t>(run_ns),
                   true,
                   true,
                   w.attempt};
  results_.send(std::move(failed));
}

}  // namespace tarvel::py
