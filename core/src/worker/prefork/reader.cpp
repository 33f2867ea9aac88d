/*
 * Runs the read loop of one prefork child. Reader pulls frames off the child's output and passes
 * each through a fixed order of checks (lease, side channel, step commit, terminal result); the
 * first check that claims a frame ends its handling. Slot ownership decides who reports: a result
 * is sent only after this reader empties the child's slot for its own serial, and every emptying
 * notifies slot_freed so a held job can be placed. Step answers go back over the child's writer
 * under its writer lock, and only while that writer belongs to this spawn.
 */
#include "worker/prefork/reader.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "common/log.h"
#include "common/utf8.h"
#include "storage/storage_ops.h"
#include "worker/frame_codec.h"
#include "worker/step_failure_class.h"

namespace tarvel {

namespace {

using M = ExecutorMessage;

// The job a job-scoped frame belongs to and the lease it carries; nothing
// for hello and heartbeat.
struct JobScope {
  // Both pointers point into the visited message, so a JobScope must not outlive the message it
  // came from.
  const std::string* job_id;
  const std::optional<std::string>* lease;
};

std::optional<JobScope> job_scope(const ExecutorMessage& message) {
  return std::visit(
      [](const auto& m) -> std::optional<JobScope> {
        using T = std::decay_t<decltype(m)>;
        // Every other alternative must have job_id and lease members, because the else branch is
        // instantiated for each of them.
        if constexpr (std::is_same_v<T, M::Hello> || std::is_same_v<T, M::Heartbeat>) {
          return std::nullopt;
        } else {
          return JobScope{&m.job_id, &m.lease};
        }
      },
      message.value);
}

bool is_terminal(const ExecutorMessage& m) {
  return std::holds_alternative<M::Success>(m.value) || std::holds_alternative<M::Failure>(m.value) ||
         std::holds_alternative<M::Cancelled>(m.value) || std::holds_alternative<M::Slept>(m.value);
}

// Bytes as UTF-8 text, each byte that starts no well-formed sequence
// replaced by U+FFFD.
std::string utf8_replacing(const Bytes& bytes) {
  // Reads the bytes in place as chars; only the returned string is new.
  return utf8_replacing_invalid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The worker's line for a job's end, as the worker's threads write it for
// their own jobs (a cancelled one is told by the result handler).
void log_outcome(const JobResult& result) {
  // A Cancelled result matches no branch and logs nothing here.
  if (const auto* ok = std::get_if<JobSucceeded>(&result)) {
    log_info(kTaskLogTarget, "[tarvel] Task {}[{}] succeeded in {:.3f}s", ok->task_name, ok->job_id,
             static_cast<double>(ok->wall_time_ns) / 1e9);
  } else if (const auto* failed = std::get_if<JobFailed>(&result)) {
    log_error(kTaskFailureLogTarget, "[tarvel] Task {}[{}] failed: {}", failed->task_name, failed->job_id,
              failed->error);
  } else if (const auto* slept = std::get_if<JobSlept>(&result)) {
    log_info(kTaskFailureLogTarget, "[tarvel] Task {}[{}] sleeping until {}", slept->task_name, slept->job_id,
             slept->wake_at);
  }
}

class Reader {
 public:
  // The references stay bound to this child's entry for the reader's lifetime; the state is kept
  // alive by the shared_ptr in the args.
  explicit Reader(PreforkReaderArgs& a) : a_(a), state_(*a.state), entry_(state_.child(a.child)) {}

  void run() {
    for (;;) {
      // Every read error ends the loop through end_of_output, including a clean close of the
      // stream.
      ProtocolResult<ExecutorFrame> got = read_executor_frame(*a_.reader);
      if (!got) {
        end_of_output(got.error());
        return;
      }
      ExecutorFrame frame = std::move(got.value());
      // The lease check comes first, so a superseded attempt can neither relay lines, commit steps
      // nor report a result.
      if (!prefork_lease_is_current(a_.lease_table.get(), frame.message)) {
        refuse_stale(frame.message);
        continue;
      }
      if (relay_side_channel(frame)) continue;
      if (handle_step_commit(frame)) continue;
      if (!is_terminal(frame.message)) continue;  // hello, heartbeat
      std::optional<JobResult> result = executor_frame_to_job_result(std::move(frame.message), std::move(frame.payload));
      // A terminal frame that yields no result leaves the slot occupied.
      if (!result) continue;
      std::optional<PreforkSlot> slot =
          slot_take_job(state_.slots, a_.child, a_.serial, result_job_id(*result));
      if (!slot) continue;
      state_.slot_freed.notify();
      log_outcome(*result);
      // The attempt recorded in the slot replaces whatever the result carried.
      set_result_attempt(*result, prefork_slot_attempt(*slot));
      if (a_.results.send(std::move(*result)) == SendResult::Closed) return;
    }
  }

 private:
  void end_of_output(const ProtocolError& error) {
    // Stored before the slot is taken and before the notify, so a woken run thread sees this
    // serial and places no job on the spawn.
    entry_.reader_ended.store(a_.serial);
    state_.reader_ended.notify();
    const std::string text = fmt_protocol_error(error);
    // Only Closed counts as an orderly end; every other error kind means the stream is corrupt.
    const bool clean = error.kind == ProtocolError::Kind::Closed;
    // A child that closes its output after the pool's shutdown frame did
    // what it was asked: that is no warning.
    log_at(clean && state_.stopping.load() ? LogLevel::Debug : LogLevel::Warn, kPreforkLogTarget,
           "[tarvel] prefork child {} reader error: {}", a_.child, text);
    if (!clean) {
      std::lock_guard<std::mutex> lock(entry_.process_mutex);
      // Kills only when the process record is still this spawn; a restarted successor with a newer
      // serial is left running.
      if (entry_.process && entry_.process->serial == a_.serial) kill_child(*entry_.process);
    }
    // Taken by serial rather than job id: whatever job this spawn holds is reported, and an empty
    // slot means there is nothing to report.
    std::optional<PreforkSlot> slot = slot_take_serial(state_.slots, a_.child, a_.serial);
    if (!slot) return;
    state_.slot_freed.notify();
    std::string why = clean ? fmt::format("prefork child {} exited while running job {}", a_.child, slot->job_id)
                            : fmt::format("prefork child {} sent an unreadable frame while running job {}: {}",
                                          a_.child, slot->job_id, text);
    a_.results.send(JobFailed{slot->job_id, slot->task_name, std::move(why), slot->retry_count,
                              slot->max_retries,
                              prefork_slot_run_time_ns(*slot, state_.clock.monotonic_now()), true, false,
                              prefork_slot_attempt(*slot)});
  }

  void refuse_stale(const ExecutorMessage& message) {
    // job_scope has a value here because prefork_lease_is_current returns true for hello and
    // heartbeat, so only job-scoped frames are refused.
    const JobScope scope = *job_scope(message);
    log_error(kPreforkLogTarget,
              "[tarvel] prefork child {} answered for job {} under a lease that is no longer current; refusing "
              "it \u2014 the job was re-dispatched while that attempt was still running",
              a_.child, *scope.job_id);
    if (const auto* commit = std::get_if<M::StepCommit>(&message.value)) {
      answer_step(step_ack_from_error(commit->job_id, commit->seq, QueueError::claim_lost(commit->job_id)));
    } else if (is_terminal(message)) {
      // The slot is freed so the child can take new work, but the superseded attempt's result is
      // never sent. Progress and task-log frames reach neither branch and are dropped.
      if (slot_take_job(state_.slots, a_.child, a_.serial, *scope.job_id)) state_.slot_freed.notify();
    }
  }

  bool relay_side_channel(ExecutorFrame& frame) {
    auto* progress = std::get_if<M::Progress>(&frame.message.value);
    auto* log = std::get_if<M::TaskLog>(&frame.message.value);
    if (!progress && !log) return false;
    std::optional<std::string> extra;
    // The extra text is decoded only when the line declares extra bytes; invalid bytes become
    // U+FFFD.
    if (log && log->extra_len) extra = utf8_replacing(frame.payload);
    // The link is read on every frame, so a relay installed mid-run takes effect from the next
    // line.
    if (std::shared_ptr<ExecutorLink> link = state_.side_channel->get()) {
      if (progress) {
        link->relay_progress(progress->job_id, progress->progress);
      } else {
        link->relay_task_log(log->job_id, log->task_name, log->level, log->message, std::move(extra));
      }
    } else if (state_.job_store) {
      store_side_line(progress, log, extra);
    }
    return true;
  }

  // Stores a progress value or task-log line on its job, as a job on the
  // worker's threads stores its own, while this child still runs the job:
  // a line of an attempt that ended (or of a predecessor of this child) is
  // dropped, as one under a superseded lease was refused above.
  void store_side_line(const M::Progress* progress, const M::TaskLog* log, const std::optional<std::string>& extra) {
    const std::string& job_id = progress ? progress->job_id : log->job_id;
    const char* what = progress ? "progress" : "task log line";
    const std::optional<PreforkSlot> running = slot_snapshot(state_.slots, a_.child);
    // The serial test rejects lines from a predecessor spawn; the job id test rejects lines of an
    // attempt that has already ended.
    if (!running || running->child_serial != a_.serial || running->job_id != job_id) {
      log_debug(kPreforkLogTarget, "[tarvel] dropping the {} of job {} from prefork child {}, which no longer runs it",
                what, job_id, a_.child);
      return;
    }
    const PreforkJobStore& store = *state_.job_store;
    // A storage failure loses only that line; the reader keeps reading.
    try {
      if (progress) {
        storage_update_progress(store.storage, job_id, progress->progress, store.scope);
      } else {
        storage_write_task_log(store.storage, job_id, log->task_name, log->level, log->message, extra, store.scope,
                               state_.clock.now_millis());
      }
    } catch (const std::exception& e) {
      log_warn(kPreforkLogTarget, "[tarvel] could not store the {} of job {} from prefork child {}: {}", what, job_id,
               a_.child, e.what());
    }
  }

  bool handle_step_commit(ExecutorFrame& frame) {
    auto* commit = std::get_if<M::StepCommit>(&frame.message.value);
    if (!commit) return false;
    std::optional<PreforkSlot> running = slot_snapshot(state_.slots, a_.child);
    // Same ownership test as for side lines; a refusal is answered as a lost claim so the child
    // does not wait.
    if (!running || running->child_serial != a_.serial || running->job_id != commit->job_id) {
      log_warn(kPreforkLogTarget,
               "[tarvel] prefork child {} committed step '{}' of job {}, which it is not running; refusing it",
               a_.child, commit->step_key, commit->job_id);
      answer_step(step_ack_from_error(commit->job_id, commit->seq, QueueError::claim_lost(commit->job_id)));
      return true;
    }
    std::shared_ptr<ExecutorLink> link = state_.step_relay->get();
    // Relaying needs all three: a step link, a pool that relays steps, and a spawn that offered
    // "steps" at its handshake.
    if (link && state_.relays_steps && entry_.steps_capable.load()) {
      StepCommitRequest request{commit->job_id, commit->seq,  commit->step_key, commit->kind,
                                commit->wake_at, std::move(frame.payload), 0};
      answer_step(link->relay_step_commit(std::move(request)));
      return true;
    }
    log_warn(kPreforkLogTarget,
             "[tarvel] prefork child {} committed step '{}' of job {}, but this pool relays no steps; refusing it",
             a_.child, commit->step_key, commit->job_id);
    answer_step(step_ack_from_error(
        commit->job_id, commit->seq,
        QueueError::unavailable(fmt::format(
            "step '{}' of job {} cannot be committed: this worker relays no durable steps", commit->step_key,
            commit->job_id))));
    return true;
  }

  void answer_step(SchedulerMessage::StepAck ack) {
    std::lock_guard<std::mutex> lock(entry_.writer_mutex);
    // A writer with another serial belongs to a restarted child, which must not receive an answer
    // meant for its predecessor.
    if (!entry_.writer || entry_.writer_serial != a_.serial) {
      log_warn(kPreforkLogTarget, "[tarvel] no live writer to answer prefork child {}'s step", a_.child);
      return;
    }
    // A non-empty WriteResult is a write error; it is only logged, and the child is not killed for
    // it.
    if (WriteResult w = write_scheduler_frame(entry_.writer->writer, SchedulerMessage{std::move(ack)})) {
      log_warn(kPreforkLogTarget, "[tarvel] could not answer a step commit from prefork child {}: {}", a_.child,
               fmt_protocol_error(*w));
    }
  }

  PreforkReaderArgs& a_;
  PreforkRunState& state_;
  PreforkChildEntry& entry_;
};

}  // namespace

// The frame is current when there is no table, the frame is hello or heartbeat, or the table does
// not know the job. Otherwise its lease must equal the table's: with "b" in the table, a frame
// carrying "a", or no lease at all, is stale.
bool prefork_lease_is_current(const LeaseTable* table, const ExecutorMessage& message) {
  if (!table) return true;
  std::optional<JobScope> scope = job_scope(message);
  if (!scope) return true;
  std::optional<std::string> current = lease_table_get(*table, *scope->job_id);
  if (!current) return true;
  return *scope->lease && **scope->lease == *current;
}

SchedulerMessage::StepAck step_ack_from_error(std::string job_id, int32_t seq, const QueueError& error) {
  SchedulerMessage::StepAck ack;
  ack.job_id = std::move(job_id);
  ack.seq = seq;
  ack.ok = false;
  // A refusal is never reported as a step already committed.
  ack.already = false;
  ack.error = error.message();
  // The class is derived from the error, so the child can tell a lost claim from an unavailable
  // relay.
  ack.failure = step_failure_class_of(error);
  return ack;
}

void prefork_child_reader(PreforkReaderArgs& args) noexcept {
  try {
    Reader(args).run();
    // After end_of_output this stores the same serial again; after the result channel closes, this
    // is the only place the serial is stored.
    args.state->child(args.child).reader_ended.store(args.serial);
  } catch (const std::exception& e) {
    log_error(kPreforkLogTarget, "[tarvel] prefork child {} reader failed: {}", args.child, e.what());
  } catch (...) {
    log_error(kPreforkLogTarget, "[tarvel] prefork child {} reader failed", args.child);
  }
}

}  // namespace tarvel
