#include "worker/worker_run.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "scheduler/result_handler.h"
#include "storage/storage_ops.h"
#include "worker/result_wait.h"

namespace tarvel {

namespace {

// The end of a drain of `limit_secs` whole seconds begun at `start`; the
// clock's last point when that lies beyond its range.
Clock::TimePoint drain_end(Clock::TimePoint start, uint64_t limit_secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::TimePoint::max() - start).count();
  if (limit_secs >= static_cast<uint64_t>(room)) return Clock::TimePoint::max();
  return start + std::chrono::seconds(static_cast<int64_t>(limit_secs));
}

}  // namespace

std::shared_ptr<WorkerRun> WorkerRun::create(WorkerRunOptions options) {
  return std::shared_ptr<WorkerRun>(new WorkerRun(std::move(options)));
}

WorkerRun::WorkerRun(WorkerRunOptions options)
    : scheduler_(std::move(options.scheduler)),
      control_(std::move(options.control)),
      drain_limit_secs_(options.drain_limit_secs),
      push_dispatch_(options.push_dispatch),
      steps_(std::move(options.steps)) {
  auto [dispatch_tx, dispatch_rx] = make_channel<Job>(options.channel_capacity);
  auto [results_tx, results_rx] = make_channel<JobResult>(options.channel_capacity);
  dispatch_tx_ = std::move(dispatch_tx);
  dispatch_rx_ = std::move(dispatch_rx);
  results_tx_ = std::move(results_tx);
  results_ = std::move(results_rx);
}

WorkerRun::~WorkerRun() {
  // The stop of a run that was not run to its end (a run that was has done
  // all of this already): the loop's stop is the shutdown notify.
  scheduler_->pause_cut_off().cut_at(scheduler_->clock().monotonic_now());
  results_.reset();
  loop_thread_.stop_and_join();
  pool_thread_.stop_and_join();
}

