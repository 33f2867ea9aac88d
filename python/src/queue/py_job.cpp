/*
 * PyJob exposes a native Job record to the host as a read-only object. Plain fields go through one
 * getter each, the status through a getter that turns its code into text, and repr shows id, task,
 * status and priority. Native code makes PyJob objects singly with new_py_job_object or as a list
 * with jobs_to_pylist, moving each record into its object.
 */
#include "queue/py_job.h"

#include <fmt/format.h>

#include "binding/class.h"
#include "binding/convert.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

using State = Job;

Ref job_status(PyObject* self) {
  SharedBorrow borrow(self);
  // Codes outside the known ones read as "pending".
  return to_host(job_status_host_text(state_of<State>(self).status));
}

// The getter must not throw, so guarded carries any error back as the host's error; release hands
// the new reference to the host.
PyObject* status_getter(PyObject* self, void*) noexcept {
  return guarded([&] { return job_status(self).release(); });
}

// For example: PyJob(id=j1, task=send, status=pending, priority=0).
Ref job_repr(PyObject* self) {
  SharedBorrow borrow(self);
  const State& job = state_of<State>(self);
  return to_host(fmt::format("PyJob(id={}, task={}, status={}, priority={})", job.id, job.task_name,
                             job_status_host_text(job.status), job.priority));
}

// Status has its own getter because the stored code needs text; payload and result are shown as
// payload_bytes and result_bytes. The all-null entry ends the table.
PyGetSetDef g_getset[] = {
    readonly_member<State, &State::id>("id"),
    readonly_member<State, &State::queue>("queue"),
    readonly_member<State, &State::task_name>("task_name"),
    readonly_member<State, &State::priority>("priority"),
    readonly_member<State, &State::retry_count>("retry_count"),
    readonly_member<State, &State::max_retries>("max_retries"),
    readonly_member<State, &State::created_at>("created_at"),
    readonly_member<State, &State::scheduled_at>("scheduled_at"),
    readonly_member<State, &State::started_at>("started_at"),
    readonly_member<State, &State::completed_at>("completed_at"),
    readonly_member<State, &State::error>("error"),
    readonly_member<State, &State::timeout_ms>("timeout_ms"),
    readonly_member<State, &State::unique_key>("unique_key"),
    readonly_member<State, &State::progress>("progress"),
    readonly_member<State, &State::metadata>("metadata"),
    readonly_member<State, &State::notes>(
        "notes",
        "Structured notes of the job (at most 15 fields), as pre-encoded canonical JSON text.\n"
        "Decode it with a JSON reader to get a dict; None when the job has none."),
    readonly_member<State, &State::namespace_>("namespace"),
    {"status", &status_getter, nullptr, nullptr, nullptr},
    readonly_member<State, &State::payload>("payload_bytes",
                                            "The serialized (args, kwargs) payload enqueued for the job.\n"
                                            "Decode it with the queue's serializer for the job's task."),
    readonly_member<State, &State::result>("result_bytes"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor is set, so the host cannot make one.
const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyJob",
    .doc =
        "Python-visible handle to a queued job.\n\n"
        "A snapshot of the job as storage returned it when the object was made; it never\n"
        "reads storage again. Ask the queue again to see later changes. Payload, result,\n"
        "metadata and notes are handed over exactly as stored.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .repr = &repr_shim<&job_repr>,
    .getset = g_getset,
};

}  // namespace

ClassSlot& py_job_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

Ref new_py_job_object(Job&& job) {
  // Moving into a local first empties the caller's record on every path, so it is released here
  // whether or not the instance is made.
  Job owned = std::move(job);
  return new_instance(py_job_class(), std::move(owned));
}

Ref jobs_to_pylist(std::vector<Job>&& jobs) {
  // The vector is taken over at once; element i is moved into the i-th PyJob as the list fills.
  std::vector<Job> owned = std::move(jobs);
  return new_list(owned.size(), [&](size_t i) { return new_py_job_object(std::move(owned[i])); });
}

}  // namespace tarvel::py
