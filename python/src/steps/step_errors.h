// Durable-step failures as the host package's step exceptions.
//
// Every failure of a durable-step operation is raised as one of the classes
// of tarvel.steps.errors, built as class(message, should_retry=flag) from the
// QueueError's text, so the host can decide on a retry by should_retry alone:
// transient storage, pool and relay failures retry; a divergence, a lost
// claim, a limit or a refused name or key does not.
#pragma once

#include "binding/ref.h"
#include "common/error.h"

namespace tarvel::py {

// A new instance of the matching step exception class. Throws HostErrorSet
// when the module, the class or the call fails (that failure is raised).
Ref step_error_to_py(const QueueError& error);

// Sets the host exception built by step_error_to_py and throws HostErrorSet.
[[noreturn]] void raise_step_error(const QueueError& error);

}  // namespace tarvel::py
