// The dead-letter queue on the SQL stores, written once for SQLite and
// PostgreSQL: moving a job there for good, and the transaction that takes an
// entry back as a new job.
//
// A dead-letter row carries the job's fields under the entry's own id:
//   metadata         the caller's marker when it gives one (a shed's
//                    {"codel":true} or {"shed":"rate_limit"}, or
//                    "retry_budget_exhausted"), else the job's metadata
//   job_metadata     the job's metadata when a marker took its place, else
//                    NULL
//   dlq_retry_count  the job's "__dlq_retry_count", clamped to 0..2^31-1
//                    (dead_letter_retry_count_of)
//   topic, subscription_name  the pair of a delivery job's notes, or both
//                    NULL
//   origin_job_id    the job's "__origin_job_id" when set, else its own id
//   shed             the caller's flag
//   failed_at        now
//
// Thread safety: every function may be called from any thread; each call
// holds its own pooled connections, one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/attempt_outcome.h"
#include "model/job.h"
#include "model/records.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// The dead-letter entry of `job` as the move writes it (see above).
DeadJobEntry dead_letter_entry_of(const Job& job, std::string_view error,
                                  const std::optional<std::string>& marker, bool shed, int64_t failed_at);

// Moves the running job to the dead-letter queue: in one write transaction
// the claim check (claim_check.h), the entry, and the job archived as Dead
// with error = `error` and completed_at = now. When the caller no longer
// holds the attempt nothing is written, no entry either, and the answer is
// ClaimLost. After the commit the job's pending dependents are cancelled
// with "dependency failed: <id>", restricted to the job's own namespace;
// a failure there is thrown although the move stays committed.
// `job` is the record as the caller holds it; the entry is built from it,
// the archived row from the row as stored.
AttemptWrite sql_move_to_dead_letter(const SqlStore& store, const Job& job, std::string_view error,
                                     const std::optional<std::string>& marker, bool shed,
                                     const AttemptClaim& claim, int64_t now);

// The transaction that takes a dead-letter entry back (a plain BEGIN on
// both stores): inserts `job` (with the publication pair, when it came from
// one), then deletes the entry. When no entry had the id, it rolls back, so
// no new job stays behind, and throws job_not_found(dead_letter_id).
void sql_retry_dead_tx(const SqlStore& store, const Job& job, const std::optional<TopicSubscription>& pair,
                       std::string_view dead_letter_id);

}  // namespace tarvel
