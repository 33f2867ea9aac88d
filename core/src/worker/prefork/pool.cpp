/*
 * Runs a fixed number of prefork children and places dispatched jobs on them. PreforkPool holds
 * the options, the interpreter chosen at creation, the lease table and the cancel route, each
 * behind a mutex; every run call builds a PreforkRun. The run starts every child, installs the
 * cancel route, starts the router and watchdog threads, then loops: each job received goes to the
 * lowest-numbered free live child, and its slot is filled before the frame is written. A reader
 * thread per child reports results; stop sends shutdown, waits one shared budget, kills what still
 * runs, then joins readers, watchdog and router.
 */
#include "worker/prefork/pool.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"
#include "worker/frame_codec.h"
#include "worker/prefork/reader.h"
#include "worker/prefork/watchdog.h"
#include "worker/step_snapshot.h"

namespace tarvel {

namespace {

// Bound on each idle wait, both in the dispatch loop and while a job waits for a free slot; it
// sets how late a stop is noticed.
constexpr std::chrono::milliseconds kHoldPoll{100};
// Least gap between two start attempts of a child whose last start failed, and between the
// periodic restart sweeps while a job waits.
constexpr std::chrono::seconds kRestartInterval{1};
// How long a restart waits for the dead child's reader to finish before starting a replacement.
constexpr std::chrono::seconds kReaderGrace{1};

// A codec refusal that no later attempt can pass.
bool frame_too_large(const ProtocolError& e) {
  // Oversized header or payload: sending again would be refused the same way, so send_job fails
  // such a job with should_retry false.
  return e.kind == ProtocolError::Kind::HeaderTooLong || e.kind == ProtocolError::Kind::PayloadTooLarge;
}

JobFailed failure_of(const Job& job, std::string error, bool should_retry = true,
                     std::optional<AttemptTag> attempt = std::nullopt) {
  // For a job that never ran on a child: the run-time argument is 0, and retry count and max
  // retries are copied from the job.
  return JobFailed{job.id,       job.task_name, std::move(error),  job.retry_count, job.max_retries, 0,
                   should_retry, false,         std::move(attempt)};
}

}  // namespace

std::string prefork_interpreter(const char* tarvel_python, const std::optional<std::string>& fallback) {
  // A set TARVEL_PYTHON that is valid UTF-8 wins; an invalid one falls through to a non-empty
  // fallback, and then to "python", which posix_spawnp looks up on PATH.
  if (tarvel_python && utf8_valid(tarvel_python)) return tarvel_python;
  if (fallback && !fallback->empty()) return *fallback;
  return "python";
}

std::shared_ptr<PreforkPool> PreforkPool::create(PreforkOptions options) {
  // Read once at creation, so later changes to the environment do not reach this pool's children.
  std::string interpreter = prefork_interpreter(std::getenv("TARVEL_PYTHON"), options.default_interpreter);
  return std::shared_ptr<PreforkPool>(new PreforkPool(std::move(options), std::move(interpreter)));
}

PreforkPool::PreforkPool(PreforkOptions options, std::string interpreter)
    : options_(std::move(options)), interpreter_(std::move(interpreter)) {}

void PreforkPool::cancel_job(std::string_view job_id) noexcept {
  // try_send never blocks, so a full channel drops this cancel with a warning. Before a run
  // installs the route, or after it clears it, the call does nothing.
  try {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    if (!cancel_sender_) return;
    std::string id(job_id);
    if (cancel_sender_->try_send(std::move(id)) == TrySendResult::Full) {
      log_warn(kPreforkLogTarget, "[tarvel] prefork cancel channel full, dropping cancel for {}", job_id);
    }
  } catch (...) {
    // Out of memory copying the id: the worker's cancel watch still finds
    // the stored request.
  }
}

// Sends only when some child's slot holds this job id with a retry count equal to `attempt`, so a
// cancel meant for an earlier attempt never reaches a retry. False covers no route, no match, a
// failed send and any exception.
bool PreforkPool::forward_cancel(std::string_view job_id, int32_t attempt) noexcept {
  try {
    std::lock_guard<std::mutex> lock(cancel_mutex_);
    if (!cancel_sender_ || !cancel_state_) return false;
    const std::optional<size_t> child = slot_find_job(cancel_state_->slots, job_id);
    if (!child) return false;
    const std::optional<PreforkSlot> slot = slot_snapshot(cancel_state_->slots, *child);
    // Checked again on a snapshot of that one slot, since the slot may have changed hands between
    // the find and this read.
    if (!slot || slot->job_id != job_id || slot->retry_count != attempt) return false;
    return cancel_sender_->try_send(std::string(job_id)) == TrySendResult::Sent;
  } catch (...) {
    return false;  // out of memory copying the id: offered again at the next read
  }
}

void PreforkPool::attach_lease_table(std::shared_ptr<LeaseTable> table) noexcept {
  std::lock_guard<std::mutex> lock(lease_mutex_);
  // swap moves the old table into the parameter, so it is released only after the lock is dropped.
  lease_table_.swap(table);
}

std::shared_ptr<LeaseTable> PreforkPool::lease_table() const {
  std::lock_guard<std::mutex> lock(lease_mutex_);
  // Returns a shared copy, so a caller keeps a usable table even if another is attached meanwhile.
  return lease_table_;
}

void PreforkPool::set_cancel_route(std::optional<Sender<std::string>> sender,
                                   std::shared_ptr<PreforkRunState> state) {
  // Both are swapped under one lock, so forward_cancel never pairs one run's sender with another
  // run's state; the old ones are released after unlocking.
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  cancel_sender_.swap(sender);
  cancel_state_.swap(state);
}

// One run of the pool: the children, their threads and the placement loop.
class PreforkRun {
 public:
  // Keeps references to the pool, its options, clock and dispatch receiver, so it must not outlive
  // the pool's run call. state_ is shared with the reader, router and watchdog threads.
  // restart_failed_ and last_attempt_ hold one entry per child.
  PreforkRun(PreforkPool& pool, Receiver<Job>& dispatch, Sender<JobResult> results)
      : pool_(pool),
        opt_(pool.options_),
        clock_(*opt_.clock),
        dispatch_(dispatch),
        results_(std::move(results)),
        state_(std::make_shared<PreforkRunState>(opt_.child_count, pool.side_channel_, pool.step_relay_,
                                                 opt_.relays_steps, clock_, opt_.job_store)),
        restart_failed_(opt_.child_count, false),
        last_attempt_(opt_.child_count) {}

