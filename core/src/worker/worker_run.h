// WorkerRun: one run of a worker, from its start to its stop, as one object.
//
//   std::shared_ptr<WorkerRun> run = WorkerRun::create(options);
//   Sender<JobResult> reports = run->result_sender();  // for reporters the host builds
//   run->start(pool, host);                             // the scheduler loop and the pool begin
//   WorkerRunEnd end = run->run();                      // results, drain and stop; blocks
//
// Threads. The run owns two threads (common/owned_thread.h) and borrows the
// one that calls run():
//   - the scheduler loop ("tarvel-worker", scheduler_loop.h) claims due
//     jobs and sends them into the dispatch channel;
//   - the pool thread ("tarvel-pool") runs the pool's run(), which takes
//     jobs from that channel and reports one result per job it runs into
//     the result channel (as may reporters the host built, through
//     result_sender());
//   - the cancel watch ("tarvel-cancel-watch", cancel_watch.h), when the
//     options give a delivery, reads the cancel requests of the jobs in
//     flight and hands them to the pool, from the start until the pool's
//     thread has been joined at the stop;
//   - the result loop, on the caller's thread, takes results in batches
//     (result_wait.h) and hands each batch to handle_result_batch; it logs
//     the entries that are errors ("[tarvel] result handling error: {}")
//     and hands the others, in order, to the host's on_outcomes. A batch
//     that recorded a completion and left nothing in flight wakes the
//     scheduler loop (jobs that waited on the completed one may be due
//     now) and then calls the host's on_idle.
//
// The stop runs downstream. It begins when the run control asks for a stop
// (the result loop then drains first), when the result channel is
// disconnected, or when both threads have ended with no job in flight:
//   1. The scheduler's shutdown notify ends the loop. The loop then takes
//      back the jobs still buffered in the dispatch channel, which closes
//      it, and puts them back (claim cleared, Pending, due at once) instead
//      of letting the pool start them. The pool starts none of the jobs it
//      took and holds for a free place either: its run() returns them, and
//      they are put back the same way.
//   2. The drain (on a stop request only): results are handled until the
//      result channel is disconnected, both threads have ended with no job
//      in flight, or the drain limit has passed since the request (whole
//      seconds on the scheduler's clock).
//   3. Results are still handled, past the limit, until both threads have
//      ended: the pool's run() returns once the jobs it holds have ended (a
//      thread cannot be stopped, so its body is waited for; the prefork pool
//      kills the children still running at the end of its stop budget and
//      reports nothing for their jobs). Then the results already waiting
//      are handled, the result channel closes (later results are dropped)
//      and both threads are joined.
//   4. The jobs still in flight were stopped before they finished (a killed
//      child; a coroutine the host cancels as the run returns) or their
//      results came too late: each is put back, if it still runs that
//      attempt, recording "worker stopped before job {} finished" as the
//      attempt's error, so another worker starts it at once rather than
//      after the liveness window. Then the worker record is deleted.
// The result loop's waits (result_wait.h) end early when there is something
// to look at: a stop request (through the run control) and the end of each
// thread both nudge the result channel, so neither the stop's start nor the
// drain's end waits for a wait's whole length.
// Each put-back is one fenced storage call (storage_put_back_attempts): a
// job whose attempt is over by then (taken over, finished) is left alone.
// The scheduler's pause cut-off (result_handler.h) is set to the end of the
// drain limit when the drain begins and to the present when the drain
// ends: no pause between two tries of a finishing write outlasts the drain,
// and the tries left then come at once.
//
// Interrupt. After each wait the result loop asks the host's interrupted();
// true abandons the run: the scheduler loop is told to stop (nothing more is
// dispatched; buffered jobs go back), the result channel closes, the pauses
// are cut, and run() returns Interrupted without waiting for the jobs the
// pool holds. Before it returns, for at most kInterruptLeaveBound, it waits
// while a thread of its own deletes the worker record and then, once the
// loop has put back what was buffered, puts back the jobs still in flight
// as in step 4. That thread goes on past the bound if it must; whatever it
// has not done when the process ends is left to other workers' orphan
// recovery, which the deleted record lets in at their next pass. An
// abandoned run keeps itself alive until both its threads have ended; the
// last of them lets it go (joining the other), so dropping the caller's
// handle never waits for a running job.
//
// Faults. A pool thread that cannot be started is logged ("tarvel: failed
// to start the worker's pool thread: {}") and nothing is dispatched: run()
// ends at its first idle wait. A scheduler loop thread that cannot be
// started makes start() throw std::system_error (the dispatch channel
// closes, so the pool's thread ends). What escapes the pool's run() or the
// loop is logged ("tarvel: the dispatch pool stopped by an error: {}",
// "tarvel: the scheduler loop stopped by an error: {}") and ends that side
// only: a dead loop closes the dispatch channel, a dead pool leaves the
// loop's offers refused until the stop.
//
// Who calls what. create(), result_sender(), start() and run() belong to
// one thread (the host's), in that order; run() once, after start(). The
// callbacks are called only on that thread, from inside run(), with no lock
// of the run held. The destructor (the last handle going) stops a run that
// was started and not run to its end, as run() would, without the drain,
// the put-back and the record's deletion, and unlogged; it may run on one of
// the run's threads, or on the thread that gives back an interrupted run's
// jobs, when the run was abandoned.
//
// Fields. Constant after create(): scheduler_, control_, drain_limit_secs_,
// push_dispatch_, steps_, worker_id_, deliver_cancel_, result_wait_,
// wake_results_. Set by start()
// before any thread starts, then only read: pool_, host_. Touched only by
// the host's thread (create, start, run and the destructor): the channel
// ends not yet handed to a thread (dispatch_tx_, dispatch_rx_,
// results_tx_), results_, shutdown_given_, loop_thread_, pool_thread_ and
// watch_thread_. life_mutex_ guards live_threads_, loop_running_ and
// keep_alive_; loop_ended_ is signalled when loop_running_ turns false.
//
// Invariant: live_threads_ counts the started threads whose body has not
// yet returned; keep_alive_ is set only while live_threads_ > 0;
// loop_running_ is true from the loop thread's start until its put-back is
// done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/owned_thread.h"
#include "model/job.h"
#include "scheduler/job_result.h"
#include "scheduler/scheduler.h"
#include "worker/cancel_watch.h"
#include "worker/dispatch_pool.h"
#include "worker/result_wait.h"
#include "worker/run_control.h"
#include "worker/scheduler_loop.h"

