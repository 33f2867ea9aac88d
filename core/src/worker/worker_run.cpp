#include "worker/worker_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

#include "common/checked.h"
#include "common/log.h"
#include "scheduler/result_handler.h"
#include "scheduler/stage_trace.h"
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

// The attempt a job in flight was dispatched as.
AttemptClaim attempt_of(const InFlightEntry& entry) {
  return AttemptClaim{entry.owner_id, clamp_to<uint32_t>(entry.attempt), entry.claim_epoch};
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
      steps_(std::move(options.steps)),
      worker_id_(std::move(options.worker_id)),
      deliver_cancel_(std::move(options.deliver_cancel)),
      result_wait_(options.result_wait) {
  auto [dispatch_tx, dispatch_rx] = make_channel<Job>(options.channel_capacity);
  auto [results_tx, results_rx] = make_channel<JobResult>(options.channel_capacity);
  dispatch_tx_ = std::move(dispatch_tx);
  dispatch_rx_ = std::move(dispatch_rx);
  results_tx_ = std::move(results_tx);
  results_ = std::move(results_rx);
  wake_results_ = results_->waker();
}

WorkerRun::~WorkerRun() {
  // The stop of a run that was not run to its end (a run that was has done
  // all of this already): the loop's stop is the shutdown notify.
  scheduler_->pause_cut_off().cut_at(scheduler_->clock().monotonic_now());
  results_.reset();
  watch_thread_.stop_and_join();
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
            put_back(pool->run(std::move(dispatch), std::move(results)));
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
    loop_running_ = true;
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
          {
            std::lock_guard<std::mutex> lock(life_mutex_);
            loop_running_ = false;
          }
          loop_ended_.notify_all();
          thread_ended();
        },
        [scheduler = scheduler_] { scheduler->shutdown().notify(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard<std::mutex> lock(life_mutex_);
      --live_threads_;
      loop_running_ = false;
    }
    dispatch_tx_ = Sender<Job>();  // closes the queue: the pool's thread ends
    throw;
  }
  start_cancel_watch();
}

void WorkerRun::start_cancel_watch() {
  if (!deliver_cancel_) return;
  try {
    watch_thread_ = OwnedThread("tarvel-cancel-watch", kWorkerLogTarget,
                                [watch = std::make_shared<CancelWatch>(*scheduler_, deliver_cancel_)](
                                    const StopFlag& stop) { watch->run(stop); });
  } catch (const std::system_error& e) {
    // The jobs run on; a cancel request then reaches only a prefork pool of
    // the process that asked.
    log_error(kWorkerLogTarget, "tarvel: failed to start the worker's cancel watch: {}", e.what());
  }
}

WorkerRunEnd WorkerRun::run() {
  // A stop request ends the loop's wait at once.
  struct StopWake {
    RunControl& control;
    const WorkerRun* run;
    ~StopWake() { control.remove_stop_wake(run); }
  } stop_wake{*control_, this};
  control_->add_stop_wake(this, wake_results_);
  for (bool looping = true; looping;) {
    ResultWait w = wait_for_results(*control_, *results_, result_wait_);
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
  return stop() ? WorkerRunEnd::Stopped : WorkerRunEnd::Interrupted;
}

bool WorkerRun::drain() {
  stage_run_mark(RunPoint::StopSeen);
  give_shutdown();
  const Clock& clock = scheduler_->clock();
  const Clock::TimePoint start = clock.monotonic_now();
  scheduler_->pause_cut_off().cut_at(drain_end(start, drain_limit_secs_));
  log_info(kWorkerLogTarget,
           "[tarvel] stop requested: taking no new job, waiting up to {}s for the {} job(s) in flight",
           drain_limit_secs_, scheduler_->in_flight_entries().size());
  bool ended = false;
  while (!ended && !drain_expired(start, clock.monotonic_now(), drain_limit_secs_)) {
    ResultWait d = drain_wait_for_results(*results_, result_wait_);
    if (interrupted()) return false;
    if (d.kind == ResultWaitKind::Results) {
      handle(std::move(d.batch));
    } else if (d.kind == ResultWaitKind::Disconnected ||
               (d.kind == ResultWaitKind::TimedOut && threads_done())) {
      ended = true;
    }
  }
  const size_t running = ended ? 0 : scheduler_->in_flight_entries().size();
  if (running == 0) {
    log_info(kWorkerLogTarget, "[tarvel] drain done in {:.1f}s",
             std::chrono::duration<double>(clock.monotonic_now() - start).count());
  } else {
    log_warn(kWorkerLogTarget, "[tarvel] drain limit of {}s reached with {} job(s) still running", drain_limit_secs_,
             running);
  }
  return true;
}

bool WorkerRun::stop() {
  give_shutdown();
  scheduler_->pause_cut_off().cut_at(scheduler_->clock().monotonic_now());
  // Receiving goes on until the threads end, so a reporter blocked on a full
  // channel cannot keep its thread from ending.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(life_mutex_);
      if (live_threads_ == 0) break;
    }
    ResultWait w = drain_wait_for_results(*results_, result_wait_);
    if (interrupted()) return false;
    if (w.kind == ResultWaitKind::Results) {
      handle(std::move(w.batch));
    } else if (w.kind == ResultWaitKind::Disconnected) {
      break;
    }
  }
  std::vector<JobResult> waiting;
  if (results_->try_recv_all(waiting) == RecvStatus::Received) handle(std::move(waiting));
  results_.reset();
  loop_thread_.stop_and_join();
  pool_thread_.stop_and_join();
  watch_thread_.stop_and_join();
  put_back_unfinished();
  delete_worker_record();
  stage_run_mark(RunPoint::Stopped);
  return true;
}

