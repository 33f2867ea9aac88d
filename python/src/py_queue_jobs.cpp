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
#include "binding/gil.h"
#include "common/time.h"
#include "py_job.h"
#include "py_queue.h"
#include "storage/job_metadata.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// The job id of a method's first parameter.
std::string job_id_arg(const Args& args) {
  std::string job_id;
  arg_into(args, 0, job_id);
  return job_id;
}

// Runs a storage operation on the queue's store without the interpreter
// lock: `op(storage, job_id, namespace)`.
template <typename Op>
auto on_job(const PyQueueState& state, const std::string& job_id, Op&& op) {
  Storage storage = state.storage;
  std::optional<std::string> namespace_ = state.namespace_;
  return without_gil([&] { return op(storage, job_id, namespace_); });
}

const Signature kGetJob = {"PyQueue", "get_job", {"job_id"}, 1};

Ref get_job(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const std::string job_id = job_id_arg(args);
  std::optional<Job> job = on_job(queue_state(self), job_id, storage_get_job);
  if (!job) return none();
  return new_py_job_object(py_job_fields(std::move(*job)));
}

const Signature kCancelJob = {"PyQueue", "cancel_job", {"job_id"}, 1};

Ref cancel_job(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const std::string job_id = job_id_arg(args);
  return to_host(on_job(queue_state(self), job_id, storage_cancel_job));
}

const Signature kRequestCancel = {"PyQueue", "request_cancel", {"job_id"}, 1};

Ref request_cancel(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);
  const std::string job_id = job_id_arg(args);
  if (!on_job(state, job_id, storage_request_cancel)) return to_host(false);
  // A pool running in this process passes the request on to its children,
  // which then need not poll storage. The slot is held only while the
  // notifier is taken; the call runs outside it.
  std::shared_ptr<CancelNotifier> notifier;
  {
    std::lock_guard<std::mutex> lock(state.cancel_notifier->mutex);
    notifier = state.cancel_notifier->notifier;
  }
  if (notifier) notifier->notify_cancel(job_id);
  return to_host(true);
}

const Signature kIsCancelRequested = {"PyQueue", "is_cancel_requested", {"job_id"}, 1};

Ref is_cancel_requested(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const std::string job_id = job_id_arg(args);
  return to_host(on_job(queue_state(self), job_id, storage_is_cancel_requested));
}

const Signature kGetDependencies = {"PyQueue", "get_dependencies", {"job_id"}, 1};

Ref get_dependencies(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const std::string job_id = job_id_arg(args);
  return to_host(on_job(queue_state(self), job_id, storage_get_dependencies));
}

const Signature kGetDependents = {"PyQueue", "get_dependents", {"job_id"}, 1};

Ref get_dependents(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const std::string job_id = job_id_arg(args);
  return to_host(on_job(queue_state(self), job_id, storage_get_dependents));
}

const Signature kUpdateProgress = {"PyQueue", "update_progress", {"job_id", "progress"}, 2};

Ref update_progress(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const std::string job_id = job_id_arg(args);
  int32_t progress = 0;
  arg_into(args, 1, progress);
  // The core's range rule, applied before the store is chosen so that every
  // store refuses the same way; its refusal is the host's ValueError.
  try {
    storage_check_progress(progress);
  } catch (const QueueError& e) {
    throw HostError(PyExc_ValueError, e.text());
  }
  on_job(queue_state(self), job_id,
         [&](const Storage& storage, const std::string& id, const std::optional<std::string>& ns) {
           storage_update_progress(storage, id, progress, ns);
         });
  return none();
}

const Signature kRequeueJob = {"PyQueue", "requeue_job", {"job_id"}, 1};

Ref requeue_job(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const std::string job_id = job_id_arg(args);
  // Not limited to the queue's namespace: a stuck job is freed by its id.
  const int64_t now = now_millis();
  return to_host(on_job(queue_state(self), job_id,
                        [&](const Storage& storage, const std::string& id, const std::optional<std::string>&) {
                          return storage_requeue_job(storage, id, now);
                        }));
}

const Signature kReplayJob = {"PyQueue", "replay_job", {"job_id"}, 1};

Ref replay_job(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const std::string job_id = job_id_arg(args);
  std::optional<Job> original = on_job(queue_state(self), job_id, storage_get_job);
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
  options.scheduled_at = now_millis();
  options.metadata = replay_metadata(job_id);

  Storage storage = queue_state(self).storage;
  std::string replay_id = without_gil([&] {
    Job replay = storage_enqueue(storage, std::move(options));
    try {
      storage_record_replay_history(storage, job_id, replay.id, original->result, std::nullopt,
                                    original->error, std::nullopt);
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
  return fast_method<kGetJob, &get_job>("get_job", "get_job($self, job_id)\n--\n\nGet a job by ID.");
}

PyMethodDef queue_method_cancel_job() {
  return fast_method<kCancelJob, &cancel_job>(
      "cancel_job",
      "cancel_job($self, job_id)\n--\n\n"
      "Cancel a pending job. Returns True if cancelled, False if not pending.\n\n"
      "The pending jobs that wait on it are cancelled too.");
}

PyMethodDef queue_method_request_cancel() {
  return fast_method<kRequestCancel, &request_cancel>(
      "request_cancel",
      "request_cancel($self, job_id)\n--\n\n"
      "Request cancellation of a running job. Returns True if cancel was requested.");
}

PyMethodDef queue_method_is_cancel_requested() {
  return fast_method<kIsCancelRequested, &is_cancel_requested>(
      "is_cancel_requested",
      "is_cancel_requested($self, job_id)\n--\n\n"
      "Check if cancellation has been requested for a job.");
}

PyMethodDef queue_method_get_dependencies() {
  return fast_method<kGetDependencies, &get_dependencies>(
      "get_dependencies",
      "get_dependencies($self, job_id)\n--\n\nGet the IDs of jobs that a given job depends on.");
}

PyMethodDef queue_method_get_dependents() {
  return fast_method<kGetDependents, &get_dependents>(
      "get_dependents",
      "get_dependents($self, job_id)\n--\n\nGet the IDs of jobs that depend on a given job.");
}

PyMethodDef queue_method_update_progress() {
  return fast_method<kUpdateProgress, &update_progress>(
      "update_progress",
      "update_progress($self, job_id, progress)\n--\n\nUpdate progress for a running job (0-100).");
}

PyMethodDef queue_method_requeue_job() {
  return fast_method<kRequeueJob, &requeue_job>(
      "requeue_job",
      "requeue_job($self, job_id)\n--\n\n"
      "Force a stuck Running job back to Pending, releasing its execution\n"
      "claim. Returns false when the job is missing or not Running.");
}

PyMethodDef queue_method_replay_job() {
  return fast_method<kReplayJob, &replay_job>(
      "replay_job",
      "replay_job($self, job_id)\n--\n\n"
      "Create a replay of an existing job (re-enqueue with same payload).\n\n"
      "Returns the new job's id; its metadata names the job it replays.");
}

}  // namespace tarvel::py
