// AttachedLink: the shared state of one running attachment, and the
// executor's side of the link the prefork pool calls while children run.
//
// Held by the result, heartbeat and reader threads, by the handle and by the
// pool's relay cells. It owns the writing end of the connection (every frame
// goes out whole under the writer lock), the per-job tables the scheduler
// filled (leases, disabled-middleware lists, step snapshots), the coalesced
// progress values, the bounded task-log queue and the step waiters.
//
// Sending: job-scoped frames carry the job's lease from the lease table;
// failure texts and task-log messages are cut to fit the header limit. A
// frame the codec still refuses writes nothing and is reported as Refused,
// which callers handle per frame; only Io means the connection is gone.
//
// Locks: the writer lock, and one lock per table; none is held while
// another is taken, and no table lock while a frame is written. `in_flight`
// is atomic and never goes below zero; the free slots a heartbeat carries
// are computed when it is built (slots - in_flight, never below 0, 0 while
// draining).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "model/job.h"
#include "model/records.h"
#include "scheduler/job_result.h"
#include "scheduler/lease_table.h"
#include "worker/executor/transport.h"
#include "worker/executor_link.h"
#include "worker/fd_stream.h"
#include "worker/protocol_error.h"

namespace tarvel {

struct TaskLogLine {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
};

// A send that failed on the connection (not one the codec refused, which
// wrote nothing and left the stream intact).
inline bool connection_failed(const WriteResult& result) {
  return result && result->kind == ProtocolError::Kind::Io;
}

// The declines' reasons.
inline constexpr std::string_view kDeclineDraining = "the executor is draining";
inline constexpr std::string_view kDeclineStopped = "the executor pool has stopped";
inline constexpr std::string_view kDeclineSaturated = "the executor pool is saturated";

struct AttachedLinkOptions {
  std::string executor_id;
  uint32_t slots = 1;
  std::chrono::nanoseconds step_ack_timeout = std::chrono::seconds(30);
  uint64_t side_channel_capacity = 4096;
  bool side_channel = false;
  bool steps = false;
};

class AttachedLink final : public ExecutorLink {
 public:
  AttachedLink(AttachedLinkOptions options, UniqueFd writer_fd, std::shared_ptr<SocketControl> control,
               Sender<Job> dispatch);

  // ExecutorLink: what the pool calls.
  void relay_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                      std::string_view message, std::optional<std::string> extra) noexcept override;
  void relay_progress(std::string_view job_id, int32_t progress) noexcept override;
  SchedulerMessage::StepAck relay_step_commit(StepCommitRequest request) noexcept override;
  std::vector<std::string> disabled_middleware(std::string_view job_id) override { return disabled_middleware_get(job_id); }
  std::vector<StepRecord> committed_steps(std::string_view job_id) override { return step_snapshot_get(job_id); }

  // A copy of the job's disabled-middleware list (empty when none).
  std::vector<std::string> disabled_middleware_get(std::string_view job_id) const;
  // The job's steps from its job_steps frame, results included; empty
  // when none came. Throws QueueError StepUnavailable carrying the parse
  // error when the snapshot was unreadable.
  std::vector<StepRecord> step_snapshot_get(std::string_view job_id) const;

  // One frame under the writer lock; a failure is logged.
  WriteResult send_frame(const ExecutorMessage& message, std::span<const uint8_t> payload = {});
  // Stamps the job's lease (or none) on a job-scoped message, cuts a
  // failure's error or a task-log's message to fit, then send_frame.
  WriteResult send_job_frame(std::string_view job_id, ExecutorMessage message,
                             std::span<const uint8_t> payload = {});
  // The same with the lease given rather than looked up.
  WriteResult send_leased_frame(std::optional<std::string> lease, ExecutorMessage message,
                                std::span<const uint8_t> payload = {});

  // Once per link: no further jobs (the dispatch queue is closed), the
  // session counts as ended, a heartbeat with 0 free slots goes out.
  void mark_draining();

  // The reader's side.
  // Takes a job in: counts it in flight, registers its lease and disabled middleware and offers
  // it to the pool, declining it when that cannot be done.
  void take_job(Job job, std::vector<std::string> disabled_middleware, std::optional<std::string> lease);
  void store_snapshot(std::string job_id, std::variant<std::vector<StepRecord>, std::string> snapshot);
  // Hands an acknowledgement to the relay waiting on it; false when none.
  bool answer_step(SchedulerMessage::StepAck ack);
  // Every waiting relay learns that the connection ended.
  void clear_step_waiters();