void WorkerRun::handle(std::vector<JobResult> batch) {
  stage_run_mark(RunPoint::LastResultTaken);
  const auto id_of = [](const JobResult& r) -> std::string_view { return result_job_id(r); };
  stage_mark_batch(batch, StagePoint::ResultTaken, id_of);
  // The ids stay readable for the last mark: the batch moves on.
  std::vector<std::string> traced;
  if (stage_trace_on()) {
    for (const JobResult& r : batch) traced.emplace_back(id_of(r));
  }
  // A batch completion may take the results that came while it waited on
  // the store, so that they share its commit.
  const PullResults pull = [&]() {
    std::vector<JobResult> more;
    if (!results_ || results_->try_recv_all(more) != RecvStatus::Received) return more;
    stage_mark_batch(more, StagePoint::ResultTaken, id_of);
    if (stage_trace_on()) {
      for (const JobResult& r : more) traced.emplace_back(id_of(r));
    }
    return more;
  };
  std::vector<ResultEntry> entries = handle_result_batch(*scheduler_, std::move(batch), pull);
  std::vector<ResultOutcome> outcomes;
  outcomes.reserve(entries.size());
  for (ResultEntry& entry : entries) {
    if (const auto* error = std::get_if<QueueError>(&entry)) {
      log_error(kWorkerLogTarget, "[tarvel] result handling error: {}", error->what());
    } else {
      outcomes.push_back(std::move(std::get<ResultOutcome>(entry)));
    }
  }
  // A completion may have made due the jobs that wait on it (its
  // dependents), which the poller, having found none while it ran, would
  // see only on its next timer (up to 200 ms idle). When the batch leaves
  // nothing in flight the worker has gone idle: one pass now finds them. At
  // most one pass per idle turn, so a worker between sparse jobs polls no
  // more than twice per job.
  const bool completed = std::any_of(outcomes.begin(), outcomes.end(), [](const ResultOutcome& o) {
    return std::holds_alternative<Completed>(o);
  });
  const bool idle = completed && scheduler_->in_flight_count() == 0;
  if (idle) scheduler_->wake_up().notify();
  if (!outcomes.empty() && host_.on_outcomes) host_.on_outcomes(outcomes);
  if (idle && host_.on_idle) host_.on_idle();
  stage_mark_batch(traced, StagePoint::Handled, [](const std::string& id) -> std::string_view { return id; });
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
  watch_thread_.request_stop();
  scheduler_->pause_cut_off().cut_at(scheduler_->clock().monotonic_now());
  results_.reset();  // later results are dropped
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (live_threads_ > 0) keep_alive_ = shared_from_this();
  }
  leave_at_interrupt();
}

