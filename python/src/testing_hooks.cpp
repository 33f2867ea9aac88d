// _tarvel_testhooks: a second module in the same shared object, for the test
// suite only. It is not importable by name: the tests load it from the
// extension's file with an ExtensionFileLoader, so it adds nothing to the
// _tarvel module. It reaches what the public surface cannot reach on demand:
// native log records (from this thread or from a native thread without the
// interpreter lock), a wait for the log bridge, a borrow held across a host
// callback, and a PyJob made from native field values.
#include <Python.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "classes.h"
#include "common/error.h"
#include "common/log.h"
#include "log_bridge.h"
#include "py_job.h"

namespace tarvel::py {

namespace {

const Signature kEmitLog = {nullptr, "emit_log", {"level", "target", "message", "thread"}, 3};

// Writes one native record. `thread` picks the writer: "caller" (this thread,
// holding the interpreter lock), "native" (a new native thread, joined with
// the lock released) or "native_locked" (a new native thread, joined while
// this thread keeps the lock: a bridge that waited for the lock in write()
// would deadlock here).
Ref emit_log(PyObject*, const Args& args) {
  int32_t level = 0;
  std::string target;
  std::string message;
  std::string thread = "caller";
  arg_into(args, 0, level);
  arg_into(args, 1, target);
  arg_into(args, 2, message);
  arg_into(args, 3, thread);
  if (level < 1 || level > 5) throw HostError(PyExc_ValueError, "level must be 1 to 5");
  const auto log_level = static_cast<LogLevel>(level);
  auto write = [&] { log_write(log_level, target, message); };
  if (thread == "caller") {
    write();
  } else if (thread == "native") {
    GilRelease released;
    std::thread(write).join();
  } else if (thread == "native_locked") {
    std::thread(write).join();
  } else {
    throw HostError(PyExc_ValueError, "unknown thread mode");
  }
  return none();
}

Ref flush_logs(PyObject*) {
  flush_host_logging();
  return none();
}

const Signature kHoldBorrow = {nullptr, "hold_borrow", {"obj", "exclusive", "callback"}, 3};

Ref hold_borrow(PyObject*, const Args& args) {
  PyObject* obj = args[0];
  bool exclusive = false;
  arg_into(args, 1, exclusive);
  if (!py_task_config_class().is_instance(obj) && !py_job_class().is_instance(obj)) {
    throw type_mismatch(obj, "PyTaskConfig");
  }
  if (exclusive) {
    ExclusiveBorrow borrow(obj);
    return Ref::check(PyObject_CallNoArgs(args[2]));
  }
  SharedBorrow borrow(obj);
  return Ref::check(PyObject_CallNoArgs(args[2]));
}

const Signature kMakeJob = {nullptr, "make_job", {"fields"}, 1};

template <typename T>
void field(PyObject* dict, const char* name, T& out) {
  PyObject* value = PyDict_GetItemString(dict, name);
  if (value) with_param_note(name, [&] { from_host(value, out); });
}

Ref make_job(PyObject*, const Args& args) {
  PyObject* d = args[0];
  if (!PyDict_Check(d)) throw type_mismatch(d, "dict");
  PyJobFields f;
  int32_t status = 0;
  field(d, "id", f.id);
  field(d, "queue", f.queue);
  field(d, "task_name", f.task_name);
  field(d, "payload", f.payload);
  field(d, "status", status);
  f.status = static_cast<JobStatus>(status);
  field(d, "priority", f.priority);
  field(d, "created_at", f.created_at);
  field(d, "scheduled_at", f.scheduled_at);
  field(d, "started_at", f.started_at);
  field(d, "completed_at", f.completed_at);
  field(d, "retry_count", f.retry_count);
  field(d, "max_retries", f.max_retries);
  field(d, "result", f.result);
  field(d, "error", f.error);
  field(d, "timeout_ms", f.timeout_ms);
  field(d, "unique_key", f.unique_key);
  field(d, "progress", f.progress);
  field(d, "metadata", f.metadata);
  field(d, "notes", f.notes);
  field(d, "namespace", f.namespace_);
  return new_py_job_object(std::move(f));
}

const Signature kFail = {nullptr, "fail", {"kind", "message"}, 2};

// Fails the way a body can: "panic" (an internal invariant), "queue" (a core
// storage failure) or "host" (a refusal built for the host).
Ref fail(PyObject*, const Args& args) {
  std::string kind;
  std::string message;
  arg_into(args, 0, kind);
  arg_into(args, 1, message);
  if (kind == "panic") throw std::logic_error(message);
  if (kind == "queue") throw QueueError::storage(message);
  throw HostError(PyExc_ValueError, message);
}

const Signature kDropOnNativeThread = {nullptr, "drop_on_native_thread", {"obj"}, 1};

// Hands a new reference to `obj` to a native thread that drops it without the
// interpreter lock, joined while this thread keeps the lock: the reference is
// queued, and released when a thread next enters a call frame.
Ref drop_on_native_thread(PyObject*, const Args& args) {
  DeferredRef owned(Ref::borrow(args[0]));
  std::thread([&owned] { owned.reset(); }).join();
  return none();
}

PyMethodDef g_methods[] = {
    fast_method<kEmitLog, &emit_log>("emit_log", nullptr),
    noargs_method<&flush_logs>("flush_logs", nullptr),
    fast_method<kHoldBorrow, &hold_borrow>("hold_borrow", nullptr),
    fast_method<kMakeJob, &make_job>("make_job", nullptr),
    fast_method<kFail, &fail>("fail", nullptr),
    fast_method<kDropOnNativeThread, &drop_on_native_thread>("drop_on_native_thread", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_tarvel_testhooks", nullptr, 0, g_methods,
    nullptr,               nullptr,             nullptr, nullptr,
};

}  // namespace

}  // namespace tarvel::py

PyMODINIT_FUNC PyInit__tarvel_testhooks(void) { return PyModuleDef_Init(&tarvel::py::g_module); }
