// PyQueue's periodic schedules: register, list, delete, pause and resume.
//
// Schedules are one set per store: no method passes the queue's namespace.
// Registration computes the first run from the wall clock in the core
// (scheduler/periodic.h); its refusals (unknown zone, first; then a bad
// expression or one that never fires) reach the host as ValueError with the
// error's text, before anything is stored. Storage calls run with the
// interpreter lock released; a QueueError reaches the host as RuntimeError.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "common/error.h"
#include "common/time.h"
#include "model/periodic_entry.h"
#include "queue/on_storage.h"
#include "queue/payload_arg.h"
#include "queue/py_queue.h"
#include "scheduler/periodic.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// args and kwargs: bytes-like as a payload is (a str is refused).
void call_arguments_from_host(PyObject* obj, std::optional<Bytes>& out) {
  // Converts into a local and moves it in only after payload_from_host returns, so out is assigned
  // only once a conversion has succeeded.
  Bytes bytes;
  payload_from_host(obj, bytes);
  out = std::move(bytes);
}

// Filled from the host's arguments through kRegisterParams. Each member initializer is the value
// kept when that keyword is omitted, so queue = "default" has to agree with the default_text given
// for queue. args, kwargs and timezone start empty.
struct RegisterPeriodicArgs {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<Bytes> args;
  std::optional<Bytes> kwargs;
  std::string queue = "default";
  std::optional<std::string> timezone;
};

using RA = RegisterPeriodicArgs;
// Binds each keyword to one member through field<>. args and kwargs convert through
// call_arguments_from_host instead of the plain conversion, and the none_ok entries accept None in
// place of a value.
constexpr Param kRegisterParams[] = {
    {.name = "name", .field = field<&RA::name>},
    {.name = "task_name", .field = field<&RA::task_name>},
    {.name = "cron_expr", .field = field<&RA::cron_expr>},
    {.name = "args",
     .default_text = "None",
     .none_ok = true,
     .field = field<&RA::args, &call_arguments_from_host>},
    {.name = "kwargs",
     .default_text = "None",
     .none_ok = true,
     .field = field<&RA::kwargs, &call_arguments_from_host>},
    {.name = "queue", .default_text = "'default'", .field = field<&RA::queue>},
    {.name = "timezone", .default_text = "None", .none_ok = true, .field = field<&RA::timezone>},
};

constexpr Callable kRegisterPeriodic = {
    .class_name = "PyQueue",
    .name = "register_periodic",
    .params = kRegisterParams,
    .doc =
        "Register a periodic task, or redefine the one of that name.\n\n"
        "cron_expr has six fields, seconds first, or seven with a year; it is read in\n"
        "timezone (an IANA name) when given, else in UTC. The schedule is stored\n"
        "enabled, with its first run after now; a redefined schedule keeps its last run.",
};

// Builds the entry from the moved arguments, computes its first run and only then writes it, so a
// refused zone or expression leaves the store untouched.
Ref register_periodic(PyObject* self, RegisterPeriodicArgs&& a) {
  SharedBorrow borrow(self);
  PeriodicEntry entry;
  entry.name = std::move(a.name);
  entry.task_name = std::move(a.task_name);
  entry.cron_expr = std::move(a.cron_expr);
  entry.args = std::move(a.args);
  entry.kwargs = std::move(a.kwargs);
  entry.queue = std::move(a.queue);
  entry.timezone = std::move(a.timezone);
  // The clock is read once, before the first run is computed; the first run comes after this
  // instant.
  const int64_t now = now_millis();
  // Only QueueError is translated, into ValueError with the same text. last_run is not set here,
  // so the storage call decides what a redefinition keeps.
  try {
    entry.next_run = next_periodic_run(entry.cron_expr, entry.timezone, now);
  } catch (const QueueError& e) {
    throw HostError(PyExc_ValueError, e.what());
  }
  // Set on every call, so registering the name of a paused schedule stores it enabled again.
  entry.enabled = true;
  // entry is captured by reference and read while the interpreter lock is released. A storage
  // QueueError surfaces as RuntimeError, not as the ValueError above.
  on_storage(self, [&](const Storage& storage) { storage_register_periodic(storage, entry); });
  return none();
}