  void run() {
    // Every child gets one start attempt before anything else; a failure is marked, so
    // restart_dead waits kRestartInterval before trying that child again.
    for (size_t i = 0; i < count(); ++i) {
      restart_failed_[i] = !start_child(i);
      last_attempt_[i] = clock_.monotonic_now();
    }
    size_t live = 0;
    for (size_t i = 0; i < count(); ++i) {
      if (has_writer(i)) ++live;
    }
    // With no child at all, the run ends before the cancel route or helper threads exist; the pool
    // records this in no_child_started_.
    if (live == 0) {
      log_error(kPreforkLogTarget, "[tarvel] no prefork children started, aborting");
      pool_.no_child_started_.store(true);
      return;
    }
    log_info(kPreforkLogTarget, "[tarvel] prefork pool running with {} children", live);
    // The route is installed only once children exist; until then cancel_job finds no sender and
    // does nothing.
    auto [cancel_tx, cancel_rx] = make_channel<std::string>(kCancelChannelCapacity);
    pool_.set_cancel_route(std::move(cancel_tx), state_);
    OwnedThread router = spawn_prefork_cancel_router(state_, std::move(cancel_rx));
    OwnedThread watchdog = spawn_prefork_watchdog(state_, results_);

    // dispatch_loop returns on a stop, on a dispatch status other than received or timed out, or
    // when a placement was cut short. stop runs in each of those cases; when an exception escapes
    // instead, the destructor kills what is left.
    dispatch_loop();
    stop(router, watchdog);
  }

  ~PreforkRun() {
    // Readers end when their child's output closes. After a stop every child
    // is reaped already; a run cut short by an error kills what is left.
    for (size_t i = 0; i < count(); ++i) {
      PreforkChildEntry& e = state_->child(i);
      std::lock_guard<std::mutex> lock(e.process_mutex);
      // kill_child does nothing for a child that stop has already reaped.
      if (e.process) kill_child(*e.process);
    }
    for (ReaderHandle& r : readers_) r.thread.stop_and_join();
  }

 private:
  // `done` is set by the thread itself after its reader returns, so prune_readers can join that
  // thread without blocking.
  struct ReaderHandle {
    std::shared_ptr<std::atomic<bool>> done;
    OwnedThread thread;
  };

  size_t count() const { return state_->child_count; }

  bool has_writer(size_t i) {
    PreforkChildEntry& e = state_->child(i);
    std::lock_guard<std::mutex> lock(e.writer_mutex);
    return e.writer != nullptr;
  }

