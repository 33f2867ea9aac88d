/*
 * Runs the timeout watchdog and the cancel router of a prefork pool against its shared run state.
 * A sweep empties each expired slot through slot_take_if_expired, kills the child only if it is
 * still the spawn the job was written to, and sends a timed-out JobFailed. The watchdog thread
 * repeats that sweep every kWatchdogSweep by the state's clock until it is stopped or the result
 * channel closes. The router finds the child holding each cancelled job and writes a cancel frame
 * under that child's writer lock.
 */
#include "worker/prefork/watchdog.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/log.h"
#include "worker/frame_codec.h"

namespace tarvel {

bool prefork_watchdog_sweep(PreforkRunState& state, Sender<JobResult>& results, MonoTime now) {
  for (size_t i = 0; i < state.child_count; ++i) {
    std::optional<PreforkSlot> slot = slot_take_if_expired(state.slots, i, now);
    if (!slot) continue;
    log_warn(kPreforkWatchdogLogTarget, "[tarvel] prefork child {} exceeded {}ms timeout on job {}, killing", i,
             slot->timeout_ms, slot->job_id);
    PreforkChildEntry& entry = state.child(i);
    {
      std::lock_guard<std::mutex> lock(entry.process_mutex);
      // A child restarted since the write is a newer spawn with a different serial, so it is left
      // running.
      if (entry.process && entry.process->serial == slot->child_serial) kill_child(*entry.process);
    }
    state.slot_freed.notify();
    const int64_t run_ns = prefork_slot_run_time_ns(*slot, state.clock.monotonic_now());
    JobFailed failed{slot->job_id,
                     slot->task_name,
                     fmt::format("job timed out after {}ms", slot->timeout_ms),
                     slot->retry_count,
                     slot->max_retries,
                     run_ns,
                     true,
                     true,
                     prefork_slot_attempt(*slot)};
    // A closed channel stops this sweep and, through the false return, the watchdog thread too.
    if (results.send(std::move(failed)) == SendResult::Closed) return false;
  }
  return true;
}

OwnedThread spawn_prefork_watchdog(std::shared_ptr<PreforkRunState> state, Sender<JobResult> results) {
  auto body = [state = std::move(state), results = std::move(results)](const StopFlag& stop) mutable {
    const Clock& clock = state->clock;
    while (!stop.stop_requested()) {
      const Clock::TimePoint until = clock.monotonic_now() + kWatchdogSweep;
      // The sleep is retried until the clock reaches `until`, so an early wake does not shorten
      // the interval. A false return means a stop and ends the thread.
      while (clock.monotonic_now() < until) {
        if (!stop.sleep_until(clock, until)) return;
      }
      if (!prefork_watchdog_sweep(*state, results, clock.monotonic_now())) return;
    }
  };
  return OwnedThread("tarvel-prefork-watchdog", kPreforkWatchdogLogTarget, std::move(body));
}

OwnedThread spawn_prefork_cancel_router(std::shared_ptr<PreforkRunState> state, Receiver<std::string> cancels) {
  // The receiver is shared so that the stop callback can close the same receiver the body waits
  // on.
  auto shared_rx = std::make_shared<Receiver<std::string>>(std::move(cancels));
  auto body = [state = std::move(state), rx = shared_rx](const StopFlag&) {
    for (;;) {
      RecvResult<std::string> got = rx->recv();
      if (got.status != RecvStatus::Received) return;
      const std::string& job_id = *got.value;
      std::optional<size_t> child = slot_find_job(state->slots, job_id);
      if (!child) continue;
      PreforkChildEntry& entry = state->child(*child);
      std::lock_guard<std::mutex> lock(entry.writer_mutex);
      if (!entry.writer) continue;
      // A failed write is only logged; the job's slot stays as it is.
      if (WriteResult w = write_scheduler_frame(entry.writer->writer, SchedulerMessage{SchedulerMessage::Cancel{job_id}})) {
        log_warn(kPreforkLogTarget, "[tarvel] failed to forward cancel for {} to child {}: {}", job_id, *child,
                 fmt_protocol_error(*w));
      }
    }
  };
  // A stop closes the channel, which ends the wait above.
  return OwnedThread("tarvel-prefork-cancel-router", kPreforkLogTarget, std::move(body),
                     [rx = shared_rx] { rx->close(); });
}

}  // namespace tarvel
