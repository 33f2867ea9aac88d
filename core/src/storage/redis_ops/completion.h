// The end of an attempt on Redis: completion (one job or a batch), which
// archives the job, retry, which puts it back to Pending for its next
// attempt, the cancelled outcome and the dead-letter move.
//
// All are fenced writes (storage/ops/outcomes.h, and claim_check.h for
// how Redis keeps the fence): each WATCHes job:<id> and exec_claim:<id>,
// reads the job, runs the read-only fence script on the same connection
// (so the watch stands), and writes in one MULTI/EXEC, which the server
// refuses when the job or its claim changed after the reads; a refused
// round reads and judges again (redis_optimistic_write). So of a
// completion and a retry racing for one attempt exactly one applies, and a
// result of an attempt that was retried, or claimed again by another owner
// or epoch, writes nothing.
//
//   complete  the job must be live, Running and of the caller's namespace
//             (any without one), else job_not_found(id) with nothing
//             written; a lost fence answers ClaimLost. The job becomes
//             Complete with completed_at = now and the given result (null
//             when none; error as it was) and moves to the archive
//             (redis_job_write_commands: steps and claim go, and
//             archived:expiry gets completed_at + result_ttl_ms when the
//             job has one). Then its unique pointer is released while it
//             still names the job; a failed release is the call's error,
//             although the job stays archived.
//   retry     a missing job, one of another namespace, or a lost fence
//             answers ClaimLost. The job becomes Pending due at retry_at,
//             retry_count + 1 (held at INT32_MAX), started_at, completed_at
//             and error cleared, and goes back into its queue's pending set
//             (a new score), its debounce index and its subscription's
//             pending backlog, its claim removed (redis_write_pending_commands).
//
//   batch     each success in turn, as complete above, its metric
//             (job_history.h) in the same MULTI/EXEC as its archive move.
//             The first success that throws or loses its fence ends the
//             batch; those before it stay completed and `finalised` counts
//             them (storage/ops/outcomes.h). An empty list opens no
//             connection.
//   cancelled a missing job, one of another namespace, or a lost fence
//             answers ClaimLost. The job becomes Cancelled with
//             completed_at = now and error "cancelled by request", moves to
//             the archive, and leaves jobs:cancel_requested in the same
//             MULTI/EXEC. Then its Pending dependents are cancelled with
//             "dependency cancelled: <id>" within the caller's namespace
//             (cascade.h).
//   put back  the jobs a stopping worker hands back, each listed job once,
//             all in one MULTI/EXEC watching every job and claim: a job
//             that is live, of the caller's namespace (any without one) and
//             still on its attempt becomes Pending due at now with
//             started_at, completed_at and error cleared and retry_count
//             kept, back in its pending indexes, its claim removed; with an
//             error, that error is appended to job_errors:<id> for the
//             attempt. The others are left as they are. Answers the ids
//             put back, in the order given; an empty list opens no
//             connection.
//   dead      the fence is judged for any namespace; a missing job or a
//             lost fence answers ClaimLost and writes nothing, no entry
//             either. The entry (model/dead_letter.h) goes to dlq:<entry id>
//             and dlq:all (score failed_at = now), and the caller's copy of
//             the job, Dead with the given error and completed_at = now,
//             moves to the archive (with sub:dead:<topic>:<sub> for a
//             delivery job), all in one MULTI/EXEC; the live indexes it
//             leaves are those of the status read under the watch. Then its
//             Pending dependents are cancelled with "dependency failed:
//             <id>" within the job's own namespace. A failed cascade is the
//             call's error, the move standing.
//
// Each call opens one connection and closes it on return. Errors: the
// connection error, QueueError Redis for a failed command or script (and
// for a job changed under every one of kRedisWatchAttempts rounds),
// QueueError Json for a document that does not read.
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/attempt_put_back.h"
#include "model/bytes.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/redis/store.h"

namespace tarvel {

AttemptWrite redis_complete_job(const RedisStore& store, std::string_view job_id, const std::optional<Bytes>& result,
                                const AttemptClaim& claim, const NamespaceScope& scope, int64_t now);

AttemptWrite redis_complete_jobs_batch(const RedisStore& store, const std::vector<JobSuccess>& successes,
                                       const NamespaceScope& scope, int64_t now, size_t& finalised);

AttemptWrite redis_mark_job_cancelled(const RedisStore& store, std::string_view job_id, const AttemptClaim& claim,
                                      const NamespaceScope& scope, int64_t now);

AttemptWrite redis_move_to_dead_letter(const RedisStore& store, const Job& job, std::string_view error,
                                       const std::optional<std::string>& marker, bool shed,
                                       const AttemptClaim& claim, int64_t now);

std::vector<std::string> redis_put_back_attempts(const RedisStore& store,
                                                 const std::vector<AttemptPutBack>& attempts,
                                                 const NamespaceScope& scope, int64_t now);

AttemptWrite redis_retry_job(const RedisStore& store, std::string_view job_id, int64_t retry_at,
                             const AttemptClaim& claim, const NamespaceScope& scope);

}  // namespace tarvel
