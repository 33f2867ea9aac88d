/*
 * Runs one attempt of a host task inside the interpreter and turns its outcome into a JobResult.
 * run_task_attempt takes the interpreter lock and starts a fresh context-variable context. attempt
 * then finds the task, sets the task context, decodes the payload, calls the task, clears the
 * context and encodes the return value, handing back either nothing or the exception that ended
 * it. classify_task_exception sorts an exception into slept, cancelled or failed, with error text
 * and a retry decision taken from the filters. Helper failures are mostly cleared and replaced by
 * fallbacks, so every attempt still yields a result.
 */
#include "worker_run/task_execution.h"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/ref.h"
#include "common/checked.h"
#include "common/log.h"
#include "module/classes.h"
#include "scheduler/stage_trace.h"

namespace tarvel::py {

namespace {

// Log target for the received and succeeded lines; kWorkerTarget carries the sleeping and failed
// lines.
constexpr const char* kExecutorTarget = "_tarvel::native_async::task_executor";
constexpr const char* kWorkerTarget = "_tarvel::py_worker";

// The exception being handled, as a host exception object.
Ref caught_exception() {
  // Must run inside a catch: the C++ exception becomes a host error, which is then taken out as an
  // object, so no host error is left set.
  raise_into_host();
  return Ref::steal(take_current_exception());
}

// The explicit size keeps embedded NUL characters; on failure the host error is raised as a C++
// exception.
std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) throw_host_error_set();
  return std::string(data, static_cast<size_t>(size));
}

// A module already imported comes from sys.modules, without a pass through
// the import machinery on every attempt.
Ref import(const char* module) {
  Ref name = Ref::check(PyUnicode_FromString(module));
  // PyImport_GetModule returns a new reference, or null with an error set only when the lookup
  // itself failed.
  if (PyObject* found = PyImport_GetModule(name.get())) return Ref::steal(found);
  if (PyErr_Occurred()) throw_host_error_set();
  return Ref::check(PyImport_ImportModule(module));
}

Ref attr(PyObject* obj, const char* name) { return Ref::check(PyObject_GetAttrString(obj, name)); }

