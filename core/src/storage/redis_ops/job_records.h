// A job on Redis: its document and index entries, and the moves between
// live, Pending and archived that every job operation goes through.
//
// A live job is job:<id> plus its entries in jobs:status:<n>,
// jobs:by_queue:<q>, jobs:by_task:<t>, jobs:all and, while Pending,
// queue:<q>:pending (key_space.h lists the rest). Finishing a job replaces
// all of that by archived:<id> and the archive indexes in one MULTI/EXEC
// (redis_job_write_commands), so other clients see the job wholly live or
// wholly archived. The dependency sets, the error list and the unique
// pointer outlive the move; the dependency sets and the error list go with
// the archived copy (redis_delete_archived_job), the pointer through the
// compare-and-delete release.
//
// The archive move never trusts the caller's previous status alone: callers
// pass a status read earlier without a guard, so the move always leaves
// jobs:status:0, jobs:status:1 and queue:<q>:pending as well. A stale
// reading can then leave no id behind in a live set without a document.
//
// Subscription backlog index: a delivery job (notes naming a topic and a
// subscription) is also a member of sub:pending:<topic>:<sub> (score
// created_at) while Pending, sub:running:<topic>:<sub> while Running and
// sub:dead:<topic>:<sub> once Dead. Only the backlog statistics read these
// sets, so their commands ride along in the job writes, and a separate
// reindex (after a dequeue or a requeue) that fails is logged and ignored.
//
// Errors: a document that does not read is QueueError Json, a failed
// command QueueError Redis, a connection that cannot be opened "Redis
// connection error: {}".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/job.h"
#include "model/namespace_scope.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// Key builders (no I/O).
std::string redis_unique_key(const RedisStore& store, const std::optional<std::string>& ns,
                             std::string_view unique_key);
std::string redis_debounce_key(const RedisStore& store, const std::optional<std::string>& ns,
                               std::string_view debounce_key);
std::optional<std::string> redis_job_debounce_key(const RedisStore& store, const Job& job);

// The document keys of `ids`, in order: job:<id>, or archived:<id>.
std::vector<std::string> redis_job_keys(const RedisKeys& keys, std::span<const std::string> ids);
std::vector<std::string> redis_archived_keys(const RedisKeys& keys, std::span<const std::string> ids);

// Loading on the caller's connection (Json on a bad document, Redis on a failed command). An id
// naming a store key (redis_id_names_key) is no job: nullopt (job_not_found from redis_get_live_job),
// with no key built from it.
std::optional<Job> redis_load_job(const RedisStore& store, RedisConnection& conn, std::string_view id);
// debounce_key always cleared.
std::optional<Job> redis_load_archived_job(const RedisStore& store, RedisConnection& conn,
                                           std::string_view id);

// The documents of `ids` in id order, in pipelined batches, an id whose key holds nothing skipped;
// the first document that does not read fails the whole load (Json). The archived form clears
// debounce_key as redis_load_archived_job does.
std::vector<Job> redis_load_jobs(const RedisStore& store, RedisConnection& conn, const std::vector<std::string>& ids);
std::vector<Job> redis_load_archived_jobs(const RedisStore& store, RedisConnection& conn,
                                          const std::vector<std::string>& ids);

// The stored text of each of `ids`, in id order: its live document, else its
// archived one (`live` says which), else nullopt. Two pipelined reads at most
// (the archived keys only for the ids not live), each in batches of
// kRedisVisitBatch. Nothing is decoded (redis_decode_job_text): a caller that
// judges the ids in order meets a bad document only where it reaches it. An
// id naming a store key is no job: nullopt, no key built from it.
struct RedisJobText {
  std::string text;
  bool live = false;
};
std::vector<std::optional<RedisJobText>> redis_load_job_texts(const RedisStore& store, RedisConnection& conn,
                                                              std::span<const std::string> ids);
// The job of such a text (Json when it does not read); an archived one has
// debounce_key cleared as redis_load_archived_job does.
Job redis_decode_job_text(const RedisJobText& text);

// Loading on its own connection.
Job redis_get_live_job(const RedisStore& store, std::string_view id);  // job_not_found(id)
Job redis_get_job_in_namespace(const RedisStore& store, std::string_view id,
                               const std::optional<std::string>& ns);
// Live, else archived; with a namespace only a job of exactly that namespace, without one any job.
std::optional<Job> redis_get_job(const RedisStore& store, std::string_view id, const NamespaceScope& scope);
// The same for many ids, in their order: the live documents in pipelined
// batches, then the archived ones of the ids not live, on one connection.
std::vector<std::optional<Job>> redis_get_jobs(const RedisStore& store, std::span<const std::string> ids,
                                               const NamespaceScope& scope);
// The statuses of many ids, in their order, from the status sets (live and
// archived) rather than the documents; within a namespace, from the
// documents (redis_get_jobs).
std::vector<std::optional<JobStatus>> redis_get_job_statuses(const RedisStore& store,
                                                             std::span<const std::string> ids,
                                                             const NamespaceScope& scope);

// Appends the archive move (live -> archived under job.status) to a caller's MULTI/EXEC body.
// `document` is serialize_job(job). Always removes the id from jobs:status:0 and :1 and from
// queue:<q>:pending (a stale previous_status must leave no id in a live set), plus
// jobs:status:<previous_status> when that is another status.
void redis_job_write_commands(const RedisStore& store, RedisCommands& body, const Job& job,
                              int32_t previous_status, std::string_view document);
// Serialises and runs the archive move as one MULTI/EXEC.
void redis_store_job(const RedisStore& store, RedisConnection& conn, const Job& job, int32_t previous_status);
// The commands of the return to Pending (body of a MULTI/EXEC), and the operation running them.
// The document written is the caller's job as it stands (the caller sets its status).
void redis_write_pending_commands(const RedisStore& store, RedisCommands& body, const Job& job,
                                  int32_t previous_status, bool release_claim, std::string_view document);
void redis_write_pending_job(const RedisStore& store, RedisConnection& conn, const Job& job,
                             int32_t previous_status, bool release_claim);
// Deletes the archived copy with its indexes and dependency sets (and the
// error list when `with_errors`) in one plain pipeline, then releases the
// job's unique pointer. A failed release is the call's failure although the
// copy is gone.
void redis_delete_archived_job(const RedisStore& store, RedisConnection& conn, const Job& job,
                               bool with_errors);
// Compare-and-delete of the unique pointer: removed only while it names `job_id`.
void redis_release_unique_key(const RedisStore& store, RedisConnection& conn,
                              const std::optional<std::string>& ns, std::string_view unique_key,
                              std::string_view job_id);

// Subscription backlog index: the commands keeping sub:pending/running/dead of a delivery job in step
// with `status` (nothing for a job without a delivery pair), and the logged-only reindex on its own.
// The commands go after everything the caller appended before, so the replies of those keep their
// positions.
void redis_backlog_index_commands(const RedisStore& store, RedisCommands& body, const Job& job,
                                  JobStatus status);
void redis_reindex_subscription_backlog(const RedisStore& store, RedisConnection& conn, const Job& job,
                                        JobStatus status);

}  // namespace tarvel