namespace tarvel {

inline constexpr uint64_t kDefaultDrainLimitSecs = 30;
// How long an interrupted run waits for its record and claims to go. A few
// store round trips take milliseconds, but up to two seconds on a loaded
// machine; past the bound the process ends and the claims wait for other
// workers' orphan recovery, so the bound leaves room for that.
inline constexpr std::chrono::milliseconds kInterruptLeaveBound{5000};

struct WorkerRunOptions {
  std::shared_ptr<Scheduler> scheduler;  // configured; shared from here on
  std::shared_ptr<RunControl> control;   // where stop requests arrive
  size_t channel_capacity = 2;           // of the dispatch and the result channel (at least 1)
  uint64_t drain_limit_secs = kDefaultDrainLimitSecs;
  bool push_dispatch = false;  // asked for; this build polls (logged at debug level)
  SchedulerLoopSteps steps = default_loop_steps();
  // The worker record the host registered for this run, deleted as the run
  // ends (stopped or interrupted); none to delete when empty.
  std::string worker_id;
  // How a cancel request reaches a running attempt in this run's pool
  // (cancel_watch.h); no watch without one.
  CancelDelivery deliver_cancel;
  // The longest wait of the result loop (result_wait.h); tests lengthen it
  // to show what ends a wait early.
  std::chrono::milliseconds result_wait = kResultWait;
};

// What only the host can do. None may throw.
struct WorkerRunHost {
  // The entries of one handled batch that are not errors, in batch order;
  // called once per batch that has any.
  std::function<void(std::span<const ResultOutcome>)> on_outcomes;
  // Whether the host wants the run to end at once (its signal check).
  std::function<bool()> interrupted;
  // The worker went idle: a handled batch recorded a completion and left
  // nothing in flight. At most once per batch, after on_outcomes.
  std::function<void()> on_idle;
};

enum class WorkerRunEnd : uint8_t {
  Stopped,      // the stop ran to its end; both threads are joined
  Interrupted,  // the host's interrupted() said so; the run was abandoned
};

class WorkerRun : public std::enable_shared_from_this<WorkerRun> {
 public:
  // A run not yet started, with its channels. Throws std::invalid_argument
  // for a capacity of 0.
  static std::shared_ptr<WorkerRun> create(WorkerRunOptions options);

