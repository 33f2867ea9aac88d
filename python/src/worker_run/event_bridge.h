// The event bridge: what the result handler made of a retried, dead-lettered
// or cancelled job reaches the host queue's event emitter and the task's
// middleware hooks. Called by the run's result loop with the interpreter
// lock held; never raises (errors are logged).
#pragma once

#include "scheduler/job_result.h"

namespace tarvel::py {

void emit_job_outcome_event(const ResultOutcome& outcome) noexcept;

// The worker went idle (WorkerRunHost::on_idle): calls the host queue's
// _worker_idle(), when it has one. The same lock and error rules.
void notify_host_queue_idle() noexcept;

}  // namespace tarvel::py
