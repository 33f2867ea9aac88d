// PreforkPool: the dispatch pool that runs each job in a child process, a
// fixed set of `child_count` interpreters started as
//   <interpreter> -m tarvel.prefork <app path>
// and spoken to over their standard streams with the frames of
// frame_codec.h (child.h: spawning and the handshake).
//
// run() starts the children, one reader thread per child (reader.h), the
// cancel router and the watchdog (watchdog.h), then places jobs until the
// dispatch queue closes or a stop is requested:
//   - before each job it restarts children that died (a child whose
//     previous restart failed is tried again at most once a second, unless
//     no child is live at all);
//   - a job goes to the lowest-numbered live child whose slot is empty; a
//     child runs one job at a time, and a busy child is never written to;
//   - when every live child is busy the job is held, looking for a freed
//     slot every 100 ms (at once when one frees) and restarting dead
//     children at most once a second; a stop request or the closing of the
//     dispatch queue ends the wait;
//   - when no child is live after the restarts, the job is reported as a
//     retryable failure at once.
// Whoever empties a child's slot reports its job, so every job taken from
// the queue gets exactly one result: its terminal frame, the watchdog's
// time-out, the reader's report of a child that died or sent an unreadable
// frame, a restart that finds the job of the dead predecessor, or a failed
// write. At the end run() sends each child a shutdown frame and waits for
// the children within the stop budget. A child still running then is
// killed, its job first taken from its slot so that nobody reports it: the
// worker run puts that job back as stopped. Last, run() closes the
// children's input and joins its threads.
//
// Thread-safety: run() is called once; every other member may be called
// from any thread. Constant after create(): the options and the
// interpreter. The relay cells, the cancel route and the lease table are
// each behind their own mutex; `stopping_` and `no_child_started_` are
// atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/clock.h"
#include "worker/dispatch_pool.h"
#include "worker/executor_link.h"
#include "worker/prefork/run_state.h"

namespace tarvel {

struct PreforkOptions {
  uint64_t child_count = 1;
  std::string app_path;                    // the child's last argument
  std::optional<std::string> claim_owner;  // TARVEL_CLAIM_OWNER in the child's environment; absent: removed
  bool relays_steps = false;
  // Where the children's progress and task-log lines are stored while no
  // side-channel link is installed (a worker run's pool); absent: dropped.
  std::optional<PreforkJobStore> job_store;
  // The interpreter when TARVEL_PYTHON is unset or not valid UTF-8;
  // "python" when this is absent or empty. A set TARVEL_PYTHON wins.
  std::optional<std::string> default_interpreter;
  std::chrono::milliseconds handshake_timeout{30000};
  std::chrono::milliseconds stop_budget{30000};
  // What the pool's ages and deadlines are read on (run times, time-outs,
  // restart pauses, the stop budget); must outlive every run of the pool.
  // The handshake's deadline is the stream's own, on the steady clock.
  const Clock* clock = &system_clock();
};

class PreforkPool final : public DispatchPool {
 public:
  static std::shared_ptr<PreforkPool> create(PreforkOptions options);

  // Returns no job: one it cannot place is reported (see above).
  std::deque<Job> run(Receiver<Job> dispatch, Sender<JobResult> results) override;
  void request_stop() noexcept override { stopping_.store(true, std::memory_order_seq_cst); }
  void cancel_job(std::string_view job_id) noexcept override;
  // As cancel_job, for a cancel watch (worker/cancel_watch.h) that must know
  // whether the request went anywhere: forwards it only when a child runs
  // the attempt `attempt` of the job, and answers whether it did.
  bool forward_cancel(std::string_view job_id, int32_t attempt) noexcept;
  void attach_lease_table(std::shared_ptr<LeaseTable> table) noexcept override;

  // The executor link behind progress and task-log frames and the
  // disabled-middleware lists.
  void set_side_channel_relay(std::shared_ptr<ExecutorLink> link) { side_channel_->set(std::move(link)); }
  // The executor link behind committed steps and step commits.
  void set_step_relay(std::shared_ptr<ExecutorLink> link) { step_relay_->set(std::move(link)); }

  const std::string& interpreter() const noexcept { return interpreter_; }
  const PreforkOptions& options() const noexcept { return options_; }
  // True once run() returned because no child could be started.
  bool no_child_started() const noexcept { return no_child_started_.load(); }

 private:
  friend class PreforkRun;
  PreforkPool(PreforkOptions options, std::string interpreter);

  std::shared_ptr<LeaseTable> lease_table() const;
  // The cancel channel's sending end and the run state whose slots it is
  // routed by, both present while run() places jobs.
  void set_cancel_route(std::optional<Sender<std::string>> sender, std::shared_ptr<PreforkRunState> state);
  bool stopping() const noexcept { return stopping_.load(std::memory_order_seq_cst); }

  const PreforkOptions options_;
  const std::string interpreter_;
  const std::shared_ptr<RelayCell> side_channel_ = std::make_shared<RelayCell>();
  const std::shared_ptr<RelayCell> step_relay_ = std::make_shared<RelayCell>();

  mutable std::mutex cancel_mutex_;
  std::optional<Sender<std::string>> cancel_sender_;  // guarded by cancel_mutex_; set while run() places jobs
  std::shared_ptr<PreforkRunState> cancel_state_;     // guarded by cancel_mutex_; set with cancel_sender_

  mutable std::mutex lease_mutex_;
  std::shared_ptr<LeaseTable> lease_table_;  // guarded by lease_mutex_

  std::atomic<bool> stopping_{false};
  std::atomic<bool> no_child_started_{false};
};

// The interpreter children start with: `tarvel_python` (the value of
// TARVEL_PYTHON) when set and valid UTF-8, else `fallback` when not empty,
// else "python".
std::string prefork_interpreter(const char* tarvel_python, const std::optional<std::string>& fallback);

}  // namespace tarvel
