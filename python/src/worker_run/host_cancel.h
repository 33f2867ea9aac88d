// The host's side of a cancel request to a job running in this process: the
// flag of the attempt's job context (tarvel.context), which
// tarvel.context.is_cancel_requested() answers from inside the task. Set by
// the worker's cancel watch when the request was stored, and by the
// time-out watcher when the attempt ran out of time.
#pragma once

#include <cstdint>
#include <string>

namespace tarvel::py {

// Sets the cancel flag of the attempt `retry_count` of the job when that
// attempt runs in this process (its context is set); returns whether it
// did. Takes the interpreter lock; call without it. Host errors are
// cleared: the flag is a courtesy to the body, never a failure of the
// caller.
bool request_host_cancel(const std::string& job_id, int32_t retry_count) noexcept;

}  // namespace tarvel::py
