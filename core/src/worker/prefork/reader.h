// The reader of one prefork child: a thread that reads the child's frames
// from its standard output for as long as the child writes, and decides
// what each one means.
//
// For each frame, in arrival order:
//   1. A job-scoped frame under a lease that is no longer the job's current
//      one is refused (logged at error level): a step commit is answered
//      "superseded", a terminal frame frees the child's slot and reports
//      nothing, progress and task-log lines are dropped. Without a lease
//      table (or for a job the table does not know) every frame is current.
//   2. Progress and task-log lines go to the side-channel link. Without
//      one, a worker run's pool stores them on their job (PreforkJobStore)
//      while this child runs that job, and drops them otherwise; a pool
//      with neither drops them.
//   3. A step commit is relayed through the step link when the child runs
//      that job, the pool relays steps and the child offered "steps", and
//      refused otherwise; the child always gets an answer while its writer
//      lives.
//   4. A terminal frame (success, failure, cancelled, slept) becomes a
//      JobResult, sent only when this reader empties the child's slot for
//      that job: the watchdog may have reported it already. The reporter
//      logs the job's end as the worker's threads log theirs.
// At the end of the child's output the reader reports the job still in the
// slot as a retryable failure ("prefork child {} exited while running job
// {}"); the end itself is a warning, except after the pool's shutdown frame
// (debug), when a child is expected to close it. Any other read error means the stream can no longer be trusted: the
// reader kills its child and reports the job as a retryable failure ("...
// sent an unreadable frame ..."); the next job placed finds the child dead
// and restarts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/channel.h"
#include "common/error.h"
#include "scheduler/job_result.h"
#include "scheduler/lease_table.h"
#include "worker/executor_message.h"
#include "worker/prefork/run_state.h"
#include "worker/scheduler_message.h"

namespace tarvel {

struct PreforkReaderArgs {
  size_t child = 0;
  uint64_t serial = 0;
  UniqueFd output;
  std::unique_ptr<FdByteReader> reader;  // on `output`
  std::shared_ptr<PreforkRunState> state;
  Sender<JobResult> results;
  std::shared_ptr<LeaseTable> lease_table;  // only when the child offered "lease"
};

// The thread body; returns when the child's output ends or the result
// channel closes. Never throws.
void prefork_child_reader(PreforkReaderArgs& args) noexcept;

// Whether the reader may act on `message`.
bool prefork_lease_is_current(const LeaseTable* table, const ExecutorMessage& message);

// The refusing acknowledgement of a step commit: ok false, the error's text
// and its class.
SchedulerMessage::StepAck step_ack_from_error(std::string job_id, int32_t seq, const QueueError& error);

}  // namespace tarvel
