// The native states of the durable-step host classes, and how the step
// handles and the step session make instances of each other's classes.
//
// StepSession holds the core session behind one mutex. Every method except
// finish releases the interpreter lock, then takes the mutex, so the order is
// always mutex before lock: a relay store's commit, which runs under the
// mutex, can then take the interpreter lock to call the host's relay.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/args.h"
#include "binding/ref.h"
#include "model/bytes.h"
#include "step/step_session.h"
#include "storage/storage.h"

namespace tarvel::py {

// What begin_run decided: the memoized result, or the pending step that
// commit_run must be handed back.
struct StepDecisionState {
  std::optional<Bytes> memoized;
  std::string step_key;
  std::string idempotency_key;
  std::optional<PendingStep> pending;
};

struct StepSleepOutcomeState {
  bool elapsed = false;
  std::string step_key;
  int64_t wake_at = 0;
};

// The arguments of `open_step_session(job_id, attempt)`, alike on
// WorkerSteps and AttachedSteps.
struct OpenStepSessionArgs {
  std::string job_id;
  int32_t attempt = 0;
};

inline constexpr Param kOpenStepSessionParams[] = {
    {.name = "job_id", .field = field<&OpenStepSessionArgs::job_id>},
    {.name = "attempt", .field = field<&OpenStepSessionArgs::attempt>},
};

Ref new_step_decision(StepDecisionState state);
Ref new_step_sleep_outcome(StepSleepOutcomeState state);
// A StepSession over an opened core session.
Ref new_step_session(StepSessionCore core);

// A WorkerSteps handle: the claim owner its sessions commit under, the
// queue's namespace and a clone of its storage.
Ref new_worker_steps(std::string owner, std::optional<std::string> job_namespace, Storage storage);
// The handle a prefork child inherits: owner from TARVEL_CLAIM_OWNER; None
// when the variable is unset, empty or not valid UTF-8.
Ref worker_steps_from_env(const Storage& storage, const std::optional<std::string>& job_namespace);

}  // namespace tarvel::py