  // Starts (or restarts) child i; false when it did not start.
  bool start_child(size_t i) {
    ChildSpawnSettings settings{pool_.interpreter_, opt_.app_path, opt_.claim_owner, opt_.relays_steps,
                                opt_.handshake_timeout};
    // Each attempt takes a new serial, failed or not. The writer, slot, reader arguments and
    // process all carry it, so state left by an earlier child with the same number is told apart.
    const uint64_t serial = next_serial_++;
    std::variant<PreforkChild, std::string> spawned = spawn_prefork_child(settings, serial);
    if (auto* error = std::get_if<std::string>(&spawned)) {
      log_error(kPreforkLogTarget, "[tarvel] failed to spawn prefork child {}: {}", i, *error);
      return false;
    }
    PreforkChild& child = std::get<PreforkChild>(spawned);
    log_info(kPreforkLogTarget, "[tarvel] prefork child {} ready", i);
    PreforkChildEntry& entry = state_->child(i);
    // Capabilities are stored before the writer and process are published for this spawn.
    entry.steps_capable.store(child.steps);
    entry.lease_capable.store(child.lease);
    // Only a child that offered lease gives its reader the table, namely the one attached at this
    // moment.
    std::shared_ptr<LeaseTable> leases = child.lease ? pool_.lease_table() : nullptr;
    {
      std::lock_guard<std::mutex> lock(entry.writer_mutex);
      entry.writer = std::make_unique<ChildWriter>(std::move(child.input));
      entry.writer_serial = serial;
    }
    {
      std::lock_guard<std::mutex> lock(entry.process_mutex);
      entry.process = child.process;
    }
    // A job still in the slot belonged to the child being replaced; it is reported failed,
    // retryable and with its run time, so the restart does not lose it silently.
    if (std::optional<PreforkSlot> old = slot_take(state_->slots, i)) {
      report(JobFailed{old->job_id, old->task_name,
                       fmt::format("prefork child {} exited while running job {}", i, old->job_id),
                       old->retry_count, old->max_retries,
                       prefork_slot_run_time_ns(*old, clock_.monotonic_now()), true, false,
                       prefork_slot_attempt(*old)});
    }
    // Readers of earlier spawns that have finished are joined here, which keeps readers_ from
    // growing with every restart.
    prune_readers();
    auto args = std::make_shared<PreforkReaderArgs>();
    args->child = i;
    args->serial = serial;
    args->output = std::move(child.output);
    args->reader = std::move(child.reader);
    args->state = state_;
    args->results = results_;
    args->lease_table = std::move(leases);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Creating the thread can throw; if it does, the child just published is killed and false
    // marks the start as failed, so a later restart_dead picks it up.
    try {
      OwnedThread thread(fmt::format("tarvel-prefork-reader-{}", i), kPreforkLogTarget,
                         [args, done](const StopFlag&) {
                           prefork_child_reader(*args);
                           done->store(true);
                         });
      readers_.push_back(ReaderHandle{done, std::move(thread)});
    } catch (const std::exception& e) {
      log_error(kPreforkLogTarget, "[tarvel] failed to spawn prefork reader thread: {}", e.what());
      std::lock_guard<std::mutex> lock(entry.process_mutex);
      kill_child(*entry.process);
      return false;
    }
    return true;
  }

  // Joins the readers whose child's output has ended.
  void prune_readers() {
    // Only finished readers are joined; the others are moved over with their threads still
    // running.
    std::vector<ReaderHandle> keep;
    for (ReaderHandle& r : readers_) {
      if (r.done->load()) {
        r.thread.stop_and_join();
      } else {
        keep.push_back(std::move(r));
      }
    }
    readers_ = std::move(keep);
  }

  // Whether child i can take a job: started, still running, and its reader
  // still reading. A child whose reader ended but which still runs is
  // killed here, so the restart replaces it.
  bool alive(size_t i) {
    PreforkChildEntry& e = state_->child(i);
    std::lock_guard<std::mutex> lock(e.process_mutex);
    if (!e.process) return false;
    // reader_ended holding this process's serial means the reader of this very spawn has stopped;
    // a value left by an older spawn carries another serial and is ignored.
    if (e.reader_ended.load() == e.process->serial) {
      kill_child(*e.process);
      return false;
    }
    return child_running(*e.process);
  }

  bool any_alive() {
    for (size_t i = 0; i < count(); ++i) {
      if (alive(i)) return true;
    }
    return false;
  }

