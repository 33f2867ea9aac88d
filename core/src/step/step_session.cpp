/*
 * Carries one attempt's durable steps from load to commit. Opening loads the job's recorded steps
 * through the store, checks that their seqs run 0, 1, 2, ... and builds the StepSequence over
 * them. Each commit checks the limits against the counters kept in that sequence, calls the store,
 * then clears the pending step and raises the counters. session_commit_run expects a step that
 * sequence_begin_run has already handed out, while session_commit_sleep begins its own step.
 * Finishing compares the claimed flags with the record and logs the steps this attempt never
 * reached.
 */
#include "step/step_session.h"

#include <fmt/format.h>

#include "common/checked.h"
#include "common/error.h"
#include "common/log.h"
#include "step/key.h"
#include "step/unrun_steps.h"

namespace tarvel {

namespace {

constexpr std::string_view kLogTarget = "tarvel_core::step::session";

// The saturating add keeps a count already at the top of uint64_t from wrapping to 0 and passing.
// Example: step_count 9 and max_steps 10 give next 10, which passes; step_count 10 gives 11, which
// is refused.
void check_step_count(const StepSessionCore& s, const std::string& step_key, const StepLimits& limits) {
  const uint64_t next = saturating_add<uint64_t>(s.sequence.step_count, 1);
  if (next > limits.max_steps) {
    throw QueueError::step_limit_exceeded(step_key, kStepCountLimit, next, limits.max_steps);
  }
}

}  // namespace

StepSessionCore step_session_open(std::unique_ptr<StepStore> store, const Job& job,
                                  const StepLimits& limits) {
  // Checked before any load, so a backend without steps fails as a configuration error naming the
  // job.
  if (!store->implements_steps()) {
    throw QueueError::config(
        fmt::format("job {} uses durable steps, which this storage backend does not implement", job.id));
  }
  std::vector<StepRecord> records = store->load_steps(job.id, job.namespace_);
  for (size_t i = 0; i < records.size(); ++i) {
    // Each record must hold the seq of its position. Example: seqs 0, 1, 3 fail at position 2 with
    // seq 3. This gives StepSequence::build its recorded[i].seq == i invariant.
    if (records[i].seq < 0 || static_cast<size_t>(records[i].seq) != i) {
      throw QueueError::config(fmt::format("job {} has a hole in its step sequence: position {} holds seq {}",
                                           job.id, i, records[i].seq));
    }
  }
  StepSessionCore s;
  s.job_id = job.id;
  s.sequence = StepSequence::build(job.id, std::move(records));
  s.run_key = derive_run_key(job.id, job.metadata);
  s.job_namespace = job.namespace_;
  s.store = std::move(store);
  s.limits = limits;
  return s;
}

bool session_commit_run(StepSessionCore& s, const std::string& step_key, int32_t seq, StepKind kind,
                        const Bytes& result) {
  // Clamped on each commit rather than stored clamped. The unclamped s.limits is still what goes
  // to the store.
  const StepLimits limits = clamp_step_limits(s.limits);
  const uint64_t len = result.size();
  // Checks run per-step bytes, then count, then total bytes, and the first one that fails names
  // the error. All of them come before the store call, so a refusal leaves the step pending and
  // the counters untouched.
  if (len > limits.max_step_bytes) {
    throw QueueError::step_limit_exceeded(step_key, kStepBytesLimit, len, limits.max_step_bytes);
  }
  check_step_count(s, step_key, limits);
  // Only computed here. total_bytes is raised further down, after the store and the sequence have
  // both accepted the step.
  const uint64_t total = saturating_add(s.sequence.total_bytes, len);
  if (total > limits.max_total_bytes) {
    throw QueueError::step_limit_exceeded(step_key, kTotalBytesLimit, total, limits.max_total_bytes);
  }
  // A store failure (ClaimLost, StepDivergence) throws before sequence_commit_step, so the step
  // stays pending and neither counter moves.
  const bool already =
      s.store->commit_run(StepCommit{s.job_id, step_key, seq, kind, result}, s.limits, s.job_namespace);
  sequence_commit_step(s.sequence, step_key, seq, kind);
  s.sequence.step_count = saturating_add<uint64_t>(s.sequence.step_count, 1);
  s.sequence.total_bytes = total;
  return already;
}

SessionSleep session_commit_sleep(StepSessionCore& s, const std::optional<std::string>& name,
                                  const std::optional<std::string>& key, int64_t wake_at, int64_t now) {
  // An elapsed recorded sleep returns at once: not asleep, with its recorded deadline, and with no
  // limit check and no store call.
  SleepDecision decision = sequence_begin_sleep(s.sequence, name, key, now);
  if (const auto* elapsed = std::get_if<SleepElapsed>(&decision)) {
    return SessionSleep{false, elapsed->wake_at, elapsed->step_key};
  }
  std::string step_key;
  int32_t seq = 0;
  const bool fresh = std::holds_alternative<StepNew>(decision);
  // Only a new sleep is held to the limits. A resumed sleep is one the record already holds.
  if (fresh) {
    const StepNew& n = std::get<StepNew>(decision);
    step_key = n.step_key;
    seq = n.seq;
    const StepLimits limits = clamp_step_limits(s.limits);
    check_step_count(s, step_key, limits);
    // A sleep adds no bytes, so this refuses only when the total already exceeds the clamped cap.
    // A total exactly at the cap passes.
    if (s.sequence.total_bytes > limits.max_total_bytes) {
      throw QueueError::step_limit_exceeded(step_key, kTotalBytesLimit, s.sequence.total_bytes,
                                            limits.max_total_bytes);
    }
  } else {
    const SleepResume& r = std::get<SleepResume>(decision);
    step_key = r.step_key;
    seq = r.seq;
  }
  // The store may settle on a deadline other than wake_at, and the returned SessionSleep carries
  // the settled one.
  const SleepCommit settled = s.store->commit_sleep(
      StepCommit{s.job_id, step_key, seq, StepKind::Sleep, std::nullopt}, wake_at, s.limits, s.job_namespace);
  sequence_commit_step(s.sequence, step_key, seq, StepKind::Sleep);
  // The count rises only when the store wrote a new record, so a resumed sleep that the store
  // answers as already is not counted twice.
  if (!settled.already) s.sequence.step_count = saturating_add<uint64_t>(s.sequence.step_count, 1);
  return SessionSleep{true, settled.wake_at, std::move(step_key)};
}

// The catch-all keeps the noexcept promise, since building or writing the warning may throw.
void step_session_finish(const StepSessionCore& s) noexcept {
  try {
    std::vector<std::string> recorded;
    recorded.reserve(s.sequence.recorded.size());
    for (const StepRecord& r : s.sequence.recorded) recorded.push_back(r.step_key);
    // claimed[i] belongs to recorded[i]. begun holds the keys this attempt asked for and fills the
    // "ran" list of the message.
    const std::vector<std::string> unrun = unrun_step_keys(recorded, s.sequence.claimed);
    // Returns before formatting the message when there is nothing to report or warnings are off.
    if (unrun.empty() || !log_enabled(LogLevel::Warn)) return;
    log_write(LogLevel::Warn, kLogTarget, unrun_steps_warning(s.job_id, unrun, recorded, s.sequence.begun));
  } catch (...) {
    // Only a warning was at stake.
  }
}

}  // namespace tarvel