void WorkerRun::start(std::shared_ptr<DispatchPool> pool, WorkerRunHost host) {
  pool_ = std::move(pool);
  host_ = std::move(host);
  if (push_dispatch_) {
    log_debug(
        "tarvel_core::scheduler",
        "push dispatch requested but this build lacks the 'push-dispatch' feature; falling back to polling");
  }

  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    ++live_threads_;
  }
  try {
    pool_thread_ = OwnedThread(
        "tarvel-pool", kWorkerLogTarget,
        [this, pool = pool_, dispatch = std::move(dispatch_rx_),
         results = std::move(results_tx_)](const StopFlag&) mutable {
          try {
            pool->run(std::move(dispatch), std::move(results));
          } catch (const std::exception& e) {
            log_error(kWorkerLogTarget, "tarvel: the dispatch pool stopped by an error: {}", e.what());
          } catch (...) {
            log_error(kWorkerLogTarget, "tarvel: the dispatch pool stopped by an unknown error");
          }
          pool.reset();
          thread_ended();
        });
  } catch (const std::system_error& e) {
    // Nothing runs: the dispatch sender goes, so nothing is offered either.
    {
      std::lock_guard<std::mutex> lock(life_mutex_);
      --live_threads_;
    }
    dispatch_tx_ = Sender<Job>();
    log_error(kWorkerLogTarget, "tarvel: failed to start the worker's pool thread: {}", e.what());
    return;
  }

  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    ++live_threads_;
  }
  try {
    loop_thread_ = OwnedThread(
        "tarvel-worker", kWorkerLogTarget,
        [this, dispatch = std::move(dispatch_tx_)](const StopFlag&) mutable {
          try {
            scheduler_loop(*scheduler_, dispatch, steps_);
          } catch (const std::exception& e) {
            log_error(kWorkerLogTarget, "tarvel: the scheduler loop stopped by an error: {}", e.what());
          } catch (...) {
            log_error(kWorkerLogTarget, "tarvel: the scheduler loop stopped by an unknown error");
          }
          put_back(dispatch.take_back());
          thread_ended();
        },
        [scheduler = scheduler_] { scheduler->shutdown().notify(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(life_mutex_);
      --live_threads_;
    }
    dispatch_tx_ = Sender<Job>();  // closes the queue: the pool's thread ends
    throw;
  }
}

WorkerRunEnd WorkerRun::run() {
  for (bool looping = true; looping;) {
    ResultWait w = wait_for_results(*control_, *results_);
    if (interrupted()) return WorkerRunEnd::Interrupted;
    switch (w.kind) {
      case ResultWaitKind::Results:
        handle(std::move(w.batch));
        break;
      case ResultWaitKind::TimedOut:
        looping = !threads_done();
        break;
      case ResultWaitKind::Disconnected:
        looping = false;
        break;
      case ResultWaitKind::Shutdown:
        if (!drain()) return WorkerRunEnd::Interrupted;
        looping = false;
        break;
    }
  }
  stop();
  return WorkerRunEnd::Stopped;
}

bool WorkerRun::drain() {
  give_shutdown();
  const Clock& clock = scheduler_->clock();
  const Clock::TimePoint start = clock.monotonic_now();
  scheduler_->pause_cut_off().cut_at(drain_end(start, drain_limit_secs_));
  while (!drain_expired(start, clock.monotonic_now(), drain_limit_secs_)) {
    ResultWait d = drain_wait_for_results(*results_);
    if (interrupted()) return false;
    if (d.kind == ResultWaitKind::Results) {
      handle(std::move(d.batch));
    } else if (d.kind == ResultWaitKind::Disconnected ||
               (d.kind == ResultWaitKind::TimedOut && threads_done())) {
      break;
    }
  }
  return true;
}

void WorkerRun::stop() {
  // The channel closes before the joins, so a reporter blocked on a full
  // channel cannot keep a thread from ending.
  give_shutdown();
  scheduler_->pause_cut_off().cut_at(scheduler_->clock().monotonic_now());
  results_.reset();
  loop_thread_.stop_and_join();
  pool_thread_.stop_and_join();
}

void WorkerRun::handle(std::vector<JobResult> batch) {
  std::vector<ResultEntry> entries = handle_result_batch(*scheduler_, std::move(batch));
  std::vector<ResultOutcome> outcomes;
  outcomes.reserve(entries.size());
  for (ResultEntry& entry : entries) {
    if (const auto* error = std::get_if<QueueError>(&entry)) {
      log_error(kWorkerLogTarget, "[tarvel] result handling error: {}", error->what());
    } else {
      outcomes.push_back(std::move(std::get<ResultOutcome>(entry)));
    }
  }
  if (!outcomes.empty() && host_.on_outcomes) host_.on_outcomes(outcomes);
}

bool WorkerRun::interrupted() {
  if (!host_.interrupted || !host_.interrupted()) return false;
  abandon();
  return true;
}

void WorkerRun::give_shutdown() {
  if (shutdown_given_) return;
  shutdown_given_ = true;
  scheduler_->shutdown().notify();
}

bool WorkerRun::threads_done() const {
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (live_threads_ > 0) return false;
  }
  return scheduler_->in_flight_empty();
}

void WorkerRun::abandon() {
  give_shutdown();
  scheduler_->pause_cut_off().cut_at(scheduler_->clock().monotonic_now());
  results_.reset();  // later results are dropped
  std::lock_guard<std::mutex> lock(life_mutex_);
  if (live_threads_ > 0) keep_alive_ = shared_from_this();
}

void WorkerRun::thread_ended() noexcept {
  std::shared_ptr<WorkerRun> last;
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (--live_threads_ == 0) last = std::move(keep_alive_);
  }
  // When `last` is the only handle left, the run goes here, on this thread:
  // its destructor joins the other thread and lets this one end on its own.
}

void WorkerRun::put_back(std::deque<Job> jobs) noexcept {
  const Storage& store = scheduler_->store();
  for (const Job& job : jobs) {
    try {
      scheduler_->untrack_in_flight(job.id);
      storage_clear_execution_claim(store, job.id, scheduler_->scope());
      storage_reschedule_job(store, job.id, scheduler_->clock().now_millis(), scheduler_->scope());
    } catch (const std::exception& e) {
      log_warn(kWorkerLogTarget, "could not put job {} back to Pending as the worker stopped: {}", job.id,
               e.what());
    } catch (...) {
      log_warn(kWorkerLogTarget, "could not put job {} back to Pending as the worker stopped", job.id);
    }
  }
}

}  // namespace tarvel