  // Restarts dead children; one whose last restart failed only after a
  // pause, unless `force`.
  void restart_dead(bool force) {
    for (size_t i = 0; i < count(); ++i) {
      if (alive(i)) continue;
      const Clock::TimePoint now = clock_.monotonic_now();
      // force, used when no child is alive, skips the pause: a child whose start failed 0.4 s ago
      // is passed over unless forced.
      if (!force && restart_failed_[i] && now - last_attempt_[i] < kRestartInterval) continue;
      log_warn(kPreforkLogTarget, "[tarvel] prefork child {} died, restarting", i);
      // Runs before start_child, whose slot_take would otherwise report as lost a job that the
      // reader was about to report as finished.
      await_reader(i);
      ++restarts_;
      // The attempt time is taken before the start, so the time a slow start takes counts toward
      // the pause.
      last_attempt_[i] = now;
      restart_failed_[i] = !start_child(i);
      if (!restart_failed_[i]) {
        log_info(kPreforkLogTarget, "[tarvel] prefork child {} restarted (total restarts: {})", i, restarts_);
      }
    }
  }

  // Gives the reader of a dead child a moment to read what the child wrote
  // before it died, so that a result already sent is reported as such
  // rather than as the child's death by the restart.
  void await_reader(size_t i) {
    PreforkChildEntry& e = state_->child(i);
    uint64_t serial = 0;
    {
      std::lock_guard<std::mutex> lock(e.process_mutex);
      if (!e.process) return;
      serial = e.process->serial;
    }
    const Clock::TimePoint until = clock_.monotonic_now() + kReaderGrace;
    // The loop checks the serial again after each wake, since the notification may come from
    // another child's reader.
    while (e.reader_ended.load() != serial && clock_.monotonic_now() < until) {
      clock_.wait_until(state_->reader_ended, until);
    }
  }

  // The lowest-numbered live child with an empty slot.
  std::optional<size_t> free_child() {
    for (size_t i = 0; i < count(); ++i) {
      // The slot test comes first and needs no process lock; alive may kill a child whose reader
      // has ended.
      if (slot_snapshot(state_->slots, i)) continue;
      if (!alive(i) || !has_writer(i)) continue;
      return i;
    }
    return std::nullopt;
  }

  void report(JobResult result) { results_.send(std::move(result)); }

  void report_unplaced(const Job& job) {
    report(failure_of(job, fmt::format("the prefork pool stopped before job {} was given to a child", job.id)));
  }

  void dispatch_loop() {
    for (;;) {
      // A wait of the channel's own (steady) clock: it only bounds how late
      // a stop request is seen, and no decision depends on its length.
      RecvResult<Job> got = dispatch_.recv(std::chrono::steady_clock::now() + kHoldPoll);
      if (got.status == RecvStatus::TimedOut) {
        if (pool_.stopping()) return;
        continue;
      }
      // Any status other than received or timed out ends the loop; no job was taken, so there is
      // nothing to report.
      if (got.status != RecvStatus::Received) return;
      // A job received once stopping has begun is reported as unplaced, together with everything
      // still buffered.
      if (pool_.stopping()) {
        report_unplaced(*got.value);
        report_buffered_unplaced();
        return;
      }
      if (!place(*got.value)) {
        // The wait for a free child was cut short; what is still buffered
        // is not placed either.
        report_buffered_unplaced();
        return;
      }
    }
  }

  // Every job still buffered in the dispatch queue gets its result: none is
  // left without one when the loop ends on a stop.
  void report_buffered_unplaced() {
    for (RecvResult<Job> rest = dispatch_.try_recv(); rest.status == RecvStatus::Received;
         rest = dispatch_.try_recv()) {
      report_unplaced(*rest.value);
    }
  }

  // Places the job or reports it; false when a stop ended the wait for a
  // free child.
  bool place(const Job& job) {
    // A non-forced sweep comes first, so children that died since the last job are replaced before
    // a free one is sought.
    restart_dead(false);
    Clock::TimePoint last_restart = clock_.monotonic_now();
    for (;;) {
      if (std::optional<size_t> i = free_child()) {
        send_job(*i, job);
        return true;
      }
      if (!any_alive()) {
        restart_dead(true);
        if (std::optional<size_t> i = free_child()) {
          send_job(*i, job);
          return true;
        }
        if (!any_alive()) {
          report(failure_of(job, fmt::format("no prefork child is running to take job {}", job.id)));
          return true;
        }
      }
      // Woken early by a freed slot, otherwise after kHoldPoll; a stop or a closed dispatch
      // channel then ends the wait with the job reported.
      clock_.wait_until(state_->slot_freed, clock_.monotonic_now() + kHoldPoll);
      if (pool_.stopping() || dispatch_.closed()) {
        report_unplaced(job);
        return false;
      }
      const Clock::TimePoint now = clock_.monotonic_now();
      // While a job waits, dead children are restarted about once per kRestartInterval, still
      // keeping the pause after a failed start.
      if (now - last_restart >= kRestartInterval) {
        restart_dead(false);
        last_restart = now;
      }
    }
  }

