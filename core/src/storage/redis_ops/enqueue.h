// Writing new jobs on Redis: plain, batch and unique-key enqueue with
// dependencies, and the enqueue family of the Redis store.
//
// A new job is its document and live indexes (job_records.h), its
// dependency edges (job:<id>:depends_on, job:<dep>:dependents) and, for a
// delivery job, its place in the subscription's pending backlog set.
//
// Dependencies. A dependency passes when it is a live job that is not Dead
// or Cancelled, or an archived Complete job, of the same namespace (absent
// equals absent); a job of the same batch passes, without a server call,
// when both have the same namespace. Anything else is refused with
// "dependency not found or already dead/cancelled" and nothing is written.
// The check and the write are one optimistic round: the documents of the
// dependencies (job:<dep> and archived:<dep>) are watched from before the
// check until the write, which goes as MULTI/EXEC; a dependency cancelled or
// archived in between refuses the EXEC and the round checks again, so a new
// edge never lands on a dependency that has already cascaded. A job without
// dependencies outside its batch is written with one plain pipeline.
//
// Unique keys. jobs:unique:<scope>:<key> names the job holding the key. A
// lookup script answers a live (Pending or Running) holder, which comes
// back with existing = true without any dependency being read; otherwise an
// insert script repeats that test and writes the job, its indexes, the
// pointer and its edges in one step (inside the MULTI/EXEC of the
// dependency round when there are dependencies). Of concurrent enqueues of
// one key exactly one creates the job.
//
// The idempotent batch runs the unique enqueue once per request, in order;
// the first failure ends it, and the jobs written before it stay.
//
// The debounced enqueue (debounce.h) writes its new jobs through the same
// checked insert as the unique enqueue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/batch.h"
#include "model/enqueue_options.h"
#include "model/job.h"
#include "model/redis_replies.h"
#include "storage/ops/enqueue.h"
#include "storage/redis/lua_script.h"
#include "storage/redis/store.h"

namespace tarvel {

Job redis_enqueue(const RedisStore& store, EnqueueOptions options, int64_t now);
// All or nothing, in input order. An empty batch opens no connection.
std::vector<Job> redis_enqueue_batch(const RedisStore& store, std::vector<EnqueueOptions> options,
                                     int64_t now);
// The job and whether it already existed (a live holder of the key).
std::pair<Job, bool> redis_enqueue_unique(const RedisStore& store, EnqueueOptions options, int64_t now);

// The job's score in queue:<q>:pending (pending_order_score), as sent.
std::string redis_queue_score(const Job& job);

// The commands that store one new Pending job (`document` is its
// serialize_job text) with its live indexes, its dependency edges and, for
// a delivery job, its pending backlog entry, for a caller's pipeline or
// MULTI/EXEC. Checks nothing.
void redis_new_job_commands(const RedisStore& store, RedisCommands& commands, const Job& job,
                            const std::vector<std::string>& dependencies, std::string_view document);

// The keys and arguments of the unique insert script (scripts.h) for one
// new job under its unique key, `document` its serialize_job text.
struct RedisScriptCall {
  std::vector<std::string> keys;
  std::vector<std::string> args;
};
RedisScriptCall redis_unique_insert_call(const RedisStore& store, const Job& job,
                                         const std::vector<std::string>& dependencies,
                                         std::string_view document);

// Throws QueueError dependency_not_found at the first dependency refused
// (see above); reads only, every dependency's document in one pipelined read
// (redis_load_job_texts) before any is judged. `batch` maps the ids of the caller's batch to
// their namespaces.
void redis_check_dependencies(const RedisStore& store, RedisConnection& conn,
                              const std::vector<std::string>& dependencies,
                              const std::optional<std::string>& ns, const BatchNamespaceIndex* batch);

// Runs an insert script (keys, args) whose dependencies must pass the check
// above. Without dependencies only the script runs. With some, the check and
// the script are one optimistic round over the dependencies' documents, the
// script inside the MULTI/EXEC (loaded beforehand): a dependency changed
// after its check refuses the EXEC and the round checks again. Answers the
// script's reply; a refused dependency throws before the script runs.
ScriptReply redis_run_checked_insert(const RedisStore& store, RedisConnection& conn, const LuaScript& script,
                                     const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& dependencies,
                                     const std::optional<std::string>& ns);

// For tests: a call made after each dependency check, before its write
// (nullptr to remove). Lets a test change a dependency in between.
void set_redis_enqueue_check_hook(std::function<void()> hook);

class RedisEnqueueOps final : public EnqueueOps {
 public:
  explicit RedisEnqueueOps(RedisStore store) : store_(std::move(store)) {}

  std::optional<Job> get_job(std::string_view id, const NamespaceScope& scope) const override;
  std::vector<std::optional<Job>> get_jobs(std::span<const std::string> ids,
                                           const NamespaceScope& scope) const override;
  std::vector<std::optional<JobStatus>> get_job_statuses(std::span<const std::string> ids,
                                                         const NamespaceScope& scope) const override;
  Job enqueue(EnqueueOptions options, int64_t now) const override;
  std::pair<Job, bool> enqueue_unique(EnqueueOptions options, int64_t now) const override;
  Job enqueue_debounced(EnqueueOptions options, const DebounceOptions& debounce, int64_t now) const override;
  std::vector<Job> enqueue_batch(std::vector<EnqueueOptions> options, int64_t now) const override;
  std::vector<std::pair<Job, bool>> enqueue_batch_idempotent(std::vector<EnqueueOptions> options,
                                                             int64_t now) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
