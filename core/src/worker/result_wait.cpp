/*
 * Implements the result loop's waits on the result channel and the drain-deadline check.
 */
#include "worker/result_wait.h"

namespace tarvel {

ResultWait drain_wait_for_results(Receiver<JobResult>& results, std::chrono::milliseconds timeout) {
  ResultWait out{ResultWaitKind::Results, {}};
  switch (results.recv_all(out.batch, std::chrono::steady_clock::now() + timeout)) {
    case RecvStatus::Received:
      return out;
    case RecvStatus::Closed:
      return {ResultWaitKind::Disconnected, {}};
    // Any status other than Received or Closed is treated as a timeout.
    default:
      return {ResultWaitKind::TimedOut, {}};
  }
}

ResultWait wait_for_results(RunControl& control, Receiver<JobResult>& results, std::chrono::milliseconds timeout) {
  if (control.is_shutdown_requested()) return {ResultWaitKind::Shutdown, {}};
  return drain_wait_for_results(results, timeout);
}

bool drain_expired(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now,
                   uint64_t limit_secs) {
  // At or before the start, only a zero limit has expired.
  if (now <= start) return limit_secs == 0;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  // Truncated to whole seconds: 1.9 s against a 2 s limit counts as 1, so it has not yet expired.
  return static_cast<uint64_t>(whole) >= limit_secs;
}

}  // namespace tarvel
