/*
 * Executor side of the connection. Every outgoing frame is written under one writer mutex.
 * Job-scoped messages are stamped with the job's lease from the shared lease table. Each job is
 * tracked from take_job to send_result in in_flight_jobs_, and the in_flight_ count feeds
 * free_slots and the heartbeat. Incoming jobs are offered to the bounded dispatch queue or
 * declined with a retryable Failure; mark_draining closes that queue. Task log lines and progress
 * values from the pool are buffered by the relay_ methods and taken out by take_task_logs and
 * flush_progress. A step commit blocks in relay_step_commit on a one-slot channel registered in
 * step_waiters_ until answer_step delivers the scheduler's StepAck, the limit passes, or
 * clear_step_waiters ends every wait.
 */
#include "worker/executor/link.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/error.h"
#include "common/log.h"
#include "common/time.h"
#include "worker/executor/client.h"
#include "worker/frame_codec.h"
#include "worker/protocol.h"
#include "worker/step_failure_class.h"

namespace tarvel {

namespace {

using M = ExecutorMessage;

// Views the string's bytes without copying; the span is valid only while the string lives.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The lease member of a job-scoped message, or nullptr for hello and
// heartbeat.
std::optional<std::string>* lease_member(ExecutorMessage& message) {
  // Any message alternative that has a lease member counts as job-scoped; the requires check
  // selects it at compile time.
  return std::visit(
      [](auto& m) -> std::optional<std::string>* {
        if constexpr (requires { m.lease; }) {
          return &m.lease;
        } else {
          return nullptr;
        }
      },
      message.value);
}

// A not-ok, not-already ack that echoes the request's job_id and seq. It is retryable unless the
// caller says otherwise.
SchedulerMessage::StepAck refusal(const StepCommitRequest& request, std::string text,
                                  StepFailureClass failure = StepFailureClass::Retryable) {
  SchedulerMessage::StepAck ack;
  ack.job_id = request.job_id;
  ack.seq = request.seq;
  ack.ok = false;
  ack.already = false;
  ack.error = std::move(text);
  ack.failure = failure;
  return ack;
}

// now + limit could overflow the time_point, so any limit at or past the room left is clamped to
// time_point::max(). For example, limit = nanoseconds::max() always gives max().
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::nanoseconds limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  if (limit >= room) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
}

}  // namespace

// A success carries only the result's length; the bytes go as the frame payload. The lease is left
// empty here for send_leased_frame to fill in. Any alternative other than the first three is sent
// as Slept, reading its wake_at.
ExecutorMessage executor_message_of_result(const JobResult& result) {
  return std::visit(
      [](const auto& r) -> ExecutorMessage {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, JobSucceeded>) {
          std::optional<uint64_t> len;
          if (r.result) len = r.result->size();
          return M{M::Success{r.job_id, len, r.task_name, r.wall_time_ns, std::nullopt}};
        } else if constexpr (std::is_same_v<R, JobFailed>) {
          return M{M::Failure{r.job_id, r.error, r.retry_count, r.max_retries, r.task_name, r.wall_time_ns,
                              r.should_retry, r.timed_out, std::nullopt}};
        } else if constexpr (std::is_same_v<R, JobCancelled>) {
          return M{M::Cancelled{r.job_id, r.task_name, r.wall_time_ns, std::nullopt}};
        } else {
          return M{M::Slept{r.job_id, r.task_name, r.wake_at, r.wall_time_ns, std::nullopt}};
        }
      },
      result);
}

// writer_ is built from writer_fd_.get(). That works only if writer_fd_ is declared before writer_
// in the class, because members are initialized in declaration order.
AttachedLink::AttachedLink(AttachedLinkOptions options, UniqueFd writer_fd, std::shared_ptr<SocketControl> control,
                           Sender<Job> dispatch)
    : options_(std::move(options)),
      control_(std::move(control)),
      writer_fd_(std::move(writer_fd)),
      writer_(writer_fd_.get(), FdByteWriter::Target::Socket),
      dispatch_(std::move(dispatch)) {}

