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
#include "common/time.h"
#include "model/enqueue_options.h"
#include "model/enqueue_request.h"
#include "queue/on_storage.h"
#include "queue/payload_arg.h"
#include "queue/py_job.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// Gathers the queue's default retry count, timeout, priority and namespace name into the defaults
// that the normaliser uses for absent request fields. Both enqueue and enqueue_batch call it
// inside the lambda they pass to refusals_as_value_error, so the defaults are read at normalise
// time, after the arguments are converted.
EnqueueDefaults enqueue_defaults(const PyQueueState& state) {
  return EnqueueDefaults{state.default_retry, state.default_timeout, state.default_priority,
                         state.scope.name()};
}

// The arguments of enqueue fill the core's request directly; its
// initialisers are the defaults, whose texts the table repeats.
using ER = EnqueueRequest;
// The entries' order is the host's parameter order. Only task_name and payload have no default
// text. The payload passes through payload_from_host on its way into the request. depends_on is
// bound with field_or_none rather than field. debounce_replace_payload is the one defaulted entry
// that is not marked none_ok.
constexpr Param kEnqueueParams[] = {
    {.name = "task_name", .field = field<&ER::task_name>},
    {.name = "payload", .field = field<&ER::payload, &payload_from_host>},
    {.name = "queue", .default_text = "'default'", .field = field<&ER::queue>},
    {.name = "priority", .default_text = "None", .none_ok = true, .field = field<&ER::priority>},
    {.name = "delay_seconds", .default_text = "None", .none_ok = true, .field = field<&ER::delay_seconds>},
    {.name = "max_retries", .default_text = "None", .none_ok = true, .field = field<&ER::max_retries>},
    {.name = "timeout", .default_text = "None", .none_ok = true, .field = field<&ER::timeout>},
    {.name = "unique_key", .default_text = "None", .none_ok = true, .field = field<&ER::unique_key>},
    {.name = "metadata", .default_text = "None", .none_ok = true, .field = field<&ER::metadata>},
    {.name = "notes", .default_text = "None", .none_ok = true, .field = field<&ER::notes>},
    {.name = "depends_on", .default_text = "None", .none_ok = true, .field = field_or_none<&ER::depends_on>},
    {.name = "expires", .default_text = "None", .none_ok = true, .field = field<&ER::expires>},
    {.name = "result_ttl", .default_text = "None", .none_ok = true, .field = field<&ER::result_ttl>},
    {.name = "debounce_key", .default_text = "None", .none_ok = true, .field = field<&ER::debounce_key>},
    {.name = "debounce_window_ms",
     .default_text = "None",
     .none_ok = true,
     .field = field<&ER::debounce_window_ms>},
    {.name = "debounce_max_wait_ms",
     .default_text = "None",
     .none_ok = true,
     .field = field<&ER::debounce_max_wait_ms>},
    {.name = "debounce_replace_payload",
     .default_text = "False",
     .field = field<&ER::debounce_replace_payload>},
    {.name = "debounce_max_pending",
     .default_text = "None",
     .none_ok = true,
     .field = field<&ER::debounce_max_pending>},
};

// The host sees this name, parameter table and doc; fast_method, at the foot of the file, binds it
// to enqueue.
constexpr Callable kEnqueue = {
    .class_name = "PyQueue",
    .name = "enqueue",
    .params = kEnqueueParams,
    .doc =
        "Enqueue a job.\n\n"
        "delay_seconds and expires count from now; timeout and result_ttl are whole\n"
        "seconds. Priority, retries and timeout default to the queue's settings.\n\n"
        "debounce_key, debounce_window_ms and debounce_max_wait_ms travel together.\n"
        "Supplying all three routes the write through the debounced enqueue, so that a\n"
        "burst of enqueues on one key collapses into a single run. Supplying only some\n"
        "of them is an error: without max_wait_ms a steady burst would push the job\n"
        "back for ever. debounce_max_pending is the target queue's admission cap; it\n"
        "is carried only by a debounced enqueue, because only storage knows whether\n"
        "the call adds a pending job or slides an open window.",
};

// The steps run in a fixed order: the borrow is held, the clock is read, the request is
// normalised, the job is stored, workers are woken and the job is wrapped. A refusal thrown by the
// normaliser leaves before on_storage, and a throw from on_storage skips the wake and the wrap.
Ref enqueue(PyObject* self, EnqueueRequest&& request) {
  // Held until the function returns, so the state reference taken on the next line, and its use in
  // the normaliser, fall within it.
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);

  // One reading of the clock stamps the whole call: the due time and the
  // job's creation.
  const int64_t now = now_millis();
  // The request is moved into the normaliser and is not read again. The result, `ready`, is in
  // turn moved into the store.
  NormalisedEnqueue ready = refusals_as_value_error(
      [&] { return normalise_enqueue(std::move(request), enqueue_defaults(state), now); });

  // The store gets the same `now` that the normaliser used, so the job's creation stamp and the
  // due time derived from delay_seconds count from one instant.
  Job job = on_storage(self, [&](const Storage& storage) { return storage_enqueue(storage, std::move(ready), now); });
  // Reached only when storage returned a job, so workers are never woken for a write that failed.
  wake_running_workers(self);
  return new_py_job_object(std::move(job));
}

// The arguments of enqueue_batch: parallel per-job lists. A list shorter
// than the batch, or None at a position, leaves that job's value absent.
template <typename T>
using PerJob = std::optional<std::vector<std::optional<T>>>;

