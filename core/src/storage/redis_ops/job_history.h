// What Redis keeps of a job's attempts beside the job: the task metrics the
// result handler writes, and the error list of a job's failed attempts.
//
// A metric is metric:<id> (a MetricEntry document, model/metric_json.h)
// with its id in metrics:all and metrics:by_task:<task>, both scored by
// recorded_at. It is written once and never changed.
//
// A job's errors are the list job_errors:<job id>, one JobError document
// per failed attempt, oldest first (new ones go to the tail with RPUSH). The
// list has no expiry and outlives the archive move; it leaves with the
// retention purge below or with the archived copy (job_records.h).
//
// The purge finds the lists with SCAN (job_errors:*, COUNT 100) and rewrites
// each list that loses elements: the ones failed before the cutoff are
// removed and counted, elements that do not read are dropped without being
// counted, the rest stay as their stored text, in order. Each list is
// WATCHed before its read and rewritten in MULTI/EXEC, so an error recorded
// between the read and the rewrite aborts the rewrite, and the list is read
// again; no recorded error is lost to a purge. The count runs the same
// reads and writes nothing, so it equals what a purge then removes while
// nothing else changes.
//
// Errors: the connection error ("Redis connection error: {}"), QueueError
// Redis for a failed command, QueueError Json for an element that does not
// read (the listing only). Each call opens its own connection.
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// The commands writing one metric (a new id, recorded_at = now), for a
// caller's pipeline or transaction.
void redis_task_metric_commands(const RedisStore& store, RedisCommands& body, std::string_view task_name,
                                std::string_view job_id, int64_t wall_time_ns, int64_t memory_bytes,
                                bool succeeded, const std::optional<std::string>& ns, int64_t now);
// One metric, as one pipeline on a connection of its own.
void redis_record_task_metric(const RedisStore& store, std::string_view task_name, std::string_view job_id,
                              int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                              const std::optional<std::string>& ns, int64_t now);

// The command recording one error (a new id, failed_at = now), for a
// caller's transaction; no visibility check.
void redis_job_error_commands(const RedisStore& store, RedisCommands& body, std::string_view job_id,
                              int32_t attempt, std::string_view error, int64_t now);
// One error (a new id, failed_at = now). With a namespace nothing is written
// unless a live or archived job of exactly that namespace has the id;
// without one the error is written whether or not the job exists.
void redis_record_job_error(const RedisStore& store, std::string_view job_id, int32_t attempt,
                            std::string_view error, const NamespaceScope& scope, int64_t now);

// The job's errors by attempt (a stable sort: equal attempts keep the order
// recorded). With a namespace, no job of that namespace gives the empty
// list without reading the errors. An element that does not read fails the
// call with QueueError Json.
std::vector<JobError> redis_get_job_errors(const RedisStore& store, std::string_view job_id,
                                           const NamespaceScope& scope);

// Removes every error failed before `cutoff` (one failed at it stays) and
// returns how many; see above.
uint64_t redis_purge_job_errors(const RedisStore& store, int64_t cutoff);

// How many errors a purge with `cutoff` would remove; writes nothing.
uint64_t redis_count_job_errors_before(const RedisStore& store, int64_t cutoff);

}  // namespace tarvel
