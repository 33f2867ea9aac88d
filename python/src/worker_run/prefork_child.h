// The frame loop of a prefork child process (prefork_child.cpp says how it
// runs): the private module function _serve_prefork_child(task_registry,
// retry_filters, worker_steps, frames_fd), which tarvel.prefork calls.
#pragma once

#include <Python.h>

namespace tarvel::py {

// The function's table entry; the module adds it outside __all__.
PyMethodDef prefork_child_function();

}  // namespace tarvel::py
