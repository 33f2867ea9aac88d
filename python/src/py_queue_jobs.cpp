// PyQueue's operations on one job named by its id: lookup, cancellation,
// the cancel request, dependency edges, progress, requeue and replay.
//
// Each is a thin route to the store's operation of the same name, with the
// queue's namespace (requeue_job takes none: it acts on a job of any
// namespace). The storage call runs with the interpreter lock released.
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
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

const Signature kGetJob = {"PyQueue", "get_job", {"job_id"}, 1};

Ref get_job(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);
  std::string job_id;
  arg_into(args, 0, job_id);
  Storage storage = state.storage;
  std::optional<Job> job = without_gil([&] { return storage_get_job(storage, job_id, state.namespace_); });
  if (!job) return none();
  return new_py_job_object(py_job_fields(std::move(*job)));
}

}  // namespace

PyMethodDef queue_method_get_job() {
  return fast_method<kGetJob, &get_job>("get_job", "get_job($self, job_id)\n--\n\nGet a job by ID.");
}

}  // namespace tarvel::py
