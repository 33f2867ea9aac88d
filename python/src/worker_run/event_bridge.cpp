/*
 * Passes the result loop's outcome for a job to the host side. For a retried, dead-lettered or
 * cancelled job it finds the host queue through tarvel.context._queue_ref, sends one event with a
 * payload dict through the queue's _emit_event, and then runs the matching middleware hook across
 * the task's chain. The idle notice looks up the same queue and calls its _worker_idle. Both entry
 * points catch every exception and log it on the worker target.
 */
#include "worker_run/event_bridge.h"

#include <string>
#include <variant>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/ref.h"
#include "common/log.h"
#include "worker_run/task_execution.h"

namespace tarvel::py {

namespace {

constexpr const char* kWorkerTarget = "_tarvel::py_queue::worker";

// Returns a new reference to the attribute; a null result from a missing attribute goes through
// Ref::check.
Ref attr(PyObject* obj, const char* name) { return Ref::check(PyObject_GetAttrString(obj, name)); }

// Truncating division to whole milliseconds: 2,750,000 ns gives 2 and 500,000 ns gives 0. A zero
// or negative time becomes None.
Ref duration_ms(int64_t wall_time_ns) {
  return wall_time_ns > 0 ? to_host(wall_time_ns / 1000000) : none();
}

// PyDict_SetItemString does not steal the value, so the Ref gives up its own reference when it
// goes out of scope.
void set_item(PyObject* dict, const char* key, Ref value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_host_error_set();
}

// A fresh view of the job for one hook call; retry_count is always 0 (the
// real count reaches on_retry as an argument).
Ref job_view(const std::string& job_id, const std::string& task_name, const std::string& queue) {
  // A new types.SimpleNamespace is made on each call, so every hook call gets its own object with
  // only these four attributes.
  Ref ns = Ref::check(PyObject_CallNoArgs(attr(Ref::check(PyImport_ImportModule("types")).get(),
                                               "SimpleNamespace").get()));
  if (PyObject_SetAttrString(ns.get(), "id", to_host(job_id).get()) < 0 ||
      PyObject_SetAttrString(ns.get(), "task_name", to_host(task_name).get()) < 0 ||
      PyObject_SetAttrString(ns.get(), "queue_name", to_host(queue).get()) < 0 ||
      PyObject_SetAttrString(ns.get(), "retry_count", to_host(int64_t{0}).get()) < 0) {
    throw_host_error_set();
  }
  return ns;
}

Ref error_object(const std::string& error) {
  return Ref::check(PyObject_CallOneArg(PyExc_RuntimeError, to_host(error).get()));
}

// Calls `hook` on every middleware of the task's chain; a hook that is
// missing or raises becomes one warning on the "tarvel" logger.
void call_middleware_hook(PyObject* queue, const std::string& task_name, const char* hook, Ref args) {
  // The chain comes from the queue's _get_middleware_chain(task_name), and any iterable it returns
  // is walked.
  Ref chain = Ref::check(PyObject_CallMethod(queue, "_get_middleware_chain", "O", to_host(task_name).get()));
  Ref iter = Ref::check(PyObject_GetIter(chain.get()));
  for (;;) {
    // PyIter_Next returns null both at the end and on error. PyErr_Occurred tells the two apart:
    // an iteration error is thrown, while a clean end returns.
    Ref middleware = Ref::steal(PyIter_Next(iter.get()));
    if (!middleware) {
      if (PyErr_Occurred()) throw_host_error_set();
      return;
    }
    // A missing hook leaves fn null with an AttributeError pending. That case takes the same
    // warning path as a hook that raises, and the loop then moves on to the next middleware.
    PyObject* fn = PyObject_GetAttrString(middleware.get(), hook);
    PyObject* called = fn ? PyObject_Call(fn, args.get(), nullptr) : nullptr;
    Py_XDECREF(fn);
    if (called) {
      Py_DECREF(called);
      continue;
    }
    // The exception is taken off the interpreter before the logging calls, so they start with no
    // error pending.
    Ref exc = Ref::steal(take_current_exception());
    const std::string text = fmt::format("middleware {}() error: {}", hook, exception_summary(exc.get()));
    Ref logger = Ref::check(PyObject_CallMethod(Ref::check(PyImport_ImportModule("logging")).get(), "getLogger", "s",
                                                "tarvel"));
    Ref logged = Ref::check(PyObject_CallMethod(logger.get(), "warning", "O", to_host(text).get()));
  }
}

template <typename... A>
Ref args_of(A&&... items) {
  // Each Ref's reference moves into the tuple: release() gives it to PyTuple_SET_ITEM, which
  // steals it. The comma fold runs left to right, so item k lands at index k.
  Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(items))));
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(tuple.get(), i++, items.release())), ...);
  return tuple;
}