// The mutex covers only the write, so frames from different threads never interleave. A non-empty
// WriteResult is an error; it is logged after the lock is released.
WriteResult AttachedLink::send_frame(const ExecutorMessage& message, std::span<const uint8_t> payload) {
  WriteResult result;
  {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    result = write_executor_frame(writer_, message, payload);
  }
  if (result) {
    log_warn(kExecutorLogTarget, "[tarvel] executor {} failed to send a frame: {}", options_.executor_id,
             fmt_protocol_error(*result));
  }
  return result;
}

WriteResult AttachedLink::send_job_frame(std::string_view job_id, ExecutorMessage message,
                                         std::span<const uint8_t> payload) {
  // With an empty lease table no lookup is made, and the frame goes out with no lease.
  return send_leased_frame(leases_->size() == 0 ? std::nullopt : leases_->get(job_id), std::move(message),
                           payload);
}

WriteResult AttachedLink::send_leased_frame(std::optional<std::string> lease, ExecutorMessage message,
                                            std::span<const uint8_t> payload) {
  // The given lease overwrites whatever the message held; hello and heartbeat have no lease member
  // and are left alone.
  if (std::optional<std::string>* member = lease_member(message)) *member = std::move(lease);
  if (auto* f = std::get_if<M::Failure>(&message.value)) fit_header_budget(message, f->error);
  if (auto* t = std::get_if<M::TaskLog>(&message.value)) fit_header_budget(message, t->message);
  return send_frame(message, payload);
}

uint32_t AttachedLink::free_slots() const {
  // Draining always advertises 0 free slots. The comparison avoids unsigned underflow: with slots
  // 4 and busy 1 the result is 3, and with busy 5 it is 0.
  if (draining_.load()) return 0;
  const uint32_t busy = in_flight_.load();
  return busy >= options_.slots ? 0 : options_.slots - busy;
}

WriteResult AttachedLink::send_heartbeat() { return send_frame(M{M::Heartbeat{free_slots()}}); }

void AttachedLink::mark_draining() {
  // exchange lets only the first caller through, so the queue is closed and the heartbeat sent
  // once.
  if (draining_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(dispatch_mutex_);
    // The queue is closed and reset under dispatch_mutex_, so take_job then sees no queue and
    // declines the job as draining.
    if (dispatch_) dispatch_->close();
    dispatch_.reset();
  }
  closed_.store(true);
  (void)send_heartbeat();
  log_info(kExecutorLogTarget, "[tarvel] executor {} draining; no further jobs will be accepted",
           options_.executor_id);
}

void AttachedLink::take_job(Job job, std::vector<std::string> disabled_middleware,
                            std::optional<std::string> lease) {
  if (!disabled_middleware.empty()) {
    std::lock_guard<std::mutex> lock(middleware_mutex_);
    disabled_middleware_[job.id] = std::move(disabled_middleware);
  }
  // The lease is stored before the job is queued, so every frame the job sends carries it.
  if (lease) leases_->set(job.id, std::move(*lease));
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    InFlight entry{job.task_name, job.retry_count, job.max_retries};
    auto it = in_flight_jobs_.find(job.id);
    // There are three cases. A new job gets an entry and counts into in_flight_. A job sent again
    // after its report gets a fresh entry and counts again. A job sent again while an attempt is
    // still out gets attempts one higher and leaves the count unchanged.
    if (it == in_flight_jobs_.end()) {
      in_flight_jobs_.emplace(job.id, std::move(entry));
      in_flight_.fetch_add(1);
    } else if (it->second.reported) {
      it->second = std::move(entry);  // sent again after its report
      in_flight_.fetch_add(1);
    } else {
      entry.attempts = it->second.attempts + 1;  // sent again while an attempt is out
      it->second = std::move(entry);
    }
  }
  std::string_view reason;
  {
    // Held around the offer: draining closes the queue under this lock, so
    // no job slips in after it.
    std::lock_guard<std::mutex> lock(dispatch_mutex_);
    if (!dispatch_) {
      reason = kDeclineDraining;
    } else {
      switch (dispatch_->try_send(std::move(job))) {
        case TrySendResult::Sent:
          return;
        case TrySendResult::Closed:
          reason = kDeclineStopped;
          break;
        case TrySendResult::Full:
          reason = kDeclineSaturated;
          break;
      }
    }
  }
  // The decline is sent outside the lock. It reports a retryable Failure and then undoes the
  // bookkeeping above through forget_job.
  decline_job(job, reason);
}

