// EnqueueOps: looking a job up, and writing new jobs (plain, unique-key,
// debounced, batches).
//
// Contract every store keeps:
//   - Each operation is atomic: it writes everything it answers or nothing
//     (a refusal or a failure leaves no job, no dependency edge behind),
//     except enqueue_batch_idempotent on Redis (see there).
//   - New jobs are built before the store is touched, so ids (UUID v7) and
//     created_at = now are fixed once per call, also across the internal
//     retries of the unique and idempotent forms. Returned new jobs are the
//     jobs as built, not read back; a slid debounced job and a live
//     unique-key holder are returned as stored.
//   - A dependency is accepted when it names a live job that is not Dead or
//     Cancelled, or an archived Complete job, of the same namespace (absent
//     equals absent); it stays so until the new job's edge is written (no
//     cancel or archive of the dependency slips in between). A job in the
//     same batch is accepted when both have the same namespace. Edges are
//     written once per distinct id, in first-seen order.
//   - A job's topic and subscription are taken from its notes, only when
//     both are strings there.
//
// Refusals, as QueueError:
//   on Redis, a job document longer than the server takes: serialization
//     ("job document is {} bytes, over the Redis server's limit of {} bytes
//     (proto-max-bulk-len)"); nothing is written
//   a dependency not accepted: dependency_not_found with the text
//     kDependencyRefused; nothing is written
//   a debounced create over the queue's pending cap: queue_full (queue,
//     count, cap)
//   a unique key contended on every internal attempt: unavailable
//     ("enqueue_unique: unique key contended across retries",
//     "enqueue_unique_batch: ...")
// and the store's failures: pool (no connection), storage or redis. On
// Redis an id that names one of the store's own keys (key_space.h, ALIASING) is
// not found: get_job answers none, a dependency on it is refused.
//
// Thread safety: any thread, concurrently; implementations keep no state
// between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/enqueue_options.h"
#include "model/job.h"
#include "model/namespace_scope.h"

namespace tarvel {

// The text of every refused dependency.
inline constexpr std::string_view kDependencyRefused = "dependency not found or already dead/cancelled";

class EnqueueOps {
 public:
  virtual ~EnqueueOps() = default;

  // One job by id: the live job, else the archived one (then no
  // debounce_key; the SQL stores also answer has_deps false there, while
  // Redis keeps the archived document's has_deps as stored). With a
  // namespace only a job of exactly that namespace is returned; a live job
  // of another namespace hides nothing in the archive.
  virtual std::optional<Job> get_job(std::string_view id, const NamespaceScope& scope) const = 0;

  // Many jobs by id in one read: per id, in the given order, what get_job
  // answers for it (none for a missing job or one outside the namespace);
  // an id listed twice is answered twice. An empty list reads nothing.
  virtual std::vector<std::optional<Job>> get_jobs(std::span<const std::string> ids,
                                                   const NamespaceScope& scope) const = 0;

  // The statuses of many jobs by id in one read: per id, in the given
  // order, the status of the job get_jobs answers for it (none where it
  // answers none). Cheaper than get_jobs where a store can tell a status
  // without the job's document (a caller watching many jobs for their ends
  // reads the documents of the ended ones only).
  virtual std::vector<std::optional<JobStatus>> get_job_statuses(std::span<const std::string> ids,
                                                                 const NamespaceScope& scope) const = 0;

  // A new job with its dependency edges.
  virtual Job enqueue(EnqueueOptions options, int64_t now) const = 0;

  // A new job, unless a live (Pending or Running) job already holds its
  // unique key in its namespace: then that job, with existed = true.
  virtual std::pair<Job, bool> enqueue_unique(EnqueueOptions options, int64_t now) const = 0;

  // A debounced job: slides the oldest unclaimed Pending job of the key in
  // the namespace, looked for among the key's 8 oldest Pending jobs (due at
  // min(its created_at + max_wait_ms, now + window_ms), the payload
  // replaced when asked) and returns it as stored, or creates a new job due
  // at now + window_ms. A create is refused when the queue's Pending jobs,
  // in every namespace, plus one would exceed max_pending. A create whose
  // unique key a live job holds returns that job instead. Enqueues of one
  // key serialise: a burst collapses into one job.
  virtual Job enqueue_debounced(EnqueueOptions options, const DebounceOptions& debounce,
                                int64_t now) const = 0;

  // Many new jobs, all or nothing, returned in input order.
  virtual std::vector<Job> enqueue_batch(std::vector<EnqueueOptions> options, int64_t now) const = 0;

  // Many jobs, each under the unique-key rule of enqueue_unique; per input,
  // in order, the job and whether it already existed. The SQL stores write
  // all or nothing, in one transaction. Redis runs enqueue_unique once per
  // input, in order: the first refusal or failure ends the call with its
  // error, and the jobs written for the inputs before it stay (their
  // deliveries are kept; the caller learns of them only by reading).
  virtual std::vector<std::pair<Job, bool>> enqueue_batch_idempotent(std::vector<EnqueueOptions> options,
                                                                     int64_t now) const = 0;
};

// The statuses of jobs as get_jobs answered them, for the stores that tell
// statuses from the documents.
inline std::vector<std::optional<JobStatus>> statuses_of_jobs(const std::vector<std::optional<Job>>& jobs) {
  std::vector<std::optional<JobStatus>> statuses(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i]) statuses[i] = jobs[i]->status;
  }
  return statuses;
}

}  // namespace tarvel
