// Execution claims on Redis: who may run a job's current attempt.
//
//   exec_claim:<job id>   string  "<owner>:<claimed_at>.<epoch>", PX 86400000
//                                 from every write
//   exec_claims:by_time   zset    job ids, score claimed_at
//
// The owner is the caller's text and may hold ':' ("host:pid"); a reader
// takes as owner everything before the value's last ':'. The epoch is a
// fresh random_epoch() per claim. Values written without ".<epoch>" are
// still read; they have no epoch. What the claim means to the outcomes is
// storage/redis_ops/claim_check.h's.
//
// Writes:
//   - A claim is taken only where none exists (SET NX): of any number of
//     owners racing for a job exactly one wins; the others, the winner
//     itself claiming again included, are told "not claimed" and leave the
//     claim, its epoch and its index score as they were.
//   - The index entry is written after the claim, by a command of its own
//     (a pipeline of its own in the batch); after a failure between the two
//     the claim has no entry until it expires.
//   - Reclaim, take-over and release are scripts: the test of the holder
//     and the write happen in one step on the server.
//   - The purge removes the claims whose index entry lies at or before the
//     cut-off, except those of a job still Running (in jobs:status:1), whose
//     claim stays for as long as the job runs.
//
// Every function works on the caller's connection and sends its commands
// there; errors are the connection's (QueueError Redis, or the connection
// error). Thread safety: as the connection (one per operation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/job.h"
#include "model/records.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// The life of a claim key from each write, in milliseconds (24 hours).
inline constexpr int64_t kRedisClaimTtlMs = 86400000;

// "<owner>:<claimed_at>.<epoch>".
std::string redis_claim_value(std::string_view owner, int64_t claimed_at, int64_t epoch);

// The holder and epoch a claim value names (see above): the epoch absent
// when the value has none or it does not fit an int64.
ClaimOwnerRow parse_redis_claim(std::string_view value);

// A claim of `owner` at `now` about to be written, with a fresh epoch: the
// arguments of redis_claim_script after the id (value, life, score).
struct RedisNewClaim {
  int64_t epoch = 0;
  std::string value;
  std::string life_ms;
  std::string score;
};
RedisNewClaim redis_new_claim(std::string_view owner, int64_t now);

// Claims the job for `owner` at `now`: the epoch drawn, or none when a claim
// already holds the job.
std::optional<int64_t> redis_claim_execution(const RedisStore& store, RedisConnection& conn,
                                             std::string_view job_id, std::string_view owner, int64_t now);

// Claims each job for `owner` at `now`, each with its own epoch: one
// pipeline of scripts, each writing a job's claim and, when it won, its
// index entry. Per id, in order, the epoch or none; an id listed twice wins at
// most at its first position. An empty list sends nothing.
std::vector<std::optional<int64_t>> redis_claim_executions(const RedisStore& store, RedisConnection& conn,
                                                           const std::vector<std::string>& job_ids,
                                                           std::string_view owner, int64_t now);

// The commands deleting a job's claim and its index entry, for a caller's
// batch (a pipeline or a MULTI/EXEC body).
void redis_clear_claim_commands(const RedisStore& store, RedisCommands& commands, std::string_view job_id);

// Deletes the job's claim and its index entry, whoever holds it (one plain
// pipeline). A job without a claim is no error.
void redis_clear_execution_claim(const RedisStore& store, RedisConnection& conn, std::string_view job_id);

// Deletes the claim only while `owner` holds it under `epoch`: true when it
// went.
bool redis_release_attempt_claim(const RedisStore& store, RedisConnection& conn, std::string_view job_id,
                                 std::string_view owner, int64_t epoch);

// Moves the claim held by `holder` to `new_owner` at `now` with a fresh
// epoch: (moved, the epoch drawn).
std::pair<bool, int64_t> redis_reclaim_execution(const RedisStore& store, RedisConnection& conn,
                                                 std::string_view job_id, std::string_view holder,
                                                 std::string_view new_owner, int64_t now);

// Takes the job's attempt over for `new_owner` at `now`: claims it when it
// has no claim, replaces a claim taken at or before `deadline`, else leaves
// the claim standing. The new epoch, or none when a later claim stands
// (another taker's, say).
std::optional<int64_t> redis_take_over_execution(const RedisStore& store, RedisConnection& conn,
                                                 std::string_view job_id, std::string_view new_owner,
                                                 int64_t deadline, int64_t now);

// Removes the claims taken at or before `cutoff` whose job is not Running,
// each with its index entry; returns how many went. Walks the index in
// batches, each one script.
uint64_t redis_purge_execution_claims(const RedisStore& store, RedisConnection& conn, int64_t cutoff);

// The holder and epoch of the job's claim, if it has one.
std::optional<ClaimOwnerRow> redis_get_execution_claim(const RedisStore& store, RedisConnection& conn,
                                                       std::string_view job_id);

}  // namespace tarvel
