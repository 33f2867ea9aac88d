// What the result handler hands storage when an attempt of a job ends: the
// attempt it speaks for, and, for a success, what the run produced.
//
// A job runs an attempt under an execution claim: the dispatch that took it
// wrote the claim's owner (a worker id) and a random epoch, and the job's
// retry_count at that moment numbers the attempt. Every write that finishes
// an attempt carries these three so that storage can refuse a result that
// no longer belongs to the job (storage/ops/outcomes.h). Plain
// values; copy and move freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/bytes.h"

namespace tarvel {

// The attempt a result or a durable step belongs to.
struct AttemptClaim {
  std::string owner;             // the claim's worker_id
  uint32_t attempt = 0;          // the job's retry_count when it was dispatched
  std::optional<int64_t> epoch;  // the claim's epoch, when the caller holds one

  bool operator==(const AttemptClaim&) const = default;
};

// How a write that finishes an attempt ended. ClaimLost: the job no longer
// runs that attempt under that claim (finished, retried, claimed again by
// another owner or epoch, or gone), and nothing was written.
enum class AttemptWrite : uint8_t { Applied, ClaimLost };

// One success of a batch completion.
struct JobSuccess {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  int64_t wall_time_ns = 0;  // the run's wall time, nanoseconds
  AttemptClaim claim;

  bool operator==(const JobSuccess&) const = default;
};

}  // namespace tarvel