void WorkerRun::leave_at_interrupt() {
  auto left = std::make_shared<std::promise<void>>();
  std::future<void> done = left->get_future();
  // The thread holds the run: it may outlive the caller's handle.
  const bool started = start_unowned_thread(
      "tarvel-leave", kWorkerLogTarget, [self = shared_from_this(), left] {
        // The record first: once it is gone, other workers' orphan recovery
        // takes over whatever is left undone here.
        self->delete_worker_record();
        {
          std::unique_lock<std::mutex> lock(self->life_mutex_);
          self->loop_ended_.wait(lock, [&] { return !self->loop_running_; });
        }
        self->put_back_unfinished();
        left->set_value();
      });
  if (!started) {
    log_warn(kWorkerLogTarget, "tarvel: could not start the thread that gives back an interrupted worker's jobs");
    return;
  }
  if (done.wait_for(kInterruptLeaveBound) != std::future_status::ready) {
    log_warn(kWorkerLogTarget,
             "tarvel: the interrupted worker's record and claims were not all given back within {}ms; other "
             "workers recover the rest",
             kInterruptLeaveBound.count());
  }
}

void WorkerRun::thread_ended() noexcept {
  std::shared_ptr<WorkerRun> last;
  {
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (--live_threads_ == 0) last = std::move(keep_alive_);
  }
  // The result loop looks at once whether the run is over, instead of at the
  // end of its wait.
  wake_results_();
  // When `last` is the only handle left, the run goes here, on this thread:
  // its destructor joins the other thread and lets this one end on its own.
}

void WorkerRun::put_back(const std::deque<Job>& jobs) noexcept {
  if (jobs.empty()) return;
  try {
    std::vector<AttemptPutBack> attempts;
    attempts.reserve(jobs.size());
    for (const Job& job : jobs) {
      // Tracked at dispatch; a job not in flight is put back under the
      // claim this scheduler would have taken for it.
      std::optional<InFlightEntry> entry = scheduler_->find_in_flight(job.id);
      attempts.push_back(AttemptPutBack{
          job.id,
          entry ? attempt_of(*entry) : AttemptClaim{scheduler_->owner_id(), clamp_to<uint32_t>(job.retry_count), std::nullopt},
          std::nullopt});
      scheduler_->untrack_in_flight(job.id);
    }
    storage_put_back_attempts(scheduler_->store(), std::move(attempts), scheduler_->scope(),
                              scheduler_->clock().now_millis());
  } catch (const std::exception& e) {
    log_warn(kWorkerLogTarget, "could not put {} job(s) back to Pending as the worker stopped: {}", jobs.size(),
             e.what());
  } catch (...) {
    log_warn(kWorkerLogTarget, "could not put {} job(s) back to Pending as the worker stopped", jobs.size());
  }
}

void WorkerRun::put_back_unfinished() noexcept {
  try {
    std::vector<std::pair<std::string, InFlightEntry>> unfinished = scheduler_->in_flight_entries();
    if (unfinished.empty()) return;
    std::vector<AttemptPutBack> attempts;
    attempts.reserve(unfinished.size());
    for (const auto& [job_id, entry] : unfinished) {
      attempts.push_back(
          AttemptPutBack{job_id, attempt_of(entry), fmt::format("worker stopped before job {} finished", job_id)});
    }
    const std::vector<std::string> back = storage_put_back_attempts(
        scheduler_->store(), std::move(attempts), scheduler_->scope(), scheduler_->clock().now_millis());
    for (const auto& [job_id, entry] : unfinished) scheduler_->release_in_flight(job_id);
    if (!back.empty()) {
      log_warn(kWorkerLogTarget, "put {} job(s) the worker stopped before they finished back to Pending",
               back.size());
    }
  } catch (const std::exception& e) {
    log_warn(kWorkerLogTarget, "could not put the jobs the worker stopped back to Pending: {}", e.what());
  } catch (...) {
    log_warn(kWorkerLogTarget, "could not put the jobs the worker stopped back to Pending");
  }
}

void WorkerRun::delete_worker_record() noexcept {
  if (worker_id_.empty()) return;
  try {
    scheduler_->retire_presence();
    storage_deregister_worker(scheduler_->store(), worker_id_);
  } catch (const std::exception& e) {
    log_warn(kWorkerLogTarget, "could not delete the record of worker {}: {}", worker_id_, e.what());
  } catch (...) {
    log_warn(kWorkerLogTarget, "could not delete the record of worker {}", worker_id_);
  }
}

}  // namespace tarvel