Ref bytes_of(const Bytes& bytes) {
  return Ref::check(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

// A strict bool: True or False, or NumPy's bool scalar by its truth value.
std::optional<bool> strict_bool(PyObject* value) {
  // Any conversion failure gives nullopt: park_if_ended_by_interpreter sees it first, then the
  // host error is cleared.
  bool out = false;
  try {
    from_host(value, out);
  } catch (...) {
    park_if_ended_by_interpreter();
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

bool is_subclass_of(PyObject* cls, PyObject* base) {
  // PyObject_IsSubclass returns -1 on error (for example when base is not a class); that error is
  // cleared and counted as no match.
  const int r = PyObject_IsSubclass(cls, base);
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

// Whether `exc` is an instance of the class `name` of `module`; errors are
// discarded (a host package without the module or class has none).
bool is_instance_of_named(PyObject* exc, const char* module, const char* name) {
  PyObject* mod = PyImport_ImportModule(module);
  if (!mod) {
    PyErr_Clear();
    return false;
  }
  Ref module_ref = Ref::steal(mod);
  PyObject* cls = PyObject_GetAttrString(mod, name);
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  Ref cls_ref = Ref::steal(cls);
  // Compares the exception's type, so subclasses of the named class also match.
  return is_subclass_of(reinterpret_cast<PyObject*>(Py_TYPE(exc)), cls);
}

Ref traceback_or_none(PyObject* exc) {
  // A new reference, or null with no error when the exception has no traceback; None stands in for
  // the missing traceback in the calls below.
  PyObject* tb = PyException_GetTraceback(exc);
  return tb ? Ref::steal(tb) : Ref::borrow(Py_None);
}

}  // namespace

// Builds "qualname: str(exc)", so ValueError("bad") gives "ValueError: bad"; an unreadable
// qualname gives "<unknown>", and a failing str() gives "<exception str() failed>" in place of the
// message.
std::string exception_summary(PyObject* exc) {
  std::string text = "<unknown>";
  if (PyObject* q = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exc)), "__qualname__")) {
    Ref qualname = Ref::steal(q);
    if (PyUnicode_Check(q)) {
      try {
        text = utf8_of(q);
      } catch (...) {
        park_if_ended_by_interpreter();
        PyErr_Clear();
      }
    }
  } else {
    PyErr_Clear();
  }
  PyObject* s = PyObject_Str(exc);
  if (!s) {
    PyErr_Clear();
    return text + ": <exception str() failed>";
  }
  Ref str = Ref::steal(s);
  try {
    return text + ": " + utf8_of(s);
  } catch (...) {
    park_if_ended_by_interpreter();
    PyErr_Clear();
    return text + ": <exception str() failed>";
  }
}

namespace {

// Three tiers, each failure falling to the next: tarvel.task_errors.encode_from_parts(cls, exc,
// tb) when it returns a str; otherwise traceback.format_exception's lines joined; otherwise
// exception_summary. An encoder that returns something other than a str falls through without an
// error.
std::string error_text(PyObject* exc) {
  Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  Ref tb = traceback_or_none(exc);
  try {
    Ref encoder = attr(import("tarvel.task_errors").get(), "encode_from_parts");
    Ref text = Ref::check(PyObject_CallFunctionObjArgs(encoder.get(), cls.get(), exc, tb.get(), nullptr));
    if (PyUnicode_Check(text.get())) return utf8_of(text.get());
  } catch (...) {
    park_if_ended_by_interpreter();
    PyErr_Clear();
  }
  try {
    Ref format = attr(import("traceback").get(), "format_exception");
    Ref lines = Ref::check(PyObject_CallFunctionObjArgs(format.get(), cls.get(), exc, tb.get(), nullptr));
    // A str is itself a sequence, so it is excluded before its characters could be treated as
    // lines.
    if (!PyUnicode_Check(lines.get()) && PySequence_Check(lines.get())) {
      std::string joined;
      const Py_ssize_t n = PySequence_Size(lines.get());
      // PySequence_Size returns -1 with an error set on failure.
      if (n < 0) throw_host_error_set();
      for (Py_ssize_t i = 0; i < n; ++i) {
        Ref line = Ref::check(PySequence_GetItem(lines.get(), i));
        if (!PyUnicode_Check(line.get())) throw HostError(PyExc_TypeError, "not a str");
        // format_exception's lines already end in newlines, so plain concatenation rebuilds the
        // full text.
        joined += utf8_of(line.get());
      }
      return joined;
    }
  } catch (...) {
    park_if_ended_by_interpreter();
    PyErr_Clear();
  }
  return exception_summary(exc);
}

// Whether the class matches an item of the list `key` of the filter entry:
// absent when the key is missing or not a non-empty list.
std::optional<bool> matches_filter(PyObject* entry, const char* key, PyObject* cls) {
  PyObject* list = PyDict_GetItemString(entry, key);  // borrowed; no error set
  // An empty list counts as absent, so retry_on=[] does not block every retry.
  if (!list || !PyList_Check(list) || PyList_GET_SIZE(list) == 0) return std::nullopt;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (is_subclass_of(cls, PyList_GET_ITEM(list, i))) return true;
  }
  return false;
}

// Order of precedence: a strict-bool tarvel_should_retry attribute on the exception decides first,
// and a non-bool value there is ignored. Next, filters[task_name] is read as a dict: a
// dont_retry_on match gives False; otherwise retry_on, when present, must match. For example,
// retry_on=[OSError] with a ValueError gives False, and dont_retry_on=[ValueError] wins over
// retry_on=[Exception]. Any lookup failure gives True.
bool should_retry(PyObject* exc, PyObject* filters, const std::string& task_name) {
  if (PyObject* flag = PyObject_GetAttrString(exc, "tarvel_should_retry")) {
    Ref owned = Ref::steal(flag);
    if (std::optional<bool> b = strict_bool(flag)) return *b;
  } else {
    PyErr_Clear();
  }
  if (!filters || !PyDict_Check(filters)) return true;
  PyObject* name = PyUnicode_FromStringAndSize(task_name.data(), static_cast<Py_ssize_t>(task_name.size()));
  if (!name) {
    PyErr_Clear();
    return true;
  }
  Ref name_ref = Ref::steal(name);
  // Null without an error means a missing key; the clear is then harmless.
  PyObject* entry = PyDict_GetItemWithError(filters, name);  // borrowed
  if (!entry) {
    PyErr_Clear();
    return true;
  }
  Ref entry_ref = Ref::borrow(entry);
  if (!PyDict_Check(entry)) return true;
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  if (matches_filter(entry, "dont_retry_on", cls) == std::optional<bool>(true)) return false;
  const std::optional<bool> allowed = matches_filter(entry, "retry_on", cls);
  return allowed.value_or(true);
}

int64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // A zero or backward reading gives 0 rather than a negative duration.
  if (now <= start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return static_cast<int64_t>(ns);  // a steady clock's nanoseconds fit 64 bits for centuries
}

// The encoded return value, as the result sender reads it.
std::optional<Bytes> encoded_from_host(PyObject* value) { return result_bytes_from_host(value); }

}  // namespace