void emit(const ResultOutcome& outcome) {
  const auto* retrying = std::get_if<Retrying>(&outcome);
  const auto* dead = std::get_if<Dead>(&outcome);
  const auto* cancelled = std::get_if<Cancelled>(&outcome);
  // Other outcomes emit nothing.
  if (!retrying && !dead && !cancelled) return;
  Ref queue = attr(Ref::check(PyImport_ImportModule("tarvel.context")).get(), "_queue_ref");
  // If no queue is registered in tarvel.context, there is nobody to notify.
  if (queue.get() == Py_None) return;
  Ref event_type = attr(Ref::check(PyImport_ImportModule("tarvel.events")).get(), "EventType");
  Ref payload = Ref::check(PyDict_New());
  if (retrying) {
    const Retrying& r = *retrying;
    set_item(payload.get(), "job_id", to_host(r.job_id));
    set_item(payload.get(), "task_name", to_host(r.task_name));
    set_item(payload.get(), "error", to_host(r.error));
    set_item(payload.get(), "retry_count", to_host(r.retry_count));
    set_item(payload.get(), "duration_ms", duration_ms(r.wall_time_ns));
    Ref emitted = Ref::check(PyObject_CallMethod(queue.get(), "_emit_event", "OO",
                                                 attr(event_type.get(), "JOB_RETRYING").get(), payload.get()));
    // The event goes out first. On a timeout, on_timeout runs before on_retry, and each hook gets
    // its own new job view.
    if (r.timed_out) {
      call_middleware_hook(queue.get(), r.task_name, "on_timeout", args_of(job_view(r.job_id, r.task_name, r.queue)));
    }
    call_middleware_hook(queue.get(), r.task_name, "on_retry",
                         args_of(job_view(r.job_id, r.task_name, r.queue), error_object(r.error),
                                 to_host(r.retry_count)));
  } else if (dead) {
    const Dead& d = *dead;
    set_item(payload.get(), "job_id", to_host(d.job_id));
    set_item(payload.get(), "task_name", to_host(d.task_name));
    set_item(payload.get(), "error", to_host(d.error));
    set_item(payload.get(), "duration_ms", duration_ms(d.wall_time_ns));
    Ref emitted = Ref::check(PyObject_CallMethod(queue.get(), "_emit_event", "OO",
                                                 attr(event_type.get(), "JOB_DEAD").get(), payload.get()));
    if (d.timed_out) {
      call_middleware_hook(queue.get(), d.task_name, "on_timeout", args_of(job_view(d.job_id, d.task_name, d.queue)));
    }
    call_middleware_hook(queue.get(), d.task_name, "on_dead_letter",
                         args_of(job_view(d.job_id, d.task_name, d.queue), error_object(d.error)));
  } else {
    // A cancel payload has no error or retry_count, and only on_cancel runs; no timeout hook
    // applies here.
    const Cancelled& c = *cancelled;
    set_item(payload.get(), "job_id", to_host(c.job_id));
    set_item(payload.get(), "task_name", to_host(c.task_name));
    set_item(payload.get(), "duration_ms", duration_ms(c.wall_time_ns));
    Ref emitted = Ref::check(PyObject_CallMethod(queue.get(), "_emit_event", "OO",
                                                 attr(event_type.get(), "JOB_CANCELLED").get(), payload.get()));
    call_middleware_hook(queue.get(), c.task_name, "on_cancel", args_of(job_view(c.job_id, c.task_name, c.queue)));
  }
}

}  // namespace

// Any exception is turned into a host error by raise_into_host, taken back off the interpreter and
// logged. This keeps the noexcept promise, and no error is left pending for the result loop.
void emit_job_outcome_event(const ResultOutcome& outcome) noexcept {
  try {
    emit(outcome);
  } catch (...) {
    raise_into_host();
    Ref exc = Ref::steal(take_current_exception());
    log_error(kWorkerTarget, "[tarvel] middleware dispatch error: {}",
              exc ? exception_summary(exc.get()) : std::string("unknown error"));
  }
}

void notify_host_queue_idle() noexcept {
  try {
    Ref queue = attr(Ref::check(PyImport_ImportModule("tarvel.context")).get(), "_queue_ref");
    // A queue that has no _worker_idle is skipped quietly.
    if (queue.get() == Py_None || !PyObject_HasAttrString(queue.get(), "_worker_idle")) return;
    Ref called = Ref::check(PyObject_CallMethod(queue.get(), "_worker_idle", nullptr));
  } catch (...) {
    raise_into_host();
    Ref exc = Ref::steal(take_current_exception());
    log_error(kWorkerTarget, "[tarvel] idle notice error: {}",
              exc ? exception_summary(exc.get()) : std::string("unknown error"));
  }
}

}  // namespace tarvel::py