void AttachedLink::decline_job(const Job& job, std::string_view reason) {
  log_warn(kExecutorLogTarget, "[tarvel] executor {} declining job {}: {}", options_.executor_id, job.id, reason);
  // Wall time 0, should_retry true and timed_out false mark the job as never run, so the scheduler
  // may send it elsewhere.
  M message{M::Failure{job.id, fmt::format("executor did not run '{}': {}", job.task_name, reason), job.retry_count,
                       job.max_retries, job.task_name, 0, true, false, std::nullopt}};
  (void)send_job_frame(job.id, std::move(message));
  forget_job(job.id);
}

// Drops only the per-attempt facts (disabled middleware, step snapshot) and keeps the lease and
// the in-flight entry.
void AttachedLink::forget_job_facts(std::string_view job_id) {
  const std::string id(job_id);
  {
    std::lock_guard<std::mutex> lock(middleware_mutex_);
    disabled_middleware_.erase(id);
  }
  std::lock_guard<std::mutex> lock(snapshots_mutex_);
  snapshots_.erase(id);
}

void AttachedLink::forget_job(std::string_view job_id) {
  forget_job_facts(job_id);
  const std::string id(job_id);
  leases_->remove(id);
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  auto it = in_flight_jobs_.find(id);
  if (it == in_flight_jobs_.end()) return;
  // An entry already marked reported was subtracted from in_flight_ in send_result, so it is not
  // subtracted again.
  if (!it->second.reported) in_flight_.fetch_sub(1);
  in_flight_jobs_.erase(it);
}

void AttachedLink::store_snapshot(std::string job_id, std::variant<std::vector<StepRecord>, std::string> snapshot) {
  std::lock_guard<std::mutex> lock(snapshots_mutex_);
  snapshots_.insert_or_assign(std::move(job_id), std::move(snapshot));
}