  WorkerRun(const WorkerRun&) = delete;
  WorkerRun& operator=(const WorkerRun&) = delete;
  ~WorkerRun();

  // A sending end of the result channel, for reporters outside the pool.
  // Before start() only.
  Sender<JobResult> result_sender() const { return results_tx_; }

  // Starts the pool's thread and the scheduler loop. Once only. Throws
  // std::system_error when the loop's thread cannot be started.
  void start(std::shared_ptr<DispatchPool> pool, WorkerRunHost host);

  // The result loop, the drain and the stop (see above), on the calling
  // thread. Once, after start().
  WorkerRunEnd run();

  const std::shared_ptr<Scheduler>& scheduler() const { return scheduler_; }

 private:
  explicit WorkerRun(WorkerRunOptions options);

  void handle(std::vector<JobResult> batch);
  // Whether the run ends at once; abandons it when so.
  bool interrupted();
  void give_shutdown();
  // Starts the cancel watch when the run has a delivery; a watch that
  // cannot start is logged, and the run goes on without it.
  void start_cancel_watch();
  // Both threads have ended and no job is in flight.
  bool threads_done() const;
  // The drain; false when interrupted.
  bool drain();
  // Steps 3 and 4 above; false when interrupted.
  bool stop();
  void abandon();
  // Called by each thread as the last thing its body does.
  void thread_ended() noexcept;
  // Puts jobs the pool never started back to Pending (step 1 above).
  void put_back(const std::deque<Job>& jobs) noexcept;
  // Puts back the jobs still in flight as stopped (step 4 above).
  void put_back_unfinished() noexcept;
  void delete_worker_record() noexcept;
  // What an interrupted run leaves behind, within kInterruptLeaveBound.
  void leave_at_interrupt();

  const std::shared_ptr<Scheduler> scheduler_;
  const std::shared_ptr<RunControl> control_;
  const uint64_t drain_limit_secs_;
  const bool push_dispatch_;
  const SchedulerLoopSteps steps_;
  const std::string worker_id_;
  const CancelDelivery deliver_cancel_;
  const std::chrono::milliseconds result_wait_;

  std::shared_ptr<DispatchPool> pool_;
  WorkerRunHost host_;

  Sender<Job> dispatch_tx_;
  Receiver<Job> dispatch_rx_;
  Sender<JobResult> results_tx_;
  std::optional<Receiver<JobResult>> results_;
  // Ends the result loop's current wait (common/channel.h, Nudges): given by
  // a stop request and by each thread as it ends. Constant after create().
  std::function<void()> wake_results_;
  bool shutdown_given_ = false;

  mutable std::mutex life_mutex_;
  int live_threads_ = 0;                   // guarded by life_mutex_
  bool loop_running_ = false;              // guarded by life_mutex_
  std::condition_variable loop_ended_;
  std::shared_ptr<WorkerRun> keep_alive_;  // guarded by life_mutex_

  // Declared last: destroyed (joined) before the fields their bodies use.
  OwnedThread pool_thread_;
  OwnedThread loop_thread_;
  OwnedThread watch_thread_;
};

}  // namespace tarvel
