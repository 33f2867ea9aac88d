// The job record a process that runs jobs rebuilds from the `job` frame it
// was sent (a prefork child, an attached executor's durable steps).
#pragma once

#include <optional>

#include "model/bytes.h"
#include "model/job.h"
#include "worker/scheduler_message.h"

namespace tarvel {

// The Running job the dispatch describes: its id, queue, task name, payload,
// retry count, max retries, time-out, namespace and metadata; the fields a
// dispatch does not carry keep their defaults. Nothing for any other variant.
std::optional<Job> job_from_dispatch_message(const SchedulerMessage& message, Bytes payload);

}  // namespace tarvel
