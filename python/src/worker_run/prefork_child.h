// The frame loop of a prefork child process (prefork_child.cpp says how it
// runs): the private module function _serve_prefork_child(task_registry,
// retry_filters, worker_steps, frames_fd, step_relay=None), which
// tarvel.prefork calls, and what a running job sends through it:
// _prefork_progress, _prefork_task_log and _prefork_step_commit.
#pragma once

#include <Python.h>

#include <span>

namespace tarvel::py {

// The functions' table entries; the module adds them outside __all__.
std::span<PyMethodDef> prefork_child_functions();

}  // namespace tarvel::py