  // The step snapshot to send ahead of the job, or the reason the job
  // cannot be dispatched.
  std::variant<std::optional<Bytes>, std::string> step_snapshot_for(size_t i, const Job& job) {
    // Nothing to send when the pool does not relay steps or no step was committed. The reason is
    // returned when the step link is missing, the read throws, or steps exist for a child without
    // the steps capability, which could not replay them.
    if (!opt_.relays_steps) return std::optional<Bytes>{};
    std::shared_ptr<ExecutorLink> link = state_->step_relay->get();
    if (!link) return std::string("the attach has not installed its step channel yet");
    std::vector<StepRecord> steps;
    try {
      steps = link->committed_steps(job.id);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    if (steps.empty()) return std::optional<Bytes>{};
    if (!state_->child(i).steps_capable.load()) {
      return fmt::format(
          "the task runner for this job did not claim the step capability, so it cannot replay the {} step(s) "
          "already committed",
          steps.size());
    }
    return std::optional<Bytes>(build_step_snapshot(steps));
  }

  void send_job(size_t i, const Job& job) {
    PreforkChildEntry& entry = state_->child(i);
    // The lease names the attempt whatever the child: every result of the
    // job carries its epoch; only a child that offered "lease" gets it.
    std::optional<std::string> current;
    if (std::shared_ptr<LeaseTable> table = pool_.lease_table()) current = lease_table_get(*table, job.id);
    // The claim epoch comes from the lease table entry; with no table or no entry, the attempt
    // carries only the retry count.
    const AttemptTag attempt{job.retry_count, current ? lease_epoch(*current) : std::nullopt};
    std::optional<std::string> lease = entry.lease_capable.load() ? current : std::nullopt;
    auto snapshot = step_snapshot_for(i, job);
    if (auto* reason = std::get_if<std::string>(&snapshot)) {
      log_error(kPreforkLogTarget, "[tarvel] not dispatching job {}: its committed steps could not be read ({})",
                job.id, *reason);
      report(failure_of(
          job, fmt::format("the steps job {} already committed could not be read, so it was not dispatched: {}",
                           job.id, *reason)));
      return;
    }
    const std::optional<Bytes>& steps = std::get<std::optional<Bytes>>(snapshot);
    std::vector<std::string> disabled;
    // Best effort: with no side channel, or a lookup that throws, the job is sent with no
    // middleware disabled.
    if (std::shared_ptr<ExecutorLink> link = state_->side_channel->get()) {
      try {
        disabled = link->disabled_middleware(job.id);
      } catch (...) {
        disabled.clear();
      }
    }
    SchedulerMessage frame = job_frame_from_dispatch(job, std::move(disabled), std::move(lease));

    WriteResult written;
    uint64_t serial = 0;
    {
      std::lock_guard<std::mutex> lock(entry.writer_mutex);
      if (!entry.writer) {
        log_error(kPreforkLogTarget, "[tarvel] no live writer for child {}, dropping job {}; will be reaped", i,
                  job.id);
        report(failure_of(job,
                          fmt::format("job {} could not be sent to prefork child {}: {}", job.id, i,
                                      "the child has no input"),
                          true, attempt));
        return;
      }
      serial = entry.writer_serial;
      // The slot is filled under the writer lock before writing, so a result the child sends right
      // after receiving the job finds the job already in its slot.
      slot_replace(state_->slots, i,
                   prefork_slot_for(job, clock_.monotonic_now(), serial, attempt.claim_epoch));
      // The steps frame goes first, and the job frame only if it succeeded; both are written in
      // one lock hold, so no other frame comes between them.
      if (steps) {
        written = write_scheduler_frame(entry.writer->writer,
                                        SchedulerMessage{SchedulerMessage::JobSteps{job.id, steps->size()}}, *steps);
      }
      if (!written) written = write_scheduler_frame(entry.writer->writer, frame, job.payload);
    }
    if (!written) {
      log_info(kTaskLogTarget, "[tarvel] Task {}[{}] received by prefork child {}", job.task_name, job.id, i);
      return;
    }
    const std::string text = fmt_protocol_error(*written);
    log_error(kPreforkLogTarget, "[tarvel] failed to send job {} to child {}: {}", job.id, i, text);
    // The slot is taken back only if it still holds this job under this serial; otherwise the
    // reader has already handled the job, and a second report would duplicate its result.
    if (!slot_take_job(state_->slots, i, serial, job.id)) return;  // its reader reported it
    if (frame_too_large(*written)) {
      report(failure_of(job, fmt::format("job {} cannot be sent to a prefork child: {}", job.id, text), false,
                        attempt));
    } else {
      report(failure_of(job, fmt::format("job {} could not be sent to prefork child {}: {}", job.id, i, text),
                        true, attempt));
    }
  }

  void stop(OwnedThread& router, OwnedThread& watchdog) {
    // The order matters: the cancel route goes first, shutdown frames are sent under each writer
    // lock, inputs are closed only after every wait, and readers are joined before the watchdog
    // and router.
    pool_.set_cancel_route(std::nullopt, nullptr);
    state_->stopping.store(true);
    watchdog.request_stop();
    for (size_t i = 0; i < count(); ++i) {
      PreforkChildEntry& e = state_->child(i);
      std::lock_guard<std::mutex> lock(e.writer_mutex);
      if (!e.writer) continue;
      (void)write_scheduler_frame(e.writer->writer, SchedulerMessage{SchedulerMessage::Shutdown{}});
      log_info(kPreforkLogTarget, "[tarvel] sent shutdown to prefork child {}", i);
    }
    // One budget for all children together. The job of a child still
    // running at its end leaves the slot before the kill: its reader then
    // reports nothing, and the worker run puts the job back as stopped.
    const Clock::TimePoint start = clock_.monotonic_now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::TimePoint::max() - start);
    // Saturates instead of overflowing: a stop budget at least as long as the time left before the
    // clock's maximum gives TimePoint::max.
    const Clock::TimePoint deadline = opt_.stop_budget >= room ? Clock::TimePoint::max() : start + opt_.stop_budget;
    for (size_t i = 0; i < count(); ++i) {
      PreforkChildEntry& e = state_->child(i);
      std::lock_guard<std::mutex> lock(e.process_mutex);
      if (!e.process) continue;
      // All children share one deadline, so time spent waiting for earlier children shortens the
      // wait left for later ones.
      if (!wait_child_until(*e.process, clock_, deadline)) {
        if (std::optional<PreforkSlot> stopped = slot_take(state_->slots, i)) {
          log_warn(kPreforkLogTarget, "[tarvel] prefork child {} still runs job {} at the end of the stop budget",
                   i, stopped->job_id);
        }
        kill_child(*e.process);
      }
      log_info(kPreforkLogTarget, "[tarvel] prefork child {} exited", i);
    }
    for (size_t i = 0; i < count(); ++i) {
      PreforkChildEntry& e = state_->child(i);
      std::lock_guard<std::mutex> lock(e.writer_mutex);
      e.writer.reset();
    }
    for (ReaderHandle& r : readers_) r.thread.stop_and_join();
    readers_.clear();
    watchdog.stop_and_join();
    router.stop_and_join();
  }

  PreforkPool& pool_;
  const PreforkOptions& opt_;
  const Clock& clock_;
  Receiver<Job>& dispatch_;
  Sender<JobResult> results_;
  std::shared_ptr<PreforkRunState> state_;
  std::vector<ReaderHandle> readers_;
  std::vector<bool> restart_failed_;
  std::vector<Clock::TimePoint> last_attempt_;
  uint64_t next_serial_ = 1;
  uint64_t restarts_ = 0;
};

std::deque<Job> PreforkPool::run(Receiver<Job> dispatch, Sender<JobResult> results) {
  // An exception from the run is logged and the cancel route is cleared; by the time the handler
  // runs, the PreforkRun destructor has already killed any remaining children. An empty deque is
  // returned in every case.
  try {
    PreforkRun(*this, dispatch, std::move(results)).run();
  } catch (const std::exception& e) {
    set_cancel_route(std::nullopt, nullptr);
    log_error(kPreforkLogTarget, "[tarvel] prefork pool failed: {}", e.what());
  }
  return {};
}

}  // namespace tarvel