// One dict per schedule; args and kwargs are left out.
Ref schedule_dict(const PeriodicEntry& e) {
  // The keys are fixed strings, so every schedule gives the same eight keys in this insertion
  // order.
  Ref dict = Ref::check(PyDict_New());
  // PyDict_SetItemString adds its own reference to the value, so the Ref taken by value drops the
  // converter's reference when put returns. A failed insert raises the error the interpreter has
  // already set.
  auto put = [&](const char* key, Ref value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw_host_error_set();
  };
  put("name", to_host(e.name));
  put("task_name", to_host(e.task_name));
  put("cron_expr", to_host(e.cron_expr));
  put("queue", to_host(e.queue));
  put("enabled", to_host(e.enabled));
  put("last_run", to_host(e.last_run));
  put("next_run", to_host(e.next_run));
  put("timezone", to_host(e.timezone));
  return dict;
}

constexpr Callable kListPeriodic = {
    .class_name = "PyQueue",
    .name = "list_periodic",
    .doc =
        "List every periodic task, enabled or paused, as dicts (name, task_name,\n"
        "cron_expr, queue, enabled, last_run, next_run, timezone).",
};

Ref list_periodic(PyObject* self) {
  // The whole list is read with the lock released, and the dicts are built afterwards; an empty
  // store gives an empty list.
  const std::vector<PeriodicEntry> entries =
      on_storage(self, [](const Storage& storage) { return storage_list_periodic(storage); });
  return new_list(entries.size(), [&](size_t i) { return schedule_dict(entries[i]); });
}

// Shared by delete, pause and resume through kNameParams.
struct NameArgs {
  std::string name;
};

constexpr Param kNameParams[] = {
    {.name = "name", .field = field<&NameArgs::name>},
};

constexpr Callable kDeletePeriodic = {
    .class_name = "PyQueue",
    .name = "delete_periodic",
    .params = kNameParams,
    .doc = "Delete a periodic task. Returns False when no schedule has that name.",
};

// Returns the store's boolean unchanged, so deleting the same name twice gives False the second
// time.
Ref delete_periodic(PyObject* self, const NameArgs& a) {
  return to_host(
      on_storage(self, [&](const Storage& storage) { return storage_delete_periodic(storage, a.name); }));
}

// Shared by pause and resume. It passes only the name and the flag, so this binding never
// recomputes next_run, and it returns the store's boolean unchanged.
Ref set_enabled(PyObject* self, const std::string& name, bool enabled) {
  return to_host(on_storage(
      self, [&](const Storage& storage) { return storage_set_periodic_enabled(storage, name, enabled); }));
}

constexpr Callable kPausePeriodic = {
    .class_name = "PyQueue",
    .name = "pause_periodic",
    .params = kNameParams,
    .doc = "Pause a periodic task. Returns False when no schedule has that name.",
};

Ref pause_periodic(PyObject* self, const NameArgs& a) {
  return set_enabled(self, a.name, false);
}

constexpr Callable kResumePeriodic = {
    .class_name = "PyQueue",
    .name = "resume_periodic",
    .params = kNameParams,
    .doc =
        "Resume a paused periodic task; its next run is kept, so a schedule due\n"
        "meanwhile fires at the next check. Returns False when no schedule has that name.",
};

Ref resume_periodic(PyObject* self, const NameArgs& a) {
  return set_enabled(self, a.name, true);
}

}  // namespace

// Methods with a Param table register through fast_method; list_periodic takes no parameters and
// uses noargs_method.
PyMethodDef queue_method_register_periodic() {
  return fast_method<kRegisterPeriodic, &register_periodic>();
}
PyMethodDef queue_method_list_periodic() {
  return noargs_method<kListPeriodic, &list_periodic>();
}
PyMethodDef queue_method_delete_periodic() {
  return fast_method<kDeletePeriodic, &delete_periodic>();
}
PyMethodDef queue_method_pause_periodic() {
  return fast_method<kPausePeriodic, &pause_periodic>();
}
PyMethodDef queue_method_resume_periodic() {
  return fast_method<kResumePeriodic, &resume_periodic>();
}

}  // namespace tarvel::py
