// The _tarvel module: its definition, its one exec step and its
// module-level functions and constants.
//
// Importing only registers names: no queue, no storage, no thread. The exec
// step adds, in this order and stopping at the first failure, the functions
// _init_rust_logging and reserved_setting_prefixes, the constants
// WORKER_PROTOCOL_VERSION, CAP_STEPS and CAP_LEASE, the classes PyQueue,
// PyJob, PyTaskConfig, StepSession, StepDecision, StepSleepOutcome,
// WorkerSteps and AttachedSteps, the function derive_step_key, then the
// classes Executor, PyResultSender, PyJobPermit, PyWorkflowBuilder,
// PyWorkflowHandle, PyWorkflowRunStatus, PyWorkflowRun and
// PyWorkflowRunNode. Each name is appended to __all__ as it is added, so
// __all__ lists the 22 names in registration order. Last comes the private
// function _serve_prefork_child (worker_run/prefork_child.h), which the
// prefork child entry calls and which is left out of __all__. The module may be
// executed more than once in the main interpreter; the classes are the same
// process-wide type objects each time. Any other interpreter is refused with
// ImportError "module tarvel._tarvel does not support loading in
// subinterpreters" (binding/class.h says why).
#include <Python.h>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "module/classes.h"
#include "module/log_bridge.h"
#include "step/key.h"
#include "steps/step_errors.h"
#include "worker/protocol.h"
#include "worker_run/prefork_child.h"