std::vector<std::string> AttachedLink::disabled_middleware_get(std::string_view job_id) const {
  std::lock_guard<std::mutex> lock(middleware_mutex_);
  auto it = disabled_middleware_.find(std::string(job_id));
  return it == disabled_middleware_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<StepRecord> AttachedLink::step_snapshot_get(std::string_view job_id) const {
  std::lock_guard<std::mutex> lock(snapshots_mutex_);
  auto it = snapshots_.find(std::string(job_id));
  if (it == snapshots_.end()) return {};
  // A stored error string is thrown as unavailable; a job with no snapshot reads as having no
  // records.
  if (const auto* error = std::get_if<std::string>(&it->second)) throw QueueError::unavailable(*error);
  return std::get<std::vector<StepRecord>>(it->second);
}

WriteResult AttachedLink::send_result(JobResult result) {
  const std::string job_id = result_job_id(result);
  InFlight attempt;
  bool last = true;
  bool superseded = false;
  bool drop_lease = false;
  {
    // A job sent again while an earlier attempt still ran: the attempt
    // reported first counts the job out of in flight; the job's lease and
    // entry stay while another attempt is out, so the pool refuses that
    // attempt's frames when they carry an older lease. An outcome that gets
    // through after the report, or of a job not in flight at all, is an
    // older attempt's: dropped.
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    // Example with attempts 2: the first outcome sets last false, attempts 1 and reported,
    // subtracts from in_flight_, keeps the lease and is sent. The second outcome finds reported
    // with attempts 1, erases the entry, drops the lease and is discarded.
    auto it = in_flight_jobs_.find(job_id);
    // A job with no entry was already forgotten, for example after a decline, so its outcome is
    // stale.
    if (it == in_flight_jobs_.end()) {
      superseded = true;
    } else if (it->second.reported) {
      superseded = true;
      if (it->second.attempts > 1) {
        --it->second.attempts;
      } else {
        in_flight_jobs_.erase(it);  // no attempt is out any more
        drop_lease = true;
      }
    } else {
      attempt = it->second;
      if (it->second.attempts > 1) {
        last = false;
        --it->second.attempts;
        it->second.reported = true;
        in_flight_.fetch_sub(1);
      }
    }
  }
  if (superseded) {
    if (drop_lease) leases_->remove(job_id);
    log_warn(kExecutorLogTarget,
             "[tarvel] executor {} dropped an outcome of job {}, which it no longer runs (an older attempt)",
             options_.executor_id, job_id);
    return std::nullopt;
  }
  // Forgotten before the outcome goes out: a scheduler may send the job
  // again (its steps, its lease) as soon as it reads the outcome, and what
  // it sends then belongs to the new attempt.
  std::optional<std::string> lease = leases_->size() == 0 ? std::nullopt : leases_->get(job_id);
  // The last attempt removes everything about the job; an earlier one keeps the lease and entry
  // for the attempt still out.
  if (last) {
    forget_job(job_id);
  } else {
    forget_job_facts(job_id);
  }
  const ExecutorMessage message = executor_message_of_result(result);
  std::span<const uint8_t> payload;
  const auto* ok = std::get_if<JobSucceeded>(&result);
  if (ok && ok->result) payload = std::span<const uint8_t>(ok->result->data(), ok->result->size());
  WriteResult sent = send_leased_frame(lease, message, payload);
  // A connection failure is returned as is. Any other error means the frame itself was refused, so
  // a non-retryable Failure with the reason is sent under the same lease.
  if (sent && !connection_failed(sent)) {
    // Nothing was written: report the job as failed for good in its place,
    // so the scheduler hears of it (no later attempt would frame better).
    const std::string task_name =
        std::visit([](const auto& r) { return r.task_name; }, result);
    const int64_t wall = std::visit([](const auto& r) { return r.wall_time_ns; }, result);
    std::string why = ok && ok->result && ok->result->size() > kMaxPayloadBytes
                          ? fmt::format("result of {} bytes exceeds the {}-byte frame limit", ok->result->size(),
                                        kMaxPayloadBytes)
                          : fmt::format("the outcome of job {} could not be framed: {}", job_id,
                                        fmt_protocol_error(*sent));
    // A failure keeps its own retry counts; other outcomes use the counts recorded when the job
    // was taken.
    if (const auto* f = std::get_if<JobFailed>(&result)) {
      attempt.retry_count = f->retry_count;
      attempt.max_retries = f->max_retries;
    }
    sent = send_leased_frame(lease, M{M::Failure{job_id, std::move(why), attempt.retry_count, attempt.max_retries,
                                                 task_name, wall, false, false, std::nullopt}});
  }
  return sent;
}

bool AttachedLink::flush_progress() {
  std::unordered_map<std::string, int32_t> pending;
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    // Swapping the map out keeps only the latest value per job since the last flush. If the
    // connection fails partway, the values not yet sent are discarded.
    pending.swap(progress_);
  }
  for (auto& [job_id, value] : pending) {
    if (connection_failed(send_job_frame(job_id, M{M::Progress{job_id, value, std::nullopt}}))) return false;
  }
  return true;
}

