// PyQueue.enqueue and PyQueue.enqueue_batch: host arguments into an
// enqueue request, made ready for storage by the core's normaliser
// (model/enqueue_request.h), routed to the store.
//
// The normaliser's refusals reach the host as ValueError with their text.
// All of them happen before storage is touched, so a refused call writes
// nothing. Now is read once per call; every job of a batch shares it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/error.h"
#include "common/time.h"
#include "model/enqueue_request.h"
#include "py_job.h"
#include "py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// Bundles the queue's own default retry, timeout, priority and namespace; the normaliser fills
// these into any job that leaves them unset, for single and batch enqueues alike.
EnqueueDefaults enqueue_defaults(const PyQueueState& state) {
  return EnqueueDefaults{state.default_retry, state.default_timeout, state.default_priority,
                         state.namespace_};
}

// Runs a normaliser; its refusals become ValueError with their text.
template <typename Fn>
auto refusals_as_value_error(Fn&& normalise) -> decltype(normalise()) {
  // Only QueueError is turned into ValueError; a HostError or any other exception from the
  // normaliser passes through unchanged.
  try {
    return normalise();
  } catch (const QueueError& e) {
    throw HostError(PyExc_ValueError, e.text());
  }
}

// A payload: bytes or a bytearray as they are; any other sequence (never a
// str) item by item, each an int from 0 to 255.
void payload_from_host(PyObject* obj, Bytes& out) {
  // Bytes go straight through from_host; a bytearray is copied out byte by byte from its buffer.
  if (PyBytes_Check(obj)) {
    from_host(obj, out);
    return;
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    out.assign(data, data + PyByteArray_GET_SIZE(obj));
    return;
  }
  // Items collect in a local vector and `out` is assigned only after every item has passed, so a
  // bad item leaves `out` as it was.
  Bytes bytes;
  for_each_sequence_item(obj, [&](PyObject* item) {
    const auto value = extract<int64_t>(item);
    // For example [0, 255] gives two bytes, while [3, 256] or [-1] stops at the offending item
    // with OverflowError.
    if (value < 0 || value > 255) {
      throw HostError(PyExc_OverflowError, "out of range integral type conversion attempted");
    }
    bytes.push_back(static_cast<uint8_t>(value));
  });
  out = std::move(bytes);
}

const Signature kEnqueue = {
    "PyQueue",
    "enqueue",
    {"task_name", "payload", "queue", "priority", "delay_seconds", "max_retries", "timeout",
     "unique_key", "metadata", "notes", "depends_on", "expires", "result_ttl", "debounce_key",
     "debounce_window_ms", "debounce_max_wait_ms", "debounce_replace_payload",
     "debounce_max_pending"},
    2,
};

Ref enqueue(PyObject* self, const Args& args) {
  // The shared borrow lasts until the function returns, so it spans the storage write that runs
  // with the interpreter lock released.
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);

  EnqueueRequest request;
  // Set before the arguments are read, so an omitted queue argument leaves "default", as the
  // signature text says.
  request.queue = "default";
  std::optional<std::vector<std::string>> depends_on;
  arg_into(args, 0, request.task_name);
  // The payload is converted with payload_from_host rather than arg_into, so a bytearray or a
  // sequence of ints is also accepted; a conversion error carries the parameter's name.
  if (args[1]) with_param_note(args.param(1), [&] { payload_from_host(args[1], request.payload); });
  arg_into(args, 2, request.queue);
  arg_into(args, 3, request.priority);
  arg_into(args, 4, request.delay_seconds);
  arg_into(args, 5, request.max_retries);
  arg_into(args, 6, request.timeout);
  arg_into(args, 7, request.unique_key);
  arg_into(args, 8, request.metadata);
  arg_into(args, 9, request.notes);
  // depends_on is read into an optional first and moved into the request only when it was given,
  // so the request's own default stays otherwise.
  arg_into(args, 10, depends_on);
  arg_into(args, 11, request.expires);
  arg_into(args, 12, request.result_ttl);
  arg_into(args, 13, request.debounce_key);
  arg_into(args, 14, request.debounce_window_ms);
  arg_into(args, 15, request.debounce_max_wait_ms);
  arg_into(args, 16, request.debounce_replace_payload);
  arg_into(args, 17, request.debounce_max_pending);
  if (depends_on) request.depends_on = std::move(*depends_on);

  // Normalising runs before storage is reached, with one reading of now; a refusal here ends the
  // call with nothing written.
  NormalisedEnqueue ready = refusals_as_value_error(
      [&] { return normalise_enqueue(std::move(request), enqueue_defaults(state), now_millis()); });

  // The handle is copied into a local, and only that local is used inside the section that runs
  // without the interpreter lock.
  Storage storage = state.storage;
  Job job = without_gil([&] {
    // Debounced dereferences ready.debounce and Unique keeps only the job from the returned pair;
    // Plain, or any route not listed, falls out of the switch to the plain enqueue.
    switch (ready.route) {
      case EnqueueRoute::Debounced:
        return storage_enqueue_debounced(storage, std::move(ready.options), *ready.debounce);
      case EnqueueRoute::Unique:
        return storage_enqueue_unique(storage, std::move(ready.options)).first;
      case EnqueueRoute::Plain:
        break;
    }
    return storage_enqueue(storage, std::move(ready.options));
  });
  // The stored job becomes a PyJob once the lock is held again.
  return new_py_job_object(py_job_fields(std::move(job)));
}

const Signature kEnqueueBatch = {
    "PyQueue",
    "enqueue_batch",
    {"task_names", "payloads", "queues", "priorities", "max_retries_list", "timeouts",
     "delay_seconds_list", "unique_keys", "metadata_list", "notes_list", "expires_list",
     "result_ttl_list"},
    2,
};

