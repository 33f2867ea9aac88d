// The two conversions between a job and its dead-letter entry, alike on
// every store: the entry the dead-letter move writes, and the new job a
// retry makes of an entry (storage/ops/outcomes.h and dead_letters.h say
// when each is used).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/job.h"
#include "model/records.h"

namespace tarvel {

// The entry of `job`, failed at `failed_at` with `error`, under a new id:
// the job's fields, its metadata replaced by `marker` when one is given
// (the job's own metadata then kept as job_metadata), its
// "__dlq_retry_count" clamped to 0..2^31-1, its origin ("__origin_job_id",
// else its own id), and the `shed` flag.
DeadJobEntry dead_letter_entry_of(const Job& job, std::string_view error,
                                  const std::optional<std::string>& marker, bool shed, int64_t failed_at);

// The new job a retry makes of `entry` at `now`: the entry's queue, task,
// payload, priority, limits, result TTL, notes and namespace; retry_count 0,
// due at now, no expiry, unique key, debounce key or dependencies; metadata
// from dead_letter_retry_metadata over job_metadata (else metadata), with
// the entry's dlq_retry_count and origin_job_id (an empty one counts as
// absent).
Job dead_letter_retry_job(const DeadJobEntry& entry, int64_t now);

}  // namespace tarvel
