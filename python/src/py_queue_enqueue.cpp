// PyQueue.enqueue and PyQueue.enqueue_batch: host arguments into
// EnqueueOptions, routed to the store.
//
// Times arrive as seconds and leave as Unix milliseconds or millisecond
// durations. Float seconds go through the saturating conversion first (a
// float beyond the 64-bit range cannot be cast safely), then through a
// checked addition to now: a single enqueue refuses what would overflow, a
// batch saturates instead (except for the timeout, which both refuse). All
// validation happens before storage is touched, so a refused call writes
// nothing. Now is read once per call; every job of a batch shares it.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/checked.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "py_job.h"
#include "py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// The largest number of seconds whose milliseconds could still fit a signed
// 64-bit value: INT64_MAX / 1000 as the nearest double.
constexpr double kMaxSeconds = 9223372036854776.0;
static_assert(kMaxSeconds * 1000.0 >= 9223372036854775807.0);

// The instant `seconds` after `now` for the single enqueue; `name` is the
// argument the refusals name.
int64_t instant_after(int64_t now, double seconds, const char* name) {
  // -0.0 passes as 0; NaN fails isfinite.
  if (!std::isfinite(seconds) || seconds < 0) {
    throw HostError(PyExc_ValueError, fmt::format("{} must be a finite non-negative number", name));
  }
  if (seconds > kMaxSeconds) throw HostError(PyExc_ValueError, fmt::format("{} too large", name));
  const std::optional<int64_t> at = checked_add(now, seconds_to_millis_saturating(seconds));
  if (!at) throw HostError(PyExc_ValueError, fmt::format("{} too large, would overflow", name));
  return *at;
}

// The batch form: an invalid item means no delay or no expiry, and the
// arithmetic saturates.
std::optional<int64_t> batch_instant_after(int64_t now, const std::optional<double>& seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  return saturating_add(now, seconds_to_millis_saturating(*seconds));
}

int64_t timeout_millis(int64_t seconds) {
  const std::optional<int64_t> millis = checked_mul<int64_t>(seconds, 1000);
  if (!millis) throw HostError(PyExc_ValueError, "timeout too large, would overflow");
  return *millis;
}

// A payload: bytes or a bytearray as they are; any other sequence (never a
// str) item by item, each an int from 0 to 255.
void payload_from_host(PyObject* obj, Bytes& out) {
  if (PyBytes_Check(obj)) {
    from_host(obj, out);
    return;
  }
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    out.assign(data, data + PyByteArray_GET_SIZE(obj));
    return;
  }
  Bytes bytes;
  for_each_sequence_item(obj, [&](PyObject* item) {
    const auto value = extract<int64_t>(item);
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
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);

  EnqueueOptions options;
  options.queue = "default";
  std::optional<int32_t> priority;
  std::optional<double> delay_seconds;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<double> expires;
  std::optional<int64_t> result_ttl;
  std::optional<int64_t> window_ms;
  std::optional<int64_t> max_wait_ms;
  bool replace_payload = false;
  std::optional<int64_t> max_pending;

  arg_into(args, 0, options.task_name);
  if (args[1]) with_param_note(args.param(1), [&] { payload_from_host(args[1], options.payload); });
  arg_into(args, 2, options.queue);
  arg_into(args, 3, priority);
  arg_into(args, 4, delay_seconds);
  arg_into(args, 5, max_retries);
  arg_into(args, 6, timeout);
  arg_into(args, 7, options.unique_key);
  arg_into(args, 8, options.metadata);
  arg_into(args, 9, options.notes);
  arg_into(args, 10, depends_on);
  arg_into(args, 11, expires);
  arg_into(args, 12, result_ttl);
  arg_into(args, 13, options.debounce_key);
  arg_into(args, 14, window_ms);
  arg_into(args, 15, max_wait_ms);
  arg_into(args, 16, replace_payload);
  arg_into(args, 17, max_pending);

  // The three window arguments travel together: without max_wait_ms a burst
  // could push the job back for ever.
  const bool debounced = options.debounce_key.has_value();
  if (debounced ? (!window_ms || !max_wait_ms) : (window_ms || max_wait_ms)) {
    throw HostError(PyExc_ValueError,
                    "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together");
  }
  if (!debounced && (replace_payload || max_pending)) {
    throw HostError(PyExc_ValueError,
                    "debounce_replace_payload and debounce_max_pending require debounce_key, "
                    "debounce_window_ms and debounce_max_wait_ms");
  }

  const int64_t now = now_millis();
  options.scheduled_at = delay_seconds ? instant_after(now, *delay_seconds, "delay_seconds") : now;
  if (expires) options.expires_at = instant_after(now, *expires, "expires");
  if (result_ttl) {
    options.result_ttl_ms = checked_mul<int64_t>(*result_ttl, 1000);
    if (!options.result_ttl_ms) throw HostError(PyExc_ValueError, "result_ttl too large, would overflow");
  }
  options.timeout_ms = timeout_millis(timeout.value_or(state.default_timeout));
  options.priority = priority.value_or(state.default_priority);
  options.max_retries = max_retries.value_or(state.default_retry);
  options.namespace_ = state.namespace_;
  if (depends_on) options.depends_on = std::move(*depends_on);

  Storage storage = state.storage;
  Job job = without_gil([&] {
    if (debounced) {
      const DebounceOptions debounce{*window_ms, *max_wait_ms, replace_payload, max_pending};
      return storage_enqueue_debounced(storage, std::move(options), debounce);
    }
    if (options.unique_key) return storage_enqueue_unique(storage, std::move(options)).first;
    return storage_enqueue(storage, std::move(options));
  });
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

  if (task_names.size() != payloads.size()) {
    throw HostError(PyExc_ValueError, "task_names and payloads must have the same length");
  }

  const int64_t now = now_millis();
  std::vector<EnqueueOptions> batch(task_names.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    EnqueueOptions& options = batch[i];
    options.task_name = std::move(task_names[i]);
    options.payload = std::move(payloads[i]);
    options.queue = queues && i < queues->size() ? (*queues)[i] : "default";
    options.priority = item_at(priorities, i).value_or(state.default_priority);
    options.max_retries = item_at(max_retries_list, i).value_or(state.default_retry);
    options.timeout_ms = timeout_millis(item_at(timeouts, i).value_or(state.default_timeout));
    options.scheduled_at = batch_instant_after(now, item_at(delay_seconds_list, i)).value_or(now);
    options.unique_key = item_at(unique_keys, i);
    options.metadata = item_at(metadata_list, i);
    options.notes = item_at(notes_list, i);
    options.expires_at = batch_instant_after(now, item_at(expires_list, i));
    if (const std::optional<int64_t> ttl = item_at(result_ttl_list, i)) {
      options.result_ttl_ms = saturating_mul<int64_t>(*ttl, 1000);
    }
    options.namespace_ = state.namespace_;
  }

  Storage storage = state.storage;
  std::vector<Job> jobs =
      without_gil([&] { return storage_enqueue_batch(storage, std::move(batch)); });
  return jobs_to_pylist(gather_job_records(std::move(jobs)));
}

}  // namespace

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

PyMethodDef queue_method_enqueue_batch() {
  return fast_method<kEnqueueBatch, &enqueue_batch>(
      "enqueue_batch",
      "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, "
      "max_retries_list=None, timeouts=None, delay_seconds_list=None, unique_keys=None, "
      "metadata_list=None, notes_list=None, expires_list=None, result_ttl_list=None)\n--\n\n"
      "Enqueue multiple jobs in a single transaction.");
}

}  // namespace tarvel::py
