/*
 * PyTaskConfig wraps one TaskConfigRecord, the per-task settings a worker reads. The constructor
 * fills a default record from its arguments by position, and each attribute then reads or replaces
 * one field of that record in place. Native code takes the settings out with
 * task_config_from_host, which returns its own copy of the record, so later changes to the host
 * object never reach a copy already taken.
 */
#include "py_task_config.h"

#include "binding/class.h"
#include "binding/frame.h"
#include "classes.h"

namespace tarvel::py {

namespace {

using State = TaskConfigRecord;

// Parameter names in the order construct reads them by index; a name moved here must have its
// arg_into index moved to match, or a keyword would fill the wrong field.
const Signature kNew = {
    "PyTaskConfig",
    "__new__",
    {"name", "max_retries", "retry_backoff", "timeout", "priority", "rate_limit", "queue",
     "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown",
     "retry_delays", "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
     "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget",
     "on_excess"},
    1,
};

Ref construct(PyTypeObject* type, const Args& args) {
  // Defaults are the record's initialisers; each given argument is converted
  // in parameter order and the first failure ends the call.
  State record;
  arg_into(args, 0, record.name);
  arg_into(args, 1, record.max_retries);
  arg_into(args, 2, record.retry_backoff);
  arg_into(args, 3, record.timeout);
  arg_into(args, 4, record.priority);
  arg_into(args, 5, record.rate_limit);
  arg_into(args, 6, record.queue);
  arg_into(args, 7, record.circuit_breaker_threshold);
  arg_into(args, 8, record.circuit_breaker_window);
  arg_into(args, 9, record.circuit_breaker_cooldown);
  arg_into(args, 10, record.retry_delays);
  arg_into(args, 11, record.max_retry_delay);
  arg_into(args, 12, record.max_concurrent);
  arg_into(args, 13, record.circuit_breaker_half_open_probes);
  arg_into(args, 14, record.circuit_breaker_half_open_success_rate);
  arg_into(args, 15, record.max_in_flight_per_task);
  arg_into(args, 16, record.retry_budget);
  arg_into(args, 17, record.on_excess);
  // The record is moved into the new instance of `type`; nothing of it stays in this frame.
  return new_instance(py_task_config_class(), std::move(record), type);
}

// Every entry reads and writes one record field under the same attribute name, so setting an
// attribute changes only this object's record. The all-null entry ends the table.
PyGetSetDef g_getset[] = {
    readwrite_member<State, &State::name>("name"),
    readwrite_member<State, &State::max_retries>("max_retries"),
    readwrite_member<State, &State::retry_backoff>("retry_backoff"),
    readwrite_member<State, &State::timeout>("timeout"),
    readwrite_member<State, &State::priority>("priority"),
    readwrite_member<State, &State::rate_limit>("rate_limit"),
    readwrite_member<State, &State::queue>("queue"),
    readwrite_member<State, &State::circuit_breaker_threshold>("circuit_breaker_threshold"),
    readwrite_member<State, &State::circuit_breaker_window>("circuit_breaker_window"),
    readwrite_member<State, &State::circuit_breaker_cooldown>("circuit_breaker_cooldown"),
    readwrite_member<State, &State::retry_delays>("retry_delays"),
    readwrite_member<State, &State::max_retry_delay>("max_retry_delay"),
    readwrite_member<State, &State::max_concurrent>("max_concurrent"),
    readwrite_member<State, &State::circuit_breaker_half_open_probes>(
        "circuit_breaker_half_open_probes"),
    readwrite_member<State, &State::circuit_breaker_half_open_success_rate>(
        "circuit_breaker_half_open_success_rate"),
    readwrite_member<State, &State::max_in_flight_per_task>("max_in_flight_per_task"),
    readwrite_member<State, &State::retry_budget>("retry_budget"),
    readwrite_member<State, &State::on_excess>("on_excess"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fields by position: module, name, signature text, doc, instance size, release, constructor shim,
// two unset slots, and the attribute table.
const ClassSpec g_spec = {
    "builtins",
    "PyTaskConfig",
    "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, "
    "rate_limit=None, queue=..., circuit_breaker_threshold=None, circuit_breaker_window=None, "
    "circuit_breaker_cooldown=None, retry_delays=None, max_retry_delay=None, "
    "max_concurrent=None, circuit_breaker_half_open_probes=None, "
    "circuit_breaker_half_open_success_rate=None, max_in_flight_per_task=None, "
    "retry_budget=None, on_excess=None)",
    "Task configuration exposed to Python.\n\n"
    "One object per registered task, handed to run_worker in its task_configs list.\n"
    "Values are stored as given; a worker converts the seconds to milliseconds and\n"
    "reads the rate texts (\"100/m\") and on_excess (\"defer\" or \"drop\") when it\n"
    "starts, refusing texts it cannot read. Changes made after a worker started do\n"
    "not reach it.",
    basicsize_of<State>(),
    &dealloc_instance<State>,
    &new_shim<kNew, &construct>,
    nullptr,
    nullptr,
    g_getset,
};

}  // namespace

// Built once, on the first call, and shared by every later caller.
ClassSlot& py_task_config_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// The record is copied as the value is returned, which happens while the shared borrow is still
// held, so no concurrent attribute write can tear the copy.
TaskConfigRecord task_config_from_host(PyObject* obj) {
  const State& record = downcast<State>(py_task_config_class(), obj);
  SharedBorrow borrow(obj);
  return record;
}

}  // namespace tarvel::py