// Takes the whole buffer in one swap, so the relay can keep appending while the caller sends.
std::deque<TaskLogLine> AttachedLink::take_task_logs() {
  std::deque<TaskLogLine> lines;
  std::lock_guard<std::mutex> lock(task_log_mutex_);
  lines.swap(task_logs_);
  return lines;
}

WriteResult AttachedLink::send_task_log(const TaskLogLine& line) {
  std::optional<uint64_t> extra_len;
  if (line.extra) extra_len = line.extra->size();
  M message{M::TaskLog{line.job_id, line.task_name, line.level, line.message, extra_len, std::nullopt}};
  WriteResult sent = send_job_frame(line.job_id, std::move(message), line.extra ? bytes_of(*line.extra)
                                                                                 : std::span<const uint8_t>{});
  // A line whose frame was refused, rather than lost with the connection, counts as dropped.
  if (sent && !connection_failed(sent)) dropped_task_log_lines_.fetch_add(1);
  return sent;
}

void AttachedLink::relay_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                                  std::string_view message, std::optional<std::string> extra) noexcept {
  if (!options_.side_channel) return;
  try {
    TaskLogLine line{std::string(job_id), std::string(task_name), std::string(level), std::string(message),
                     std::move(extra)};
    // A capacity of 0 acts as 1. With capacity 2 and two lines queued, the oldest is dropped and
    // counted, and the new line is appended.
    const size_t capacity = std::max<uint64_t>(options_.side_channel_capacity, 1);
    // dropped is declared before the lock_guard, so its lines are destroyed after the lock is
    // released.
    std::deque<TaskLogLine> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(task_log_mutex_);
    while (task_logs_.size() >= capacity) {
      dropped.push_back(std::move(task_logs_.front()));
      task_logs_.pop_front();
      dropped_task_log_lines_.fetch_add(1);
    }
    task_logs_.push_back(std::move(line));
  } catch (...) {
    dropped_task_log_lines_.fetch_add(1);
  }
}

void AttachedLink::relay_progress(std::string_view job_id, int32_t progress) noexcept {
  if (!options_.side_channel) return;
  try {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    // Only the newest value per job is kept, and a failure here silently loses the update.
    progress_.insert_or_assign(std::string(job_id), progress);
  } catch (...) {
  }
}

