// StepSessionCore: the durable-step state of one attempt of one job.
//
// Opened when the task first needs its steps: it loads what earlier attempts
// committed, decides each step through the StepSequence, holds new steps to
// the limits before any store call, commits them through its StepStore, and
// at the end warns about recorded steps the code no longer reached.
//
// Limits: the configured StepLimits, each clamped to its ceiling
// (clamp_step_limits) at every commit. step_count and total_bytes live in the
// sequence, so the checks cost no storage access; replayed steps never count
// against them.
//
// No lock of its own: the host class holds it behind one mutex. Every
// operation runs on the calling thread and may block on its store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/job.h"
#include "model/step_commit.h"
#include "step/step_sequence.h"
#include "step/step_store.h"

namespace tarvel {

struct StepSessionCore {
  std::string job_id;
  std::string run_key;
  StepSequence sequence;
  std::optional<std::string> job_namespace;
  std::unique_ptr<StepStore> store;
  StepLimits limits;
};

// What a sleep came to: asleep (committed; the attempt must end) with the
// deadline storage settled on, or not (recorded earlier and elapsed).
struct SessionSleep {
  bool asleep = false;
  int64_t wake_at = 0;
  std::string step_key;
};

// Opens the session of `job`'s current attempt over `store` (released when
// opening fails). Refuses a store without steps, and a record whose seqs do
// not run 0, 1, 2, ... ("hole"). Throws QueueError.
StepSessionCore step_session_open(std::unique_ptr<StepStore> store, const Job& job, const StepLimits& limits);

// Commits the new run step `sequence_begin_run` handed out. Limit refusals
// come before the store is called and leave the step pending. Returns the
// store's `already`.
bool session_commit_run(StepSessionCore& session, const std::string& step_key, int32_t seq, StepKind kind,
                        const Bytes& result);

// Begins a sleep step and commits it, unless it was recorded earlier and its
// deadline has passed at `now` (then the store is not called).
SessionSleep session_commit_sleep(StepSessionCore& session, const std::optional<std::string>& name,
                                  const std::optional<std::string>& key, int64_t wake_at, int64_t now);

// Logs the unrun-step warning under tarvel_core::step::session when recorded
// steps were never asked for. Never fails; may be called again.
void step_session_finish(const StepSessionCore& session) noexcept;

}  // namespace tarvel