  // The result side.
  // Reports a job's outcome and forgets the job. An outcome of a job not in
  // flight (reported already: an older attempt's, after the newer attempt
  // was reported) is dropped with a warning.
  WriteResult send_result(JobResult result);
  void decline_job(const Job& job, std::string_view reason);
  void forget_job(std::string_view job_id);
  // The job's disabled-middleware list and step snapshot only.
  void forget_job_facts(std::string_view job_id);
  // Sends every pending progress value; false when the connection failed.
  bool flush_progress();
  // The queued task-log lines, oldest first.
  std::deque<TaskLogLine> take_task_logs();
  // Sends one line; a line the codec refuses is dropped and counted.
  WriteResult send_task_log(const TaskLogLine& line);

  // The free slots a heartbeat carries now.
  uint32_t free_slots() const;
  WriteResult send_heartbeat();

  const std::string& executor_id() const noexcept { return options_.executor_id; }
  uint32_t slots() const noexcept { return options_.slots; }
  bool side_channel() const noexcept { return options_.side_channel; }
  bool steps() const noexcept { return options_.steps; }
  const std::shared_ptr<LeaseTable>& leases() const noexcept { return leases_; }
  const std::shared_ptr<SocketControl>& control() const noexcept { return control_; }

  uint32_t in_flight() const noexcept { return in_flight_.load(); }
  uint64_t dropped_task_log_lines() const noexcept { return dropped_task_log_lines_.load(); }
  bool draining() const noexcept { return draining_.load(); }
  bool closed() const noexcept { return closed_.load(); }
  void set_closed() noexcept { closed_.store(true); }
  bool results_done() const noexcept { return results_done_.load(); }
  void set_results_done() noexcept { results_done_.store(true); }

 private:
  // A relay's registration. The relay keeps only the serial: the map holds
  // the sole sender, so removing the entry closes the relay's queue.
  struct StepWaiter {
    uint64_t serial = 0;
    Sender<SchedulerMessage::StepAck> answer;
  };
  using WaiterKey = std::pair<std::string, int32_t>;

  void remove_waiter(const WaiterKey& key, uint64_t serial);

  const AttachedLinkOptions options_;
  const std::shared_ptr<SocketControl> control_;
  const std::shared_ptr<LeaseTable> leases_ = std::make_shared<LeaseTable>();

  std::mutex writer_mutex_;
  UniqueFd writer_fd_;   // guarded by writer_mutex_ (closed with the link)
  FdByteWriter writer_;  // guarded by writer_mutex_

  std::mutex dispatch_mutex_;
  std::optional<Sender<Job>> dispatch_;  // guarded by dispatch_mutex_; emptied by draining

  std::mutex progress_mutex_;
  std::unordered_map<std::string, int32_t> progress_;  // guarded by progress_mutex_

  std::mutex task_log_mutex_;
  std::deque<TaskLogLine> task_logs_;  // guarded by task_log_mutex_; at most the capacity
  std::atomic<uint64_t> dropped_task_log_lines_{0};

  mutable std::mutex middleware_mutex_;
  std::unordered_map<std::string, std::vector<std::string>> disabled_middleware_;  // guarded

  mutable std::mutex snapshots_mutex_;
  std::unordered_map<std::string, std::variant<std::vector<StepRecord>, std::string>> snapshots_;  // guarded

  std::mutex waiters_mutex_;
  std::map<WaiterKey, std::shared_ptr<StepWaiter>> step_waiters_;  // guarded by waiters_mutex_

  // The jobs taken and not yet reported or declined, with what a failure
  // in their name needs. A job sent again while in flight (a new attempt)
  // replaces its entry: the pool refuses the older attempt's outcome.
  struct InFlight {
    std::string task_name;
    int32_t retry_count = 0;
    int32_t max_retries = 0;
    // Dispatches of the job not yet reported: more than one when the
    // scheduler sent it again while an earlier attempt still ran.
    uint32_t attempts = 1;
    // One attempt was reported (and counted out of in_flight_); the entry
    // and the job's lease stay while another attempt is out, so the pool
    // keeps refusing that attempt's frames under its older lease.
    bool reported = false;
  };
  std::mutex in_flight_mutex_;
  std::unordered_map<std::string, InFlight> in_flight_jobs_;  // guarded by in_flight_mutex_
  std::atomic<uint32_t> in_flight_{0};                        // its size, for readers without the lock
  bool waiters_closed_ = false;                               // guarded by waiters_mutex_
  uint64_t next_waiter_serial_ = 0;                           // guarded by waiters_mutex_
  std::atomic<bool> draining_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> results_done_{false};
};

// The terminal message a result is reported as (no lease yet).
ExecutorMessage executor_message_of_result(const JobResult& result);

}  // namespace tarvel
