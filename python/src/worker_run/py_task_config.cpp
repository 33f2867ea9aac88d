/*
 * Exposes TaskConfigRecord to the host as the class PyTaskConfig, one record per instance.
 * kNewParams converts each constructor argument straight into its field in declaration order, and
 * construct moves the filled record into a new instance. g_getset gives every field a read-write
 * attribute with the same conversions. task_config_from_host later copies the record out for a
 * worker, so the worker works from the values as they stood at that moment.
 */
#include "worker_run/py_task_config.h"

#include "binding/class.h"
#include "binding/frame.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

using State = TaskConfigRecord;

// The constructor fills the record itself: its initialisers
// (py_task_config.h) are the defaults, and the texts below repeat them in
// the same order, except that the signature shows `queue=...` rather than
// the record's "default".
constexpr Param kNewParams[] = {
    {.name = "name", .field = field<&State::name>},
    {.name = "max_retries", .default_text = "3", .field = field<&State::max_retries>},
    {.name = "retry_backoff", .default_text = "1.0", .field = field<&State::retry_backoff>},
    {.name = "timeout", .default_text = "300", .field = field<&State::timeout>},
    {.name = "priority", .default_text = "0", .field = field<&State::priority>},
    {.name = "rate_limit", .default_text = "None", .none_ok = true, .field = field<&State::rate_limit>},
    {.name = "queue", .default_text = "...", .field = field<&State::queue>},
    {.name = "circuit_breaker_threshold",
     .default_text = "None",
     .none_ok = true,
     .field = field<&State::circuit_breaker_threshold>},
    {.name = "circuit_breaker_window",
     .default_text = "None",
     .none_ok = true,
     .field = field<&State::circuit_breaker_window>},
    {.name = "circuit_breaker_cooldown",
     .default_text = "None",
     .none_ok = true,
     .field = field<&State::circuit_breaker_cooldown>},
    {.name = "retry_delays", .default_text = "None", .none_ok = true, .field = field<&State::retry_delays>},
    {.name = "max_retry_delay",
     .default_text = "None",
     .none_ok = true,
     .field = field<&State::max_retry_delay>},
    {.name = "max_concurrent",
     .default_text = "None",
     .none_ok = true,
     .field = field<&State::max_concurrent>},
    {.name = "circuit_breaker_half_open_probes",
     .default_text = "None",
     .none_ok = true,
     .field = field<&State::circuit_breaker_half_open_probes>},
    {.name = "circuit_breaker_half_open_success_rate",
     .default_text = "None",
     .none_ok = true,
     .field = field<&State::circuit_breaker_half_open_success_rate>},
    {.name = "max_in_flight_per_task",
     .default_text = "None",
     .none_ok = true,
     .field = field<&State::max_in_flight_per_task>},
    {.name = "retry_budget", .default_text = "None", .none_ok = true, .field = field<&State::retry_budget>},
    {.name = "on_excess", .default_text = "None", .none_ok = true, .field = field<&State::on_excess>},
};

// The constructor's parameter list and shown signature both come from kNewParams; the first
// argument that fails conversion ends the call before construct runs.
constexpr Callable kNew = {.class_name = "PyTaskConfig", .name = "__new__", .params = kNewParams};

// Each given argument was converted in parameter order, and the first
// failure ended the call.
Ref construct(PyTypeObject* type, State&& record) {
  // The record arrives already filled from the arguments and is moved into the new instance; the
  // type the host called is passed along with the class slot.
  return new_instance(py_task_config_class(), std::move(record), type);
}

// One read-write attribute per record field, in the record's order; a setter converts the value
// like the constructor does, so None is accepted only for the optional fields.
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
    readwrite_member<State, &State::circuit_breaker_half_open_probes>("circuit_breaker_half_open_probes"),
    readwrite_member<State, &State::circuit_breaker_half_open_success_rate>(
        "circuit_breaker_half_open_success_rate"),
    readwrite_member<State, &State::max_in_flight_per_task>("max_in_flight_per_task"),
    readwrite_member<State, &State::retry_budget>("retry_budget"),
    readwrite_member<State, &State::on_excess>("on_excess"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// constructor_of joins kNew's argument binding to construct, and dealloc_instance destroys the
// record when the object is freed.
const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyTaskConfig",
    .doc =
        "Task configuration exposed to Python.\n\n"
        "One object per registered task, handed to run_worker in its task_configs list.\n"
        "Values are stored as given; a worker converts the seconds to milliseconds and\n"
        "reads the rate texts (\"100/m\") and on_excess (\"defer\" or \"drop\") when it\n"
        "starts, refusing texts it cannot read. Changes made after a worker started do\n"
        "not reach it.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .constructor = constructor_of<kNew, &construct>(),
    .getset = g_getset,
};

}  // namespace

// A function-local static, so the class is built from g_spec on the first call and the same slot
// is returned after that.
ClassSlot& py_task_config_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// downcast runs first, so an object of another class is refused before any borrow is taken; the
// record is then copied while the borrow is held.
TaskConfigRecord task_config_from_host(PyObject* obj) {
  const State& record = downcast<State>(py_task_config_class(), obj);
  SharedBorrow borrow(obj);
  // Returned by value: later changes made through the object's setters do not reach the copy a
  // worker holds.
  return record;
}

}  // namespace tarvel::py