SchedulerMessage::StepAck AttachedLink::relay_step_commit(StepCommitRequest request) noexcept {
  try {
    std::chrono::nanoseconds limit = options_.step_ack_timeout;
    // A positive budget shorter than step_ack_timeout wins. For example, a 30 s timeout with
    // budget_ms 5000 gives 5 s, while budget_ms 0 keeps 30 s.
    if (request.budget_ms > 0 && std::chrono::milliseconds(request.budget_ms) < limit) {
      limit = std::chrono::milliseconds(request.budget_ms);
    }
    if (!options_.steps) {
      return refusal(request, fmt::format("step '{}' of job {} cannot be committed: the scheduler this executor is "
                                          "attached to offers no step store",
                                          request.step_key, request.job_id));
    }
    // A one-slot channel means answer_step's try_send never blocks.
    auto [answer_tx, answer_rx] = make_channel<SchedulerMessage::StepAck>(1);
    const WaiterKey key{request.job_id, request.seq};
    uint64_t serial = 0;
    const std::string ended = fmt::format(
        "the connection to the scheduler ended before step '{}' of job {} was acknowledged", request.step_key,
        request.job_id);
    {
      std::shared_ptr<StepWaiter> replaced;  // released outside the lock
      std::lock_guard<std::mutex> lock(waiters_mutex_);
      // After clear_step_waiters no new wait is registered; the commit is refused as ended
      // instead.
      if (waiters_closed_) return refusal(request, ended);
      serial = ++next_waiter_serial_;
      // A second commit with the same job and seq replaces the earlier waiter, so the earlier
      // relay no longer gets the answer. Its Unregister then sees a different serial and leaves
      // the new waiter alone.
      auto& slot = step_waiters_[key];
      replaced = std::move(slot);
      slot = std::make_shared<StepWaiter>(StepWaiter{serial, std::move(answer_tx)});
    }
    // From here on the registration is removed whatever happens, but only
    // while it is still this relay's own.
    struct Unregister {
      AttachedLink& link;
      const WaiterKey& key;
      uint64_t serial;
      ~Unregister() { link.remove_waiter(key, serial); }
    } unregister{*this, key, serial};

    M commit{M::StepCommit{request.job_id, request.seq, request.step_key, request.kind, request.wake_at,
                           request.payload.size(), std::nullopt}};
    WriteResult sent = send_job_frame(request.job_id, std::move(commit),
                                      std::span<const uint8_t>(request.payload.data(), request.payload.size()));
    // A broken connection is retryable, but a frame the encoder refused will never be sent, so
    // that refusal is Permanent.
    if (connection_failed(sent)) {
      return refusal(request, fmt::format("step '{}' of job {} could not be sent to the scheduler",
                                          request.step_key, request.job_id));
    }
    if (sent) {
      return refusal(request,
                     fmt::format("step '{}' of job {} cannot be committed: its frame was refused ({})",
                                 request.step_key, request.job_id, fmt_protocol_error(*sent)),
                     StepFailureClass::Permanent);
    }
    RecvResult<SchedulerMessage::StepAck> got = answer_rx.recv(saturating_deadline(limit));
    switch (got.status) {
      case RecvStatus::Received: {
        SchedulerMessage::StepAck ack = std::move(*got.value);
        // The ack was routed by this job and seq, so the request's values are written over
        // whatever the ack held.
        ack.job_id = request.job_id;
        ack.seq = request.seq;
        return ack;
      }
      case RecvStatus::TimedOut:
      // Empty is handled like a timeout and gives the same refusal text.
      case RecvStatus::Empty:
        return refusal(request, fmt::format("the scheduler did not acknowledge step '{}' of job {} within {}",
                                            request.step_key, request.job_id, short_duration_text(limit)));
      // Closed means the sender was released, for example by clear_step_waiters, so the refusal
      // says the connection ended.
      case RecvStatus::Closed:
        break;
    }
    return refusal(request, ended);
  } catch (const std::exception& e) {
    return refusal(request, fmt::format("step '{}' of job {} could not be relayed: {}", request.step_key,
                                        request.job_id, e.what()));
  }
}

void AttachedLink::remove_waiter(const WaiterKey& key, uint64_t serial) {
  std::shared_ptr<StepWaiter> removed;
  std::lock_guard<std::mutex> lock(waiters_mutex_);
  auto it = step_waiters_.find(key);
  if (it != step_waiters_.end() && it->second->serial == serial) {
    removed = std::move(it->second);
    step_waiters_.erase(it);
  }
}

// The waiter is erased before the answer is sent, so a duplicate or late ack for the same key
// finds nothing and returns false.
bool AttachedLink::answer_step(SchedulerMessage::StepAck ack) {
  std::shared_ptr<StepWaiter> waiter;
  {
    std::lock_guard<std::mutex> lock(waiters_mutex_);
    auto it = step_waiters_.find(WaiterKey{ack.job_id, ack.seq});
    if (it == step_waiters_.end()) return false;
    waiter = std::move(it->second);
    step_waiters_.erase(it);
  }
  (void)waiter->answer.try_send(std::move(ack));  // a relay that gave up no longer listens
  return true;
}

// Marks the table closed and releases each waiter's sender after the lock is dropped, so every
// relay still waiting can end as Closed.
void AttachedLink::clear_step_waiters() {
  std::map<WaiterKey, std::shared_ptr<StepWaiter>> cleared;  // released outside the lock
  std::lock_guard<std::mutex> lock(waiters_mutex_);
  waiters_closed_ = true;
  cleared.swap(step_waiters_);
}

}  // namespace tarvel
