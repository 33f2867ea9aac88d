// Running one claimed job of a synchronous task in this process, and
// turning the exception that ended an attempt into its outcome.
//
// Called on native threads, with or without the interpreter lock: they take
// it for the host calls (a thread that holds it already keeps it) and
// release what they took before they log or send.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/gil.h"
#include "common/channel.h"
#include "model/job.h"
#include "scheduler/job_result.h"

namespace tarvel::py {

// Looks the task up (with the "__main__." fallback), sets the job's context,
// decodes the payload, calls the task, clears the context, encodes the
// return value, and sends exactly one result (blocking while the channel is
// full; dropped when it is closed). `registry`, `filters` and `worker_steps`
// are borrowed and must stay alive for the call.
// The result carries `tag` when given (see AttemptTag).
void run_task_in_process(PyObject* registry, PyObject* filters, PyObject* worker_steps, const Job& job,
                         Sender<JobResult>& results, std::optional<AttemptTag> tag = std::nullopt);

// The same attempt, returning its one result instead of sending it: for a
// caller that sends it its own way (one that may hold the interpreter lock
// must not wait on a full channel with it).
JobResult run_task_attempt(PyObject* registry, PyObject* filters, PyObject* worker_steps, const Job& job,
                           std::optional<AttemptTag> tag = std::nullopt);

// The outcome of an attempt that raised `exc`: Slept for the durable-sleep
// signal, Cancelled for TaskCancelledError, else Failed with the encoded
// error and should_retry from the exception or the task's retry filters.
// Call with the interpreter lock held; logs nothing (see the caller).
JobResult classify_task_exception(PyObject* exc, PyObject* filters, const Job& job, int64_t wall_time_ns);

// An exception as its class's qualified name, ": " and its str(); when
// str() fails, ": <exception str() failed>". Lock held; never throws.
std::string exception_summary(PyObject* exc);

// The registry's callable for `task_name`: the exact key, else for a name
// "__main__.X" the first str key ending in ".X". New reference or null
// (no error set). The registry must be a dict.
PyObject* find_task(PyObject* registry, const std::string& task_name);

}  // namespace tarvel::py