namespace tarvel::py {

namespace {

// Settings-key prefixes the dashboard's generic key/value view must hide.
// Kept here so that every host-side consumer hides the same keys.
constexpr std::array<std::string_view, 7> kReservedPrefixes = {
    "auth:", "contract:", "middleware:disabled:", "retention:", "tarvel.webhooks", "webhook:", "webhooks:",
};

Ref init_rust_logging(PyObject* /*module*/) {
  init_host_logging();
  return none();
}

Ref reserved_setting_prefixes(PyObject* /*module*/) {
  return new_list(kReservedPrefixes.size(), [](size_t i) { return to_host(kReservedPrefixes[i]); });
}

struct DeriveStepKeyArgs {
  std::string name;
  std::optional<std::string> key;
  uint32_t occurrence = 0;
};

constexpr Param kDeriveStepKeyParams[] = {
    {.name = "name", .field = field<&DeriveStepKeyArgs::name>},
    {.name = "key", .default_text = "None", .none_ok = true, .field = field<&DeriveStepKeyArgs::key>},
    {.name = "occurrence", .default_text = "0", .field = field<&DeriveStepKeyArgs::occurrence>},
};

constexpr Callable kDeriveStepKey = {
    .name = "derive_step_key",
    .params = kDeriveStepKeyParams,
    .doc =
        "Derive a step's identity under the core's rules, without a session.\n\n"
        "With a key, returns ``name:key``; without one, ``name#occurrence``. A name\n"
        "or key the core would refuse raises the step error it would raise in a task.",
};

Ref derive_step_key_body(PyObject* /*module*/, const DeriveStepKeyArgs& a) {
  try {
    std::optional<std::string_view> key_view;
    if (a.key) key_view = *a.key;
    return to_host(derive_step_key(a.name, key_view, a.occurrence));
  } catch (const QueueError& e) {
    raise_step_error(e);
  }
}

constexpr Callable kInitRustLogging = {
    .name = "_init_rust_logging",
    .doc =
        "Turn on the bridge that forwards the native code's log records to Python's\n"
        "``logging``. The host's logging configuration calls this explicitly rather than\n"
        "the import doing it, so that a cold import (which can run while a connection\n"
        "pool holds the interpreter lock during retries) never enters the bridge's\n"
        "flush path.",
};

constexpr Callable kReservedSettingPrefixes = {
    .name = "reserved_setting_prefixes",
    .doc =
        "Settings-key prefixes the dashboard's generic KV surface must hide. Sourced\n"
        "from the core so every shell hides the same keys.",
};

PyMethodDef g_init_rust_logging = noargs_method<kInitRustLogging, &init_rust_logging>();
PyMethodDef g_reserved_setting_prefixes =
    noargs_method<kReservedSettingPrefixes, &reserved_setting_prefixes>();
PyMethodDef g_derive_step_key = fast_method<kDeriveStepKey, &derive_step_key_body>();

// Appends `name` to the module's __all__ (creating the list when missing)
// and sets the attribute.
void add_under_name(PyObject* module, const char* name, Ref value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_host_error_set();
    PyErr_Clear();
    all = Ref::check(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_host_error_set();
  } else if (!PyList_Check(all.get())) {
    throw type_mismatch(all.get(), "PyList");
  }
  Ref text = to_host(name);
  if (PyList_Append(all.get(), text.get()) < 0) throw_host_error_set();
  if (PyObject_SetAttr(module, text.get(), value.get()) < 0) throw_host_error_set();
}

Ref new_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::check(PyModule_GetNameObject(module));
  return Ref::check(PyCFunction_NewEx(def, module, module_name.get()));
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref function = new_function(module, def);
  Ref name = Ref::check(PyObject_GetAttrString(function.get(), "__name__"));
  const char* text = PyUnicode_AsUTF8(name.get());
  if (!text) throw_host_error_set();
  add_under_name(module, text, std::move(function));
}

// A function the host package calls but that is no part of the module's
// public names.
void add_private_function(PyObject* module, PyMethodDef* def) {
  Ref function = new_function(module, def);
  if (PyObject_SetAttrString(module, def->ml_name, function.get()) < 0) throw_host_error_set();
}

void add_class(PyObject* module, ClassSlot& slot) {
  PyTypeObject* type = nullptr;
  try {
    type = slot.type();
  } catch (const HostErrorSet&) {
    // The underlying failure becomes the cause.
    Ref cause = Ref::steal(take_current_exception());
    Ref error = Ref::check(PyObject_CallFunction(
        PyExc_RuntimeError, "s",
        fmt::format("An error occurred while initializing class {}", slot.spec().name).c_str()));
    if (cause) PyException_SetCause(error.get(), cause.release());
    restore_exception(error.release());
    throw HostErrorSet();
  }
  add_under_name(module, slot.spec().name, Ref::borrow(reinterpret_cast<PyObject*>(type)));
}

int exec_module(PyObject* module) noexcept {
  return guarded_status([&] {
#if PY_VERSION_HEX < 0x030C0000
    // 3.12 refuses through the slot below, before this step runs.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      const char* name = PyModule_GetName(module);
      if (!name) throw_host_error_set();
      throw HostError(PyExc_ImportError,
                      fmt::format("module {} does not support loading in subinterpreters", name));
    }
#endif
    if (!PyModule_Check(module)) throw type_mismatch(module, "PyModule");
    watch_interpreter_exit();
    add_function(module, &g_init_rust_logging);
    add_function(module, &g_reserved_setting_prefixes);
    add_under_name(module, "WORKER_PROTOCOL_VERSION", to_host(kWorkerProtocolVersion));
    add_under_name(module, "CAP_STEPS", to_host(kCapSteps));
    add_under_name(module, "CAP_LEASE", to_host(kCapLease));
    for (ClassSlot* slot : {&py_queue_class(), &py_job_class(), &py_task_config_class(),
                            &step_session_class(), &step_decision_class(), &step_sleep_outcome_class(),
                            &worker_steps_class(), &attached_steps_class()}) {
      add_class(module, *slot);
    }
    add_function(module, &g_derive_step_key);
    for (ClassSlot* slot :
         {&executor_class(), &py_result_sender_class(), &py_job_permit_class(), &py_workflow_builder_class(),
          &py_workflow_handle_class(), &py_workflow_run_status_class(), &py_workflow_run_class(),
          &py_workflow_run_node_class()}) {
      add_class(module, *slot);
    }
    for (PyMethodDef& def : prefork_child_functions()) add_private_function(module, &def);
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Single-interpreter: the type objects and the bridges are process-wide.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_tarvel", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tarvel::py

PyMODINIT_FUNC PyInit__tarvel(void) {
  return PyModuleDef_Init(&tarvel::py::g_module);
}
