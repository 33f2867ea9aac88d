// WorkerSteps: the step handle of a process that holds the job's execution
// claim (a worker, or a prefork child it spawned). It checks the attempt
// against the stored job and opens the step session over the job's own
// storage; the store's claim check at each commit covers the claim itself.
#include <Python.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/error.h"
#include "common/utf8.h"
#include "module/classes.h"
#include "step/storage_step_store.h"
#include "steps/step_classes.h"
#include "steps/step_errors.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// The claim owner the steps commit under, the namespace the job is looked up in, and the storage
// that both the lookup and the step store use.
struct WorkerStepsState {
  std::string owner;
  std::optional<std::string> job_namespace;
  Storage storage;
};

// Read by worker_steps_from_env; if it is unset, empty or not valid UTF-8, no handle is made.
constexpr const char* kClaimOwnerVariable = "TARVEL_CLAIM_OWNER";

constexpr Callable kOpen = {
    .class_name = "WorkerSteps",
    .name = "open_step_session",
    .params = kOpenStepSessionParams,
    .doc =
        "Open the durable-step session for one attempt of `job_id`.\n\n"
        "Refuses a job that is gone or on another attempt; the claim itself is\n"
        "checked at each commit.",
};

// A shared borrow of self lasts for the whole call, so the state reference stays valid. The
// lookup, the attempt check and the session open all run without the interpreter lock.
Ref open_step_session(PyObject* self, const OpenStepSessionArgs& a) {
  SharedBorrow borrow(self);
  const WorkerStepsState& s = state_of<WorkerStepsState>(self);
  try {
    StepSessionCore core = without_gil([&] {
      std::optional<Job> job = storage_get_job(s.storage, a.job_id, s.job_namespace);
      if (!job) throw QueueError::claim_lost(fmt::format("job {} no longer exists", a.job_id));
      // The attempt must equal the stored retry_count. For example, with a stored count of 2 and a
      // caller's attempt of 1, claim_lost is thrown and no session opens.
      if (job->retry_count != a.attempt) {
        throw QueueError::claim_lost(
            fmt::format("job {} is on attempt {} and this one is {}", a.job_id, job->retry_count, a.attempt));
      }
      // The cast follows the equality check, so the claim carries the stored attempt number.
      AttemptClaim claim{s.owner, static_cast<uint32_t>(a.attempt), std::nullopt};
      return step_session_open(std::make_unique<StorageStepStore>(s.storage, std::move(claim)), *job,
                               kDefaultStepLimits);
    });
    // The lambda has returned by this point, so the Python session object is built with the
    // interpreter lock held again.
    return new_step_session(std::move(core));
  } catch (const QueueError& e) {
    // A QueueError from the lookup, the check or the open is passed to raise_step_error instead of
    // escaping as a C++ exception.
    raise_step_error(e);
  }
}

// Only owner is exposed; the namespace and the storage stay inside the handle.
PyGetSetDef g_getset[] = {
    readonly_member<WorkerStepsState, &WorkerStepsState::owner>(
        "owner", "The claim owner this handle's steps commit under."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    fast_method<kOpen, &open_step_session>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "WorkerSteps",
    .doc = "The storage handle and execution claim one worker opens its steps under.",
    .basicsize = basicsize_of<WorkerStepsState>(),
    .dealloc = &dealloc_instance<WorkerStepsState>,
    .methods = g_methods,
    .getset = g_getset,
};

}  // namespace

ClassSlot& worker_steps_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

Ref new_worker_steps(std::string owner, std::optional<std::string> job_namespace, Storage storage) {
  return new_instance(worker_steps_class(),
                      WorkerStepsState{std::move(owner), std::move(job_namespace), std::move(storage)});
}

Ref worker_steps_from_env(const Storage& storage, const std::optional<std::string>& job_namespace) {
  const char* owner = std::getenv(kClaimOwnerVariable);
  // A process with no claim owner gets None instead of an error.
  if (!owner || !*owner || !utf8_valid(owner)) return none();
  return new_worker_steps(owner, job_namespace, storage);
}

}  // namespace tarvel::py