// Looks the name up exactly first. For a name starting "__main__." it then returns any key ending
// in the rest, dot included: "__main__.add" matches "app.tasks.add" but not "app.myadd". Returns a
// new reference, or null when nothing matches.
PyObject* find_task(PyObject* registry, const std::string& task_name) {
  Ref name = Ref::check(PyUnicode_FromStringAndSize(task_name.data(), static_cast<Py_ssize_t>(task_name.size())));
  if (PyObject* found = PyDict_GetItemWithError(registry, name.get())) return Ref::borrow(found).release();
  if (PyErr_Occurred()) throw_host_error_set();
  constexpr std::string_view kMain = "__main__.";
  if (task_name.size() < kMain.size() || task_name.compare(0, kMain.size(), kMain) != 0) return nullptr;
  // Keeping the dot is what stops a bare suffix match: the tail of "__main__.add" is ".add".
  const std::string tail = task_name.substr(kMain.size() - 1);  // from the dot on
  PyObject* found = nullptr;
  // The callback records the value and returns true when a key matches, and returns false to go on
  // to the next key.
  for_each_text_key(registry, [&](std::string_view k, PyObject* value) {
    if (k.size() < tail.size() || k.compare(k.size() - tail.size(), tail.size(), tail) != 0) return false;
    found = value;
    return true;
  });
  return found ? Ref::borrow(found).release() : nullptr;
}

// Tested in order sleep, cancelled, failed. A StepSleepSignal without a readable integer wake_at
// falls through to the later checks and usually ends as JobFailed. retry_count and max_retries are
// copied from the job unchanged.
JobResult classify_task_exception(PyObject* exc, PyObject* filters, const Job& job, int64_t wall_time_ns) {
  if (is_instance_of_named(exc, "tarvel.steps.errors", "StepSleepSignal")) {
    if (PyObject* w = PyObject_GetAttrString(exc, "wake_at")) {
      Ref wake = Ref::steal(w);
      int64_t wake_at = 0;
      try {
        from_host(w, wake_at);
        // The attempt is left empty here; run_task_attempt sets it afterwards with
        // set_result_attempt.
        return JobSlept{job.id, job.task_name, wake_at, wall_time_ns, std::nullopt};
      } catch (...) {
        park_if_ended_by_interpreter();
        PyErr_Clear();
      }
    } else {
      PyErr_Clear();
    }
  }
  if (is_instance_of_named(exc, "tarvel.exceptions", "TaskCancelledError")) {
    return JobCancelled{job.id, job.task_name, wall_time_ns, std::nullopt};
  }
  return JobFailed{job.id,
                   job.task_name,
                   error_text(exc),
                   job.retry_count,
                   job.max_retries,
                   wall_time_ns,
                   should_retry(exc, filters, job.task_name),
                   false,
                   std::nullopt};
}

