// PyQueue's operations on one job named by its id: lookup, cancellation,
// the cancel request, dependency edges, progress, requeue and replay.
//
// Each is a thin route to the store's operation of the same name, with the
// queue's namespace (requeue_job takes none: it acts on a job of any
// namespace). Storage calls run with the interpreter lock released; a
// QueueError reaches the host as RuntimeError with its text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "model/job_metadata.h"
#include "queue/on_storage.h"
#include "queue/py_job.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// The arguments of the methods that take a job id alone.
struct JobIdArgs {
  std::string job_id;
};

constexpr Param kJobIdParams[] = {
    {.name = "job_id", .field = field<&JobIdArgs::job_id>},
};

// The storage operation `op(storage, job_id, namespace)` for the queue
// `self` (on_storage.h).
template <typename Op>
auto on_job(PyObject* self, const std::string& job_id, Op&& op) {
  return on_storage(
      self, [&](const Storage& storage, const NamespaceScope& scope) { return op(storage, job_id, scope); });
}

constexpr Callable kGetJob = {
    .class_name = "PyQueue",
    .name = "get_job",
    .params = kJobIdParams,
    .doc = "Get a job by ID.",
};

Ref get_job(PyObject* self, const JobIdArgs& a) {
  std::optional<Job> job = on_job(self, a.job_id, storage_get_job);
  if (!job) return none();
  return new_py_job_object(std::move(*job));
}

struct JobIdsArgs {
  std::vector<std::string> job_ids;
};

constexpr Param kJobIdsParams[] = {
    {.name = "job_ids", .field = field<&JobIdsArgs::job_ids>},
};

constexpr Callable kGetJobs = {
    .class_name = "PyQueue",
    .name = "get_jobs",
    .params = kJobIdsParams,
    .doc =
        "Get many jobs by ID in one read: a list in the order of job_ids, each\n"
        "item what get_job returns for that id (None for a job not found).",
};

Ref get_jobs(PyObject* self, const JobIdsArgs& a) {
  std::vector<std::optional<Job>> jobs = on_storage(
      self, [&](const Storage& storage, const NamespaceScope& scope) {
        return storage_get_jobs(storage, a.job_ids, scope);
      });
  return new_list(jobs.size(),
                  [&](size_t i) { return jobs[i] ? new_py_job_object(std::move(*jobs[i])) : none(); });
}

constexpr Callable kGetJobStatuses = {
    .class_name = "PyQueue",
    .name = "get_job_statuses",
    .params = kJobIdsParams,
    .doc =
        "Get the statuses of many jobs by ID in one read: a list in the order of\n"
        "job_ids, each item the status of the job get_jobs returns for that id\n"
        "(None for a job not found). Reads less than get_jobs where the store\n"
        "keeps statuses apart from the jobs.",
};

Ref get_job_statuses(PyObject* self, const JobIdsArgs& a) {
  std::vector<std::optional<JobStatus>> statuses = on_storage(
      self, [&](const Storage& storage, const NamespaceScope& scope) {
        return storage_get_job_statuses(storage, a.job_ids, scope);
      });
  return new_list(statuses.size(), [&](size_t i) {
    return statuses[i] ? to_host(job_status_host_text(*statuses[i])) : none();
  });
}

constexpr Callable kCancelJob = {
    .class_name = "PyQueue",
    .name = "cancel_job",
    .params = kJobIdParams,
    .doc =
        "Cancel a pending job. Returns True if cancelled, False if not pending.\n\n"
        "The pending jobs that wait on it are cancelled too.",
};

Ref cancel_job(PyObject* self, const JobIdArgs& a) {
  const int64_t now = now_millis();
  return to_host(
      on_job(self, a.job_id, [now](const Storage& storage, std::string_view id, const NamespaceScope& scope) {
        return storage_cancel_job(storage, id, scope, now);
      }));
}

constexpr Callable kRequestCancel = {
    .class_name = "PyQueue",
    .name = "request_cancel",
    .params = kJobIdParams,
    .doc = "Request cancellation of a running job. Returns True if cancel was requested.",
};

Ref request_cancel(PyObject* self, const JobIdArgs& a) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);
  const std::string& job_id = a.job_id;
  if (!on_job(self, job_id, storage_request_cancel)) return to_host(false);
  // Pools running in this process pass the request on to their children,
  // which then need not poll storage.
  state.cancel_notifier->notify_cancel(job_id);
  return to_host(true);
}

constexpr Callable kIsCancelRequested = {
    .class_name = "PyQueue",
    .name = "is_cancel_requested",
    .params = kJobIdParams,
    .doc = "Check if cancellation has been requested for a job.",
};

Ref is_cancel_requested(PyObject* self, const JobIdArgs& a) {
  return to_host(on_job(self, a.job_id, storage_is_cancel_requested));
}

constexpr Callable kGetDependencies = {
    .class_name = "PyQueue",
    .name = "get_dependencies",
    .params = kJobIdParams,
    .doc = "Get the IDs of jobs that a given job depends on.",
};

Ref get_dependencies(PyObject* self, const JobIdArgs& a) {
  return to_host(on_job(self, a.job_id, storage_get_dependencies));
}

