// How the Redis store keeps the claim and fence protocol of
// storage/ops/outcomes.h.
//
// The three marks of a running job sit in three places:
//   Running     the job document job:<id> ("status":"Running") and
//               jobs:status:1, written by the dequeue;
//   the claim   exec_claim:<id> = "<owner>:<claimed_at>.<epoch>" (claims.h),
//               taken with SET NX, so one owner per job;
//   the lease   in the scheduler's memory, untouched by the store.
//
// The fence is the claim check, a Lua text run on the server (scripts.h,
// lua_claim_check), so the document, the claim and the caller's attempt
// are compared in one atomic step:
//   - no job document, a status other than "Running", a retry_count other
//     than the attempt, or, for a caller with a namespace, a job of another
//     one (a job whose namespace is null reads as the empty namespace):
//     claim lost;
//   - a claim held by another owner (the whole owner text, ':' and all):
//     claim lost;
//   - a claim and a caller that both carry an epoch, and the two differ:
//     claim lost. An epoch missing on either side is no mismatch, and
//     neither is a missing claim (a dispatch marks the job Running before it
//     claims; a claim that expired or was purged leaves the job to its
//     status and attempt).
//
// The check only reads. On its own it answers the result handler's fence
// query; as the opening of a script (build_claim_check_script) it guards
// that script's writes: every fenced outcome and step commit on Redis runs
// the check and its writes in one script, or WATCHes job:<id> and
// exec_claim:<id>, runs the fence on the same connection (a read-only
// script leaves the watch standing), then writes in MULTI/EXEC, which the
// server refuses when either key changed in between. Either way a failed
// check writes nothing and the outcome is ClaimLost.
//
// Arguments of the check, shared by every script that opens with it:
//   KEYS[1] job:<id>   KEYS[2] exec_claim:<id>   KEYS[3] exec_claims:by_time
//   ARGV[1] job id   ARGV[2] owner   ARGV[3] attempt   ARGV[4] now
//   ARGV[5] "Running"   ARGV[6] namespace or ""   ARGV[7] epoch or ""
// (KEYS[3], ARGV[1] and ARGV[4] are for the bodies that write; the check
// reads none of them). A script whose epoch sits elsewhere names its
// position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/namespace_scope.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// The position of the caller's epoch among the check's arguments.
inline constexpr int kClaimCheckEpochArg = 7;

// The check, then `body`, which runs only while the caller holds the
// attempt; the check answers {"claim_lost"} otherwise. The body may use the
// check's locals `job_doc`, `job` and `claim` (scripts.h) and its helpers
// claim_owner(value) and claim_epoch(value). Build a script once (a
// function-local static LuaScript), not per call.
std::string build_claim_check_script(std::string_view body, int epoch_arg = kClaimCheckEpochArg);

// KEYS[1..3] and ARGV[1..7] of the check for one job and attempt; a script
// appends its own arguments after them.
std::vector<std::string> redis_claim_check_keys(const RedisStore& store, std::string_view job_id);
std::vector<std::string> redis_claim_check_args(std::string_view job_id, const AttemptClaim& claim,
                                                const NamespaceScope& scope, int64_t now);

// The fence query on the caller's connection, reading only (a WATCH the
// caller set stands): true when the attempt is superseded, that is the
// result must be dropped; false while the caller holds it. Errors are
// thrown, never turned into an answer.
bool redis_check_attempt_fence(const RedisStore& store, RedisConnection& conn, std::string_view job_id,
                               const AttemptClaim& claim, const NamespaceScope& scope);

}  // namespace tarvel