namespace {

// The attempt with the lock held: the outcome, or the exception that ended
// it (`exc`). `result` holds the encoded return value on success.
Ref attempt(PyObject* registry, PyObject* worker_steps, const Job& job, std::optional<Bytes>& result) {
  // cloudpickle is imported before the context is set, so if the import fails the attempt fails
  // with no context to clear.
  try {
    Ref cloudpickle = import("cloudpickle");
    if (!PyDict_Check(registry)) throw type_mismatch(registry, "PyDict");
    // find_task returns a new reference, which Ref::steal takes over.
    Ref task = Ref::steal(find_task(registry, job.task_name));
    if (!task) {
      Ref message = Ref::check(PyUnicode_FromString(fmt::format("task '{}' not registered", job.task_name).c_str()));
      PyErr_SetObject(PyExc_KeyError, message.get());
      throw_host_error_set();
    }
    Ref context = import("tarvel.context");
    Ref set_context = attr(context.get(), "_set_context");
    Ref ns = job.namespace_ ? to_host(*job.namespace_) : none();
    Ref steps = Ref::borrow(worker_steps ? worker_steps : Py_None);
    Ref set = Ref::check(PyObject_CallFunctionObjArgs(set_context.get(), to_host(job.id).get(),
                                                      to_host(job.task_name).get(), to_host(job.retry_count).get(),
                                                      to_host(job.queue).get(), ns.get(), steps.get(), nullptr));
    // Everything from here on happens inside the inner try, so _clear_context always runs once
    // _set_context has succeeded.
    stage_mark(job.id, StagePoint::ContextSet);
    // The context is set: it is cleared whatever happens next.
    Ref value;
    Ref failure;
    // The inner failure is kept rather than returned at once, so the context is cleared first.
    try {
      Ref payload = bytes_of(job.payload);
      Ref queue_ref = attr(context.get(), "_queue_ref");
      // With no queue set in the context, cloudpickle decodes the payload; otherwise the queue's
      // _deserialize_payload(task_name, payload) does.
      Ref decoded = queue_ref.get() == Py_None
                        ? Ref::check(PyObject_CallMethod(cloudpickle.get(), "loads", "O", payload.get()))
                        : Ref::check(PyObject_CallMethod(queue_ref.get(), "_deserialize_payload", "OO",
                                                         to_host(job.task_name).get(), payload.get()));
      if (!PyTuple_Check(decoded.get())) throw type_mismatch(decoded.get(), "PyTuple");
      if (PyTuple_GET_SIZE(decoded.get()) != 2) {
        throw HostError(PyExc_ValueError, fmt::format("expected payload to be a 2-tuple (args, kwargs), got {}-tuple",
                                                      PyTuple_GET_SIZE(decoded.get())));
      }
      PyObject* args = PyTuple_GET_ITEM(decoded.get(), 0);
      PyObject* kwargs = PyTuple_GET_ITEM(decoded.get(), 1);
      // A None kwargs is allowed and is passed to the call as null, which means no keyword
      // arguments.
      if (kwargs != Py_None && !PyDict_Check(kwargs)) throw type_mismatch(kwargs, "PyDict");
      if (!PyTuple_Check(args)) throw type_mismatch(args, "PyTuple");
      stage_mark(job.id, StagePoint::Decoded);
      value = Ref::check(PyObject_Call(task.get(), args, kwargs == Py_None ? nullptr : kwargs));
      stage_mark(job.id, StagePoint::Called);
    } catch (...) {
      failure = caught_exception();
    }
    // A failing _clear_context is discarded so it cannot replace the task's own outcome.
    if (PyObject* cleared = PyObject_CallMethod(context.get(), "_clear_context", nullptr)) {
      Py_DECREF(cleared);
    } else {
      PyErr_Clear();
    }
    stage_mark(job.id, StagePoint::ContextCleared);
    if (failure) return failure;
    // A None return encodes nothing, so result stays empty, the same as a None result on the async
    // sender.
    if (value.get() != Py_None) {
      Ref queue_ref = attr(context.get(), "_queue_ref");
      Ref encoded = queue_ref.get() == Py_None
                        ? Ref::check(PyObject_CallMethod(cloudpickle.get(), "dumps", "O", value.get()))
                        : Ref::check(PyObject_CallMethod(queue_ref.get(), "_serialize_result", "OO",
                                                         to_host(job.task_name).get(), value.get()));
      // The encoded value must be bytes, bytearray or a sequence of integers 0 to 255; otherwise
      // the conversion throws and the outer catch turns the attempt into a failure.
      result = encoded_from_host(encoded.get());
    }
    stage_mark(job.id, StagePoint::Encoded);
    return Ref();
  } catch (...) {
    // Catches setup failures before the context was set and encoding failures after it was
    // cleared.
    return caught_exception();
  }
}

// An attempt starts as on a thread state of its own, although its thread
// keeps one from job to job: in an empty context of context variables, and
// with nothing of an earlier attempt left in the thread's dictionary (where
// threading.local keeps its values), which is emptied when it ends.
class FreshAttemptState {
 public:
  // If PyContext_New or PyContext_Enter fails, the error is cleared and the attempt runs in the
  // thread's current context.
  FreshAttemptState() noexcept : context_(PyContext_New()) {
    if (context_ && PyContext_Enter(context_) < 0) Py_CLEAR(context_);
    if (!context_) PyErr_Clear();  // the attempt then runs in the thread's context
  }
  ~FreshAttemptState() {
    if (context_) {
      if (PyContext_Exit(context_) < 0) PyErr_Clear();
      Py_DECREF(context_);
    }
    // PyThreadState_GetDict returns a borrowed dictionary or null; clearing it drops the
    // threading.local values this attempt set.
    if (PyObject* dict = PyThreadState_GetDict()) PyDict_Clear(dict);
  }
  FreshAttemptState(const FreshAttemptState&) = delete;
  FreshAttemptState& operator=(const FreshAttemptState&) = delete;