constexpr Callable kGetDependents = {
    .class_name = "PyQueue",
    .name = "get_dependents",
    .params = kJobIdParams,
    .doc = "Get the IDs of jobs that depend on a given job.",
};

Ref get_dependents(PyObject* self, const JobIdArgs& a) {
  return to_host(on_job(self, a.job_id, storage_get_dependents));
}

struct UpdateProgressArgs {
  std::string job_id;
  int32_t progress = 0;
};

constexpr Param kUpdateProgressParams[] = {
    {.name = "job_id", .field = field<&UpdateProgressArgs::job_id>},
    {.name = "progress", .field = field<&UpdateProgressArgs::progress>},
};

constexpr Callable kUpdateProgress = {
    .class_name = "PyQueue",
    .name = "update_progress",
    .params = kUpdateProgressParams,
    .doc = "Update progress for a running job (0-100).",
};

Ref update_progress(PyObject* self, const UpdateProgressArgs& a) {
  SharedBorrow borrow(self);
  // The core's range rule, applied before the store is chosen so that every
  // store refuses the same way; its refusal is the host's ValueError.
  refusals_as_value_error([&] { storage_check_progress(a.progress); });
  on_job(self, a.job_id, [&](const Storage& storage, const std::string& id, const NamespaceScope& scope) {
    storage_update_progress(storage, id, a.progress, scope);
  });
  return none();
}

constexpr Callable kRequeueJob = {
    .class_name = "PyQueue",
    .name = "requeue_job",
    .params = kJobIdParams,
    .doc =
        "Force a stuck Running job back to Pending, releasing its execution\n"
        "claim. Returns false when the job is missing or not Running.",
};

Ref requeue_job(PyObject* self, const JobIdArgs& a) {
  // Not limited to the queue's namespace: a stuck job is freed by its id.
  const int64_t now = now_millis();
  return to_host(
      on_storage(self, [&](const Storage& storage) { return storage_requeue_job(storage, a.job_id, now); }));
}

constexpr Callable kReplayJob = {
    .class_name = "PyQueue",
    .name = "replay_job",
    .params = kJobIdParams,
    .doc =
        "Create a replay of an existing job (re-enqueue with same payload).\n\n"
        "Returns the new job's id; its metadata names the job it replays.",
};

Ref replay_job(PyObject* self, const JobIdArgs& a) {
  const std::string& job_id = a.job_id;
  std::optional<Job> original = on_job(self, job_id, storage_get_job);
  if (!original) throw HostError(PyExc_ValueError, fmt::format("Job not found: {}", job_id));

  // A copy that runs again from now: same task, payload, queue and limits,
  // no expiry, unique key, dependency or debounce key, and metadata naming
  // the job it replays (written by the JSON writer, so any id stays valid JSON).
  EnqueueOptions options;
  options.task_name = original->task_name;
  options.payload = original->payload;
  options.queue = original->queue;
  options.priority = original->priority;
  options.max_retries = original->max_retries;
  options.timeout_ms = original->timeout_ms;
  options.notes = original->notes;
  options.namespace_ = original->namespace_;
  options.result_ttl_ms = original->result_ttl_ms;
  const int64_t now = now_millis();
  options.scheduled_at = now;
  options.metadata = replay_metadata(job_id);

  std::string replay_id = on_storage(self, [&](const Storage& storage) {
    Job replay = storage_enqueue(storage, std::move(options), now);
    try {
      storage_record_replay_history(storage, job_id, replay.id, original->result, std::nullopt,
                                    original->error, std::nullopt, now);
    } catch (const QueueError&) {
      // The replay exists and its id is the answer; a lost history entry
      // must not make the caller enqueue it a second time.
    }
    return std::move(replay.id);
  });
  return to_host(replay_id);
}

}  // namespace

PyMethodDef queue_method_get_job() {
  return fast_method<kGetJob, &get_job>();
}
PyMethodDef queue_method_get_jobs() {
  return fast_method<kGetJobs, &get_jobs>();
}
PyMethodDef queue_method_get_job_statuses() {
  return fast_method<kGetJobStatuses, &get_job_statuses>();
}
PyMethodDef queue_method_cancel_job() {
  return fast_method<kCancelJob, &cancel_job>();
}
PyMethodDef queue_method_request_cancel() {
  return fast_method<kRequestCancel, &request_cancel>();
}
PyMethodDef queue_method_is_cancel_requested() {
  return fast_method<kIsCancelRequested, &is_cancel_requested>();
}
PyMethodDef queue_method_get_dependencies() {
  return fast_method<kGetDependencies, &get_dependencies>();
}
PyMethodDef queue_method_get_dependents() {
  return fast_method<kGetDependents, &get_dependents>();
}
PyMethodDef queue_method_update_progress() {
  return fast_method<kUpdateProgress, &update_progress>();
}
PyMethodDef queue_method_requeue_job() {
  return fast_method<kRequeueJob, &requeue_job>();
}
PyMethodDef queue_method_replay_job() {
  return fast_method<kReplayJob, &replay_job>();
}

}  // namespace tarvel::py