// task_names and payloads have no default and are required. The other lists may be absent, which
// leaves every job's value unset.
struct EnqueueBatchArgs {
  std::vector<std::string> task_names;
  std::vector<Bytes> payloads;
  // Unlike the PerJob lists, its items are not optional, so only a list shorter than the batch
  // leaves a job's queue unset.
  std::optional<std::vector<std::string>> queues;
  PerJob<int32_t> priorities;
  PerJob<int32_t> max_retries_list;
  PerJob<int64_t> timeouts;
  PerJob<double> delay_seconds_list;
  PerJob<std::string> unique_keys;
  PerJob<std::string> metadata_list;
  PerJob<std::string> notes_list;
  PerJob<double> expires_list;
  PerJob<int64_t> result_ttl_list;
};

using EBA = EnqueueBatchArgs;
// The table mirrors the struct in field order. The batch form takes no depends_on, expires-only or
// debounce arguments besides those listed, so a batch job cannot be debounced.
constexpr Param kEnqueueBatchParams[] = {
    {.name = "task_names", .field = field<&EBA::task_names>},
    {.name = "payloads", .field = field<&EBA::payloads>},
    {.name = "queues", .default_text = "None", .none_ok = true, .field = field<&EBA::queues>},
    {.name = "priorities", .default_text = "None", .none_ok = true, .field = field<&EBA::priorities>},
    {.name = "max_retries_list",
     .default_text = "None",
     .none_ok = true,
     .field = field<&EBA::max_retries_list>},
    {.name = "timeouts", .default_text = "None", .none_ok = true, .field = field<&EBA::timeouts>},
    {.name = "delay_seconds_list",
     .default_text = "None",
     .none_ok = true,
     .field = field<&EBA::delay_seconds_list>},
    {.name = "unique_keys", .default_text = "None", .none_ok = true, .field = field<&EBA::unique_keys>},
    {.name = "metadata_list", .default_text = "None", .none_ok = true, .field = field<&EBA::metadata_list>},
    {.name = "notes_list", .default_text = "None", .none_ok = true, .field = field<&EBA::notes_list>},
    {.name = "expires_list", .default_text = "None", .none_ok = true, .field = field<&EBA::expires_list>},
    {.name = "result_ttl_list",
     .default_text = "None",
     .none_ok = true,
     .field = field<&EBA::result_ttl_list>},
};

constexpr Callable kEnqueueBatch = {
    .class_name = "PyQueue",
    .name = "enqueue_batch",
    .params = kEnqueueBatchParams,
    .doc = "Enqueue multiple jobs in a single transaction.",
};

// Item i of a per-job list; absent when the list is absent, too short or
// holds None there.
template <typename T>
std::optional<T> item_at(PerJob<T>& list, size_t i) {
  // For example, priorities=[5, None] with i=3 gives nullopt because the list is too short, and
  // i=1 gives nullopt because the entry holds None.
  if (!list || i >= list->size()) return std::nullopt;
  // The entry is moved out, not copied. This is only correct because the build loop asks for each
  // index exactly once.
  return std::move((*list)[i]);
}

// The jobs are built from the parallel lists, checked and normalised all together, and only then
// stored, so a refusal for any one job writes none of them.
Ref enqueue_batch(PyObject* self, EnqueueBatchArgs&& a) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);

  // The lists are parallel: one job per task name, with its payload.
  if (a.task_names.size() != a.payloads.size()) {
    // Checked before the clock is read or any storage call is made. For example, three names and
    // two payloads raise this error and write nothing.
    throw HostError(PyExc_ValueError, "task_names and payloads must have the same length");
  }
  // The batch has one item per task name. Empty lists give an empty item vector, which still goes
  // through the normaliser and the store.
  std::vector<BatchEnqueueItem> items(a.task_names.size());
  for (size_t i = 0; i < items.size(); ++i) {
    BatchEnqueueItem& item = items[i];
    item.task_name = std::move(a.task_names[i]);
    item.payload = std::move(a.payloads[i]);
    // With queues=['a'] and three jobs, only job 0 gets a queue. Jobs 1 and 2 keep the item's own
    // default.
    if (a.queues && i < a.queues->size()) item.queue = std::move((*a.queues)[i]);
    item.priority = item_at(a.priorities, i);
    item.max_retries = item_at(a.max_retries_list, i);
    item.timeout = item_at(a.timeouts, i);
    item.delay_seconds = item_at(a.delay_seconds_list, i);
    item.unique_key = item_at(a.unique_keys, i);
    item.metadata = item_at(a.metadata_list, i);
    item.notes = item_at(a.notes_list, i);
    item.expires = item_at(a.expires_list, i);
    item.result_ttl = item_at(a.result_ttl_list, i);
  }
  // Read once, after every item is built. The normaliser and the batch store both receive this
  // same value, so all jobs share one creation time.
  const int64_t now = now_millis();
  std::vector<EnqueueOptions> batch = refusals_as_value_error(
      [&] { return normalise_enqueue_batch(std::move(items), enqueue_defaults(state), now); });

  // The whole normalised batch is moved into a single store call. The jobs come back as a vector,
  // and jobs_to_pylist turns it into the host list.
  std::vector<Job> jobs = on_storage(
      self, [&](const Storage& storage) { return storage_enqueue_batch(storage, std::move(batch), now); });
  // As in enqueue, the wake runs only after the store returned.
  wake_running_workers(self);
  return jobs_to_pylist(std::move(jobs));
}

}  // namespace

// Builds the method entry that binds kEnqueue's name, parameters and doc to enqueue.
PyMethodDef queue_method_enqueue() {
  return fast_method<kEnqueue, &enqueue>();
}
// The same for the batch form.
PyMethodDef queue_method_enqueue_batch() {
  return fast_method<kEnqueueBatch, &enqueue_batch>();
}

}  // namespace tarvel::py