// Item i of an optional per-job list; absent when the list is absent, too
// short or holds None there.
template <typename T>
std::optional<T> item_at(const std::optional<std::vector<std::optional<T>>>& list, size_t i) {
  // With priorities [5, None]: i=0 gives 5, i=1 gives nothing, i=2 gives nothing because the list
  // is too short, and an absent list gives nothing for every i.
  if (!list || i >= list->size()) return std::nullopt;
  return (*list)[i];
}

Ref enqueue_batch(PyObject* self, const Args& args) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);

  std::vector<std::string> task_names;
  std::vector<Bytes> payloads;
  std::optional<std::vector<std::string>> queues;
  std::optional<std::vector<std::optional<int32_t>>> priorities;
  std::optional<std::vector<std::optional<int32_t>>> max_retries_list;
  std::optional<std::vector<std::optional<int64_t>>> timeouts;
  std::optional<std::vector<std::optional<double>>> delay_seconds_list;
  std::optional<std::vector<std::optional<std::string>>> unique_keys;
  std::optional<std::vector<std::optional<std::string>>> metadata_list;
  std::optional<std::vector<std::optional<std::string>>> notes_list;
  std::optional<std::vector<std::optional<double>>> expires_list;
  std::optional<std::vector<std::optional<int64_t>>> result_ttl_list;

  arg_into(args, 0, task_names);
  arg_into(args, 1, payloads);
  arg_into(args, 2, queues);
  arg_into(args, 3, priorities);
  arg_into(args, 4, max_retries_list);
  arg_into(args, 5, timeouts);
  arg_into(args, 6, delay_seconds_list);
  arg_into(args, 7, unique_keys);
  arg_into(args, 8, metadata_list);
  arg_into(args, 9, notes_list);
  arg_into(args, 10, expires_list);
  arg_into(args, 11, result_ttl_list);

  // The lists are parallel: one job per task name, with its payload.
  if (task_names.size() != payloads.size()) {
    // The check comes before any item is built or normalised; for example three task names with
    // two payloads fails here.
    throw HostError(PyExc_ValueError, "task_names and payloads must have the same length");
  }
  std::vector<BatchEnqueueItem> items(task_names.size());
  for (size_t i = 0; i < items.size(); ++i) {
    BatchEnqueueItem& item = items[i];
    item.task_name = std::move(task_names[i]);
    item.payload = std::move(payloads[i]);
    // queues holds plain strings rather than optionals, so it is read directly; an index past its
    // end leaves the item's queue unset for the normaliser to fill.
    if (queues && i < queues->size()) item.queue = std::move((*queues)[i]);
    item.priority = item_at(priorities, i);
    item.max_retries = item_at(max_retries_list, i);
    item.timeout = item_at(timeouts, i);
    item.delay_seconds = item_at(delay_seconds_list, i);
    item.unique_key = item_at(unique_keys, i);
    item.metadata = item_at(metadata_list, i);
    item.notes = item_at(notes_list, i);
    item.expires = item_at(expires_list, i);
    item.result_ttl = item_at(result_ttl_list, i);
  }
  // The whole batch is normalised together with one now; a refusal for any item stops the call
  // before storage, so no job of the batch is written.
  std::vector<EnqueueOptions> batch = refusals_as_value_error(
      [&] { return normalise_enqueue_batch(std::move(items), enqueue_defaults(state), now_millis()); });

  Storage storage = state.storage;
  // One storage call writes the whole batch; gather_job_records keeps the length and order of what
  // storage returns, so the list matches the jobs storage answered.
  std::vector<Job> jobs =
      without_gil([&] { return storage_enqueue_batch(storage, std::move(batch)); });
  return jobs_to_pylist(gather_job_records(std::move(jobs)));
}

}  // namespace

// The text opens with "name(...)\n--\n\n", CPython's form for a signature that inspect can read
// from the docstring.
PyMethodDef queue_method_enqueue() {
  return fast_method<kEnqueue, &enqueue>(
      "enqueue",
      "enqueue($self, task_name, payload, queue=\"default\", priority=None, delay_seconds=None, "
      "max_retries=None, timeout=None, unique_key=None, metadata=None, notes=None, "
      "depends_on=None, expires=None, result_ttl=None, debounce_key=None, "
      "debounce_window_ms=None, debounce_max_wait_ms=None, debounce_replace_payload=False, "
      "debounce_max_pending=None)\n--\n\n"
      "Enqueue a job.\n\n"
      "delay_seconds and expires count from now; timeout and result_ttl are whole\n"
      "seconds. Priority, retries and timeout default to the queue's settings.\n\n"
      "debounce_key, debounce_window_ms and debounce_max_wait_ms travel together.\n"
      "Supplying all three routes the write through the debounced enqueue, so that a\n"
      "burst of enqueues on one key collapses into a single run. Supplying only some\n"
      "of them is an error: without max_wait_ms a steady burst would push the job\n"
      "back for ever. debounce_max_pending is the target queue's admission cap; it\n"
      "is carried only by a debounced enqueue, because only storage knows whether\n"
      "the call adds a pending job or slides an open window.");
}

// The signature line lists every optional list as None, matching the absent optionals that item_at
// treats as missing for every job.
PyMethodDef queue_method_enqueue_batch() {
  return fast_method<kEnqueueBatch, &enqueue_batch>(
      "enqueue_batch",
      "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, "
      "max_retries_list=None, timeouts=None, delay_seconds_list=None, unique_keys=None, "
      "metadata_list=None, notes_list=None, expires_list=None, result_ttl_list=None)\n--\n\n"
      "Enqueue multiple jobs in a single transaction.");
}

}  // namespace tarvel::py
