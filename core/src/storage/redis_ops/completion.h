// The end of an attempt on Redis: completion, which archives the job, and
// retry, which puts it back to Pending for its next attempt.
//
// Both are fenced writes (storage/ops/outcomes.h, and claim_check.h for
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
// Each call opens one connection and closes it on return. Errors: the
// connection error, QueueError Redis for a failed command or script (and
// for a job changed under every one of kRedisWatchAttempts rounds),
// QueueError Json for a document that does not read.
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/attempt_outcome.h"
#include "model/bytes.h"
#include "model/namespace_scope.h"
#include "storage/redis/store.h"

namespace tarvel {

AttemptWrite redis_complete_job(const RedisStore& store, std::string_view job_id, const std::optional<Bytes>& result,
                                const AttemptClaim& claim, const NamespaceScope& scope, int64_t now);

AttemptWrite redis_retry_job(const RedisStore& store, std::string_view job_id, int64_t retry_at,
                             const AttemptClaim& claim, const NamespaceScope& scope);

}  // namespace tarvel