 private:
  PyObject* context_;
};

}  // namespace

JobResult run_task_attempt(PyObject* registry, PyObject* filters, PyObject* worker_steps, const Job& job,
                           std::optional<AttemptTag> tag) {
  // Timing starts before the lock is taken, so wall includes any wait for the interpreter lock.
  const auto start = std::chrono::steady_clock::now();
  log_info(kExecutorTarget, "[tarvel] Task {}[{}] received", job.task_name, job.id);
  std::optional<JobResult> outcome;
  {
    GilAcquire gil(ThreadStateUse::KeepThreadState);
    stage_mark(job.id, StagePoint::Locked);
    // Declared after gil, so it is destroyed first and its context exit and dictionary clear still
    // run with the lock held.
    FreshAttemptState fresh;
    std::optional<Bytes> result;
    Ref exc = attempt(registry, worker_steps, job, result);
    // Measured before classification, so formatting the error text is not counted in wall.
    const int64_t wall = elapsed_ns(start);
    if (exc) {
      outcome = classify_task_exception(exc.get(), filters, job, wall);
    } else {
      outcome = JobSucceeded{job.id, job.task_name, std::move(result), wall, std::nullopt};
    }
    // Every host object of the attempt goes here, with the lock held.
  }
  if (const auto* slept = std::get_if<JobSlept>(&*outcome)) {
    log_info(kWorkerTarget, "[tarvel] Task {}[{}] sleeping until {}", job.task_name, job.id, slept->wake_at);
  } else if (const auto* failed = std::get_if<JobFailed>(&*outcome)) {
    log_error(kWorkerTarget, "[tarvel] Task {}[{}] failed: {}", job.task_name, job.id, failed->error);
  } else if (std::holds_alternative<JobSucceeded>(*outcome)) {
    // Measured again after the lock is released, so the logged time can be a little longer than
    // the wall stored in the result.
    const double seconds = static_cast<double>(elapsed_ns(start)) / 1e9;
    log_info(kExecutorTarget, "[tarvel] Task {}[{}] succeeded in {:.3f}s", job.task_name, job.id, seconds);
  }
  // Applied after classification, so every kind of outcome gets the tag the same way.
  set_result_attempt(*outcome, std::move(tag));
  stage_mark(job.id, StagePoint::AttemptEnded);
  return std::move(*outcome);
}

void run_task_in_process(PyObject* registry, PyObject* filters, PyObject* worker_steps, const Job& job,
                         Sender<JobResult>& results, std::optional<AttemptTag> tag) {
  // Uses send, not the try_send of PyResultSender's report, so there is no False answer for the
  // caller to retry.
  results.send(run_task_attempt(registry, filters, worker_steps, job, std::move(tag)));
}

}  // namespace tarvel::py
