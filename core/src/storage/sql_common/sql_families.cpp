/*
 * Adapts the sql_ store functions to the storage family interfaces. Fifteen final classes in an
 * anonymous namespace each implement one Ops interface by forwarding every override to the
 * matching sql_ function, with the class's own SqlStore copy in front and the other arguments
 * passed unchanged or moved. sql_families then builds one object of each class into a
 * StorageFamilies. The classes keep no state besides that copy and take no locks, so connection,
 * transaction and error behaviour is wholly that of the function called. Only the two batch
 * completions in SqlOutcomeOps add logic.
 */
#include "storage/sql_common/sql_families.h"

#include <memory>
#include <utility>

#include "storage/sql_common/archive.h"
#include "storage/sql_common/breakers.h"
#include "storage/sql_common/coordination.h"
#include "storage/sql_common/dead_letter.h"
#include "storage/sql_common/dispatch.h"
#include "storage/sql_common/enqueue.h"
#include "storage/sql_common/job_control.h"
#include "storage/sql_common/listings.h"
#include "storage/sql_common/maintenance.h"
#include "storage/sql_common/observability.h"
#include "storage/sql_common/outcomes.h"
#include "storage/sql_common/periodic.h"
#include "storage/sql_common/purge.h"
#include "storage/sql_common/settings.h"
#include "storage/sql_common/step_store.h"
#include "storage/sql_common/topic_messages.h"
#include "storage/sql_common/topics.h"
#include "storage/sql_common/workers.h"
#include "storage/sql_common/workflows.h"

namespace tarvel {

namespace {

// Each class hands its operations to the sql_ functions; they hold nothing
// but the store view.
class SqlEnqueueOps final : public EnqueueOps {
 public:
  // explicit keeps a bare SqlStore from converting into an ops object. The store is copied once
  // here and never reassigned, which is what lets every override be const.
  explicit SqlEnqueueOps(SqlStore store) : store_(store) {}

  // Scope is handed through untouched. This layer does no namespace filtering of its own, so a job
  // outside the scope gets whatever answer sql_get_job gives for it.
  std::optional<Job> get_job(std::string_view id, const NamespaceScope& scope) const override {
    return sql_get_job(store_, id, scope);
  }
  // The span of ids is forwarded as is, with no deduplication or size check here, so empty or
  // repeated ids reach sql_get_jobs unchanged.
  std::vector<std::optional<Job>> get_jobs(std::span<const std::string> ids,
                                           const NamespaceScope& scope) const override {
    return sql_get_jobs(store_, ids, scope);
  }
  // Same pass-through as get_jobs, but answering with statuses only, through sql_get_job_statuses.
  std::vector<std::optional<JobStatus>> get_job_statuses(std::span<const std::string> ids,
                                                         const NamespaceScope& scope) const override {
    return sql_get_job_statuses(store_, ids, scope);
  }
  // options arrives by value and is moved on. A caller passing an rvalue gets it to sql_enqueue
  // without a copy; a caller passing an lvalue pays one copy at this boundary.
  Job enqueue(EnqueueOptions options, int64_t now) const override {
    return sql_enqueue(store_, std::move(options), now);
  }
  // The pair comes back exactly as sql_enqueue_unique builds it; this layer does not read its
  // flag.
  std::pair<Job, bool> enqueue_unique(EnqueueOptions options, int64_t now) const override {
    return sql_enqueue_unique(store_, std::move(options), now);
  }
  // Only options is moved; debounce is passed on by const reference as received.
  Job enqueue_debounced(EnqueueOptions options, const DebounceOptions& debounce, int64_t now) const override {
    return sql_enqueue_debounced(store_, std::move(options), debounce, now);
  }
  // The whole vector is moved in one step. A batch of zero options still makes the call, and empty
  // input is left to sql_enqueue_batch.
  std::vector<Job> enqueue_batch(std::vector<EnqueueOptions> options, int64_t now) const override {
    return sql_enqueue_batch(store_, std::move(options), now);
  }
  // Same move-through as enqueue_batch; the pairs come back as sql_enqueue_batch_idempotent
  // returns them.
  std::vector<std::pair<Job, bool>> enqueue_batch_idempotent(std::vector<EnqueueOptions> options,
                                                             int64_t now) const override {
    return sql_enqueue_batch_idempotent(store_, std::move(options), now);
  }

 private:
  // Each family object owns its own copy of the store, made in sql_families from one shared value.
  // The copies are never written after construction.
  SqlStore store_;
};

// Job control forwards each call as is. Which calls carry a NamespaceScope matters: without one,
// this layer can apply no scope restriction at all.
class SqlJobControlOps final : public JobControlOps {
 public:
  explicit SqlJobControlOps(SqlStore store) : store_(store) {}

  // cancel_job carries scope and now, and its bool comes back from sql_cancel_job unchanged.
  bool cancel_job(std::string_view job_id, const NamespaceScope& scope, int64_t now) const override {
    return sql_cancel_job(store_, job_id, scope, now);
  }
  // Unlike cancel_job, no scope is passed, so requeue_job cannot restrict by namespace in this
  // layer.
  bool requeue_job(std::string_view job_id, int64_t now) const override {
    return sql_requeue_job(store_, job_id, now);
  }
  bool request_cancel(std::string_view job_id, const NamespaceScope& scope) const override {
    return sql_request_cancel(store_, job_id, scope);
  }
  // Read-only check that takes a scope, paired with request_cancel above. Both go to the store on
  // every call; nothing is cached here.
  bool is_cancel_requested(std::string_view job_id, const NamespaceScope& scope) const override {
    return sql_is_cancel_requested(store_, job_id, scope);
  }
  // Bulk variant with no scope. It answers for whatever ids are given, through one call to
  // sql_cancel_requested_among.
  std::vector<std::string> cancel_requested_among(std::span<const std::string> job_ids) const override {
    return sql_cancel_requested_among(store_, job_ids);
  }
  // Returns nothing, so any failure reaches the caller only as an exception from
  // sql_update_progress.
  void update_progress(std::string_view job_id, int64_t progress,
                       const NamespaceScope& scope) const override {
    sql_update_progress(store_, job_id, progress, scope);
  }
  // get_dependencies and get_dependents are separate calls, one per direction, and each carries
  // the caller's scope.
  std::vector<std::string> get_dependencies(std::string_view job_id,
                                            const NamespaceScope& scope) const override {
    return sql_get_dependencies(store_, job_id, scope);
  }
  std::vector<std::string> get_dependents(std::string_view job_id,
                                          const NamespaceScope& scope) const override {
    return sql_get_dependents(store_, job_id, scope);
  }
  // revoke_task and purge_queue both return the count their sql_ function reports, unchanged, and
  // neither takes a scope.
  uint64_t revoke_task(std::string_view task_name, int64_t now) const override {
    return sql_revoke_task(store_, task_name, now);
  }
  uint64_t purge_queue(std::string_view queue, int64_t now) const override {
    return sql_purge_queue(store_, queue, now);
  }
  // Takes a cutoff instant instead of now and returns the store's count unchanged.
  uint64_t archive_old_jobs(int64_t cutoff) const override { return sql_archive_old_jobs(store_, cutoff); }

 private:
  SqlStore store_;
};

// Dispatch forwards the dequeue and claim calls. Queues, order, limits and owner all go through
// unchanged, so queue selection and ordering are decided in the sql_ functions.
class SqlDispatchOps final : public DispatchOps {
 public:
  explicit SqlDispatchOps(SqlStore store) : store_(store) {}

  // Single-job dequeue: an empty optional from sql_dequeue_next is returned as is.
  std::optional<Job> dequeue_next(const std::vector<std::string>& queues, int64_t now,
                                  const NamespaceScope& scope, const DispatchOrder& order) const override {
    return sql_dequeue_next(store_, queues, now, scope, order);
  }
  // Here limit is a plain size_t, while dequeue_claim_batch takes a DequeueLimit; each is
  // forwarded as received.
  std::vector<Job> dequeue_batch(const std::vector<std::string>& queues, int64_t now,
                                 const NamespaceScope& scope, size_t limit,
                                 const DispatchOrder& order) const override {
    return sql_dequeue_batch(store_, queues, now, scope, limit, order);
  }
  // The owner string_view is passed straight on without a copy, so the caller's string must
  // outlive the call.
  std::vector<ClaimedJob> dequeue_claim_batch(const std::vector<std::string>& queues, int64_t now,
                                              const NamespaceScope& scope, const DequeueLimit& limit,
                                              const DispatchOrder& order, std::string_view owner) const override {
    return sql_dequeue_claim_batch(store_, queues, now, scope, limit, order, owner);
  }
  std::optional<ClaimedJob> dequeue_claim_next(const std::vector<std::string>& queues, int64_t now,
                                               const NamespaceScope& scope, const DispatchOrder& order,
                                               std::string_view owner) const override {
    return sql_dequeue_claim_next(store_, queues, now, scope, order, owner);
  }
  // The optional result is returned as sql_claim_execution gives it; no value of it is read or
  // checked here.
  std::optional<int64_t> claim_execution(std::string_view job_id, std::string_view owner,
                                         int64_t now) const override {
    return sql_claim_execution(store_, job_id, owner, now);
  }
  // job_ids is passed by const reference, not copied, and the vector of optionals comes back as
  // sql_claim_executions builds it.
  std::vector<std::optional<int64_t>> claim_executions(const std::vector<std::string>& job_ids,
                                                       std::string_view owner, int64_t now) const override {
    return sql_claim_executions(store_, job_ids, owner, now);
  }
  // The bucket parameters go through as doubles with no range check here. A zero or negative
  // max_tokens or refill_rate reaches sql_take_rate_limit_token as given.
  bool take_rate_limit_token(std::string_view key, double max_tokens, double refill_rate,
                             int64_t now) const override {
    return sql_take_rate_limit_token(store_, key, max_tokens, refill_rate, now);
  }
  int64_t count_running_by_task(std::string_view task_name, const NamespaceScope& scope) const override {
    return sql_count_running_by_task(store_, task_name, scope);
  }
  // No return value, so the caller cannot tell from this call whether a row matched.
  void reschedule_job(std::string_view job_id, int64_t scheduled_at,
                      const NamespaceScope& scope) const override {
    sql_reschedule_job(store_, job_id, scheduled_at, scope);
  }
  void clear_execution_claim(std::string_view job_id, const NamespaceScope& scope) const override {
    sql_clear_execution_claim(store_, job_id, scope);
  }
  // Unlike clear_execution_claim, this release is keyed by owner and epoch, and it answers with
  // the bool sql_release_attempt_claim returns.
  bool release_attempt_claim(std::string_view job_id, std::string_view owner, int64_t epoch) const override {
    return sql_release_attempt_claim(store_, job_id, owner, epoch);
  }
  // attempts is not copied, and the returned strings come straight from sql_put_back_attempts.
  std::vector<std::string> put_back_attempts(const std::vector<AttemptPutBack>& attempts,
                                             const NamespaceScope& scope, int64_t now) const override {
    return sql_put_back_attempts(store_, attempts, scope, now);
  }

 private:
  SqlStore store_;
};

// Outcome writes. All methods but the two batch completions forward directly; those two are the
// only methods in this file that write an out-parameter.
class SqlOutcomeOps final : public OutcomeOps {
 public:
  explicit SqlOutcomeOps(SqlStore store) : store_(store) {}

  // result is optional, so a completion without a result is passed as an empty optional. The claim
  // and scope go through unchanged.
  AttemptWrite complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                            const AttemptClaim& claim, const NamespaceScope& scope,
                            int64_t now) const override {
    return sql_complete_job(store_, job_id, result, claim, scope, now);
  }
  AttemptWrite complete_jobs_batch(const std::vector<JobSuccess>& successes, const NamespaceScope& scope,
                                   int64_t now, size_t& finalised) const override {
    // One transaction: nothing of a failed batch stays.
    finalised = 0;
    // Because finalised is zeroed before this call, a throw or any answer but Applied leaves the
    // caller's count at 0. Only Applied sets it, to the whole batch size: 5 successes give 5.
    const AttemptWrite written = sql_complete_jobs_batch(store_, successes, scope, now);
    if (written == AttemptWrite::Applied) finalised = successes.size();
    return written;
  }
  AttemptWrite complete_jobs_batch_with_breakers(
      const std::vector<JobSuccess>& successes, const NamespaceScope& scope, int64_t now, size_t& finalised,
      const std::vector<std::string>& breaker_tasks, BreakerReads& breakers,
      const JoinSuccesses& join) const override {
    // On SQLite a breaker read costs no round trip: it is read on its own,
    // after the batch, as ever.
    const bool along = store_.is_postgres();
    // Zeroed first, so a throw from the batch call leaves the caller's count at 0.
    finalised = 0;
    size_t completed = 0;
    // along is true only for PostgreSQL. In that case the addresses of breaker_tasks and breakers
    // go in, and the batch call can fill breakers. Otherwise both are nullptr, and breakers is not
    // written by this call. join and &completed are passed on both backends.
    const AttemptWrite written =
        sql_complete_jobs_batch(store_, successes, scope, now, along ? &breaker_tasks : nullptr,
                                along ? &breakers : nullptr, join, &completed);
    // Unlike complete_jobs_batch, the count is the completed value the store reported, not
    // successes.size(). For example, 5 successes with completed at 3 give 3, and any result but
    // Applied leaves 0 even if completed was set.
    if (written == AttemptWrite::Applied) finalised = completed;
    return written;
  }
  // Returns nothing, and the attempt number is carried exactly as given.
  void record_job_error(std::string_view job_id, int32_t attempt, std::string_view error,
                        const NamespaceScope& scope, int64_t now) const override {
    sql_record_job_error(store_, job_id, attempt, error, scope, now);
  }
  // retry_at is forwarded as received, and the AttemptWrite answer comes from sql_retry_job
  // unchanged.
  AttemptWrite retry_job(std::string_view job_id, int64_t retry_at, const AttemptClaim& claim,
                         const NamespaceScope& scope) const override {
    return sql_retry_job(store_, job_id, retry_at, claim, scope);
  }
  AttemptWrite mark_job_cancelled(std::string_view job_id, const AttemptClaim& claim,
                                  const NamespaceScope& scope, int64_t now) const override {
    return sql_mark_job_cancelled(store_, job_id, claim, scope, now);
  }
  // Read-only check that uses the same AttemptClaim type as the writes around it.
  bool check_attempt_fence(std::string_view job_id, const AttemptClaim& claim,
                           const NamespaceScope& scope) const override {
    return sql_check_attempt_fence(store_, job_id, claim, scope);
  }
  // The whole Job is passed, not just its id, along with marker and shed. How these shape the
  // dead-letter row is decided in sql_move_to_dead_letter.
  AttemptWrite move_to_dead_letter(const Job& job, std::string_view error,
                                   const std::optional<std::string>& marker, bool shed,
                                   const AttemptClaim& claim, int64_t now) const override {
    return sql_move_to_dead_letter(store_, job, error, marker, shed, claim, now);
  }
  // wall_time_ns and memory_bytes are forwarded as signed values with no check here.
  void record_task_metric(std::string_view task_name, std::string_view job_id, int64_t wall_time_ns,
                          int64_t memory_bytes, bool succeeded, const NamespaceScope& scope,
                          int64_t now) const override {
    sql_record_task_metric(store_, task_name, job_id, wall_time_ns, memory_bytes, succeeded, scope, now);
  }
  // Breaker state is read and saved through the store on every call; nothing is cached in this
  // object.
  std::optional<CircuitBreakerState> get_circuit_breaker(std::string_view task_name) const override {
    return sql_get_circuit_breaker(store_, task_name);
  }
  std::vector<CircuitBreakerState> list_circuit_breakers() const override {
    return sql_list_circuit_breakers(store_);
  }
  void save_circuit_breaker(const CircuitBreakerState& state) const override {
    sql_save_circuit_breaker(store_, state);
  }

 private:
  SqlStore store_;
};

// Dead-letter handling forwards each call. Listing comes in two shapes: offset pages and keyset
// pages after a cursor.
class SqlDeadLetterOps final : public DeadLetterOps {
 public:
  explicit SqlDeadLetterOps(SqlStore store) : store_(store) {}

  // The returned string comes straight from sql_retry_dead and is not checked here.
  std::string retry_dead(std::string_view dead_letter_id, const NamespaceScope& scope,
                         int64_t now) const override {
    return sql_retry_dead(store_, dead_letter_id, scope, now);
  }
  bool delete_dead(std::string_view dead_letter_id, const NamespaceScope& scope) const override {
    return sql_delete_dead(store_, dead_letter_id, scope);
  }
  // Offset paging: limit and offset are signed and are forwarded with no bounds check here.
  std::vector<DeadJobEntry> dead_letters(int64_t limit, int64_t offset,
                                         const NamespaceScope& scope) const override {
    return sql_dead_letters(store_, limit, offset, scope);
  }
  // An empty cursor is passed as such; which page that means is left to sql_dead_letters_after.
  std::vector<DeadJobEntry> dead_letters_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                               const NamespaceScope& scope) const override {
    return sql_dead_letters_after(store_, limit, cursor, scope);
  }
  std::vector<DeadJobEntry> dead_letters_by_task(std::string_view task_name, int64_t limit, int64_t offset,
                                                 const NamespaceScope& scope) const override {
    return sql_dead_letters_by_task(store_, task_name, limit, offset, scope);
  }
  // No scope is passed, so this layer puts no namespace limit on the purge.
  uint64_t purge_dead_by_task(std::string_view task_name) const override {
    return sql_purge_dead_by_task(store_, task_name);
  }
  // queues arrives by value and is moved on, so a caller passing an rvalue avoids a copy.
  std::vector<DeadJobEntry> list_dlq_retry_candidates(int64_t cutoff, int32_t max_attempts,
                                                      std::vector<std::string> queues,
                                                      const NamespaceScope& scope,
                                                      int64_t limit) const override {
    return sql_list_dlq_retry_candidates(store_, cutoff, max_attempts, std::move(queues), scope, limit);
  }

 private:
  SqlStore store_;
};

// Maintenance sweeps and claim recovery; every method is a single forwarding call.
class SqlMaintenanceOps final : public MaintenanceOps {
 public:
  explicit SqlMaintenanceOps(SqlStore store) : store_(store) {}

  // Both return the store's row count unchanged and take now as their only argument.
  uint64_t expire_pending_jobs(int64_t now) const override { return sql_expire_pending_jobs(store_, now); }
  uint64_t reap_expired_locks(int64_t now) const override { return sql_reap_expired_locks(store_, now); }
  uint64_t purge_execution_claims(int64_t cutoff) const override {
    return sql_purge_execution_claims(store_, cutoff);
  }
  // Returns nothing and takes no argument; all of the work is in sql_vacuum_jobs.
  void vacuum_jobs() const override { sql_vacuum_jobs(store_); }
  std::vector<Job> reap_timed_out_jobs(int64_t now, const NamespaceScope& scope) const override {
    return sql_reap_timed_out_jobs(store_, now, scope);
  }
  // live is passed by const reference, and the pairs come back as sql_recover_orphaned_jobs builds
  // them.
  std::vector<std::pair<Job, std::string>> recover_orphaned_jobs(const std::vector<std::string>& live,
                                                                 const NamespaceScope& scope) const override {
    return sql_recover_orphaned_jobs(store_, live, scope);
  }
  // holder and new_owner both reach sql_reclaim_execution; this layer does not compare them.
  std::pair<bool, int64_t> reclaim_execution(std::string_view job_id, std::string_view holder,
                                             std::string_view new_owner, int64_t now) const override {
    return sql_reclaim_execution(store_, job_id, holder, new_owner, now);
  }
  // deadline and now are forwarded separately and unchanged.
  std::optional<int64_t> take_over_execution(std::string_view job_id, std::string_view new_owner,
                                             int64_t deadline, int64_t now) const override {
    return sql_take_over_execution(store_, job_id, new_owner, deadline, now);
  }
  // cutoff is forwarded with the scope, and no clock is read here.
  std::vector<Job> list_unclaimed_running_jobs(int64_t cutoff, const NamespaceScope& scope) const override {
    return sql_list_unclaimed_running_jobs(store_, cutoff, scope);
  }
  std::optional<ClaimOwnerRow> get_execution_claim(std::string_view job_id) const override {
    return sql_get_execution_claim(store_, job_id);
  }

 private:
  SqlStore store_;
};

// Listing calls. Two are renamed on the way: list_jobs and list_jobs_after go to the _filtered
// functions.
class SqlListingOps final : public ListingOps {
 public:
  explicit SqlListingOps(SqlStore store) : store_(store) {}

  std::vector<Job> list_jobs(const JobsListing& filter, int64_t limit, int64_t offset) const override {
    return sql_list_jobs_filtered(store_, filter, limit, offset);
  }
  // Takes no cursor argument of its own, unlike list_archived_after, and passes only the filter
  // and the limit.
  std::vector<Job> list_jobs_after(const JobsListing& filter, int64_t limit) const override {
    return sql_list_jobs_filtered_after(store_, filter, limit);
  }
  // The offset and keyset forms of the archive listing mirror those of dead_letters.
  std::vector<Job> list_archived(int64_t limit, int64_t offset, const NamespaceScope& scope) const override {
    return sql_list_archived(store_, limit, offset, scope);
  }
  std::vector<Job> list_archived_after(int64_t limit, const std::optional<KeysetCursor>& cursor,
                                       const NamespaceScope& scope) const override {
    return sql_list_archived_after(store_, limit, cursor, scope);
  }
  // stats, stats_by_queue and stats_all_queues each make one forwarding call; the map's keys come
  // from the store.
  QueueStats stats(const NamespaceScope& scope) const override { return sql_stats(store_, scope); }
  QueueStats stats_by_queue(std::string_view queue, const NamespaceScope& scope) const override {
    return sql_stats_by_queue(store_, queue, scope);
  }
  std::map<std::string, QueueStats> stats_all_queues(const NamespaceScope& scope) const override {
    return sql_stats_all_queues(store_, scope);
  }
  // No scope is passed for this count.
  int64_t count_pending_by_queue(std::string_view queue) const override {
    return sql_count_pending_by_queue(store_, queue);
  }

 private:
  SqlStore store_;
};

// Settings go to the store overloads in settings.cpp, each checking out its own pooled connection.
// The connection overload of sql_get_setting is not reached from here.
class SqlSettingsOps final : public SettingsOps {
 public:
  explicit SqlSettingsOps(SqlStore store) : store_(store) {}

  std::optional<std::string> get_setting(std::string_view key) const override {
    return sql_get_setting(store_, key);
  }
  void set_setting(std::string_view key, std::string_view value, int64_t now) const override {
    sql_set_setting(store_, key, value, now);
  }
  // An empty expected means insert only when the key is absent; a present one means update only
  // when the stored value equals it.
  bool set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                      std::string_view value, int64_t now) const override {
    return sql_set_setting_if(store_, key, expected, value, now);
  }
  // delete_setting is true when a row went, and list_settings comes back sorted by key because it
  // is a std::map.
  bool delete_setting(std::string_view key) const override { return sql_delete_setting(store_, key); }
  std::map<std::string, std::string> list_settings() const override { return sql_list_settings(store_); }

 private:
  SqlStore store_;
};

// Queue pauses, named locks and worker records; each call is one forward.
class SqlCoordinationOps final : public CoordinationOps {
 public:
  explicit SqlCoordinationOps(SqlStore store) : store_(store) {}

  // pause_queue takes now, while resume_queue takes only the queue name.
  void pause_queue(std::string_view queue_name, int64_t now) const override {
    sql_pause_queue(store_, queue_name, now);
  }
  void resume_queue(std::string_view queue_name) const override { sql_resume_queue(store_, queue_name); }
  std::vector<std::string> list_paused_queues() const override { return sql_list_paused_queues(store_); }
  // ttl_ms and now are forwarded separately, so no expiry instant is computed here.
  bool acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                    int64_t now) const override {
    return sql_acquire_lock(store_, lock_name, owner_id, ttl_ms, now);
  }
  // extend_lock and release_lock each take the owner id along with the lock name.
  bool extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                   int64_t now) const override {
    return sql_extend_lock(store_, lock_name, owner_id, ttl_ms, now);
  }
  bool release_lock(std::string_view lock_name, std::string_view owner_id) const override {
    return sql_release_lock(store_, lock_name, owner_id);
  }
  std::optional<LockRow> get_lock_info(std::string_view lock_name) const override {
    return sql_get_lock_info(store_, lock_name);
  }
  // The registration is passed by const reference, and nothing is returned.
  void register_worker(const WorkerRegistration& registration, int64_t now) const override {
    sql_register_worker(store_, registration, now);
  }
  std::vector<WorkerRow> list_workers() const override { return sql_list_workers(store_); }
  // resource_health may be empty and is passed as is.
  bool worker_heartbeat(std::string_view worker_id, const std::optional<std::string>& resource_health,
                        int64_t now) const override {
    return sql_worker_heartbeat(store_, worker_id, resource_health, now);
  }
  void set_worker_status(std::string_view worker_id, bool draining) const override {
    sql_set_worker_status(store_, worker_id, draining);
  }
  void deregister_worker(std::string_view worker_id) const override {
    sql_deregister_worker(store_, worker_id);
  }
  // reap_dead_workers takes now, while list_live_workers takes a cutoff; each is forwarded
  // unchanged.
  std::vector<std::string> reap_dead_workers(int64_t now) const override {
    return sql_reap_dead_workers(store_, now);
  }
  std::vector<std::string> list_live_workers(int64_t cutoff) const override {
    return sql_list_live_workers(store_, cutoff);
  }

 private:
  SqlStore store_;
};

// Periodic schedule entries; each method forwards.
class SqlPeriodicOps final : public PeriodicOps {
 public:
  explicit SqlPeriodicOps(SqlStore store) : store_(store) {}

  void register_periodic(const PeriodicEntry& entry) const override { sql_register_periodic(store_, entry); }
  std::vector<PeriodicEntry> list_periodic() const override { return sql_list_periodic(store_); }
  bool delete_periodic(std::string_view name) const override { return sql_delete_periodic(store_, name); }
  bool set_periodic_enabled(std::string_view name, bool enabled) const override {
    return sql_set_periodic_enabled(store_, name, enabled);
  }
  // Only now is passed; which entries are due is judged in sql_list_due_periodic.
  std::vector<PeriodicEntry> list_due_periodic(int64_t now) const override {
    return sql_list_due_periodic(store_, now);
  }
  // All three instants go through unchanged; which of them the store matches on is decided in
  // sql_update_periodic_schedule.
  bool update_periodic_schedule(std::string_view name, int64_t last_run, int64_t next_run,
                                int64_t listed_next_run) const override {
    return sql_update_periodic_schedule(store_, name, last_run, next_run, listed_next_run);
  }

 private:
  SqlStore store_;
};

// Each purge runs the batched sweeps of purge.h, so one call can span many short transactions. A
// failure in a later batch rolls back only that batch, leaving earlier batches' deletions
// committed.
class SqlPurgeOps final : public PurgeOps {
 public:
  explicit SqlPurgeOps(SqlStore store) : store_(store) {}

  uint64_t purge_dead(int64_t cutoff) const override { return sql_purge_dead(store_, cutoff); }
  uint64_t purge_completed(int64_t cutoff) const override { return sql_purge_completed(store_, cutoff); }
  // With window_cutoff empty, only the own-TTL sweep with now runs. With a value, the window sweep
  // runs first, then the own-TTL one.
  uint64_t purge_completed_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const override {
    return sql_purge_completed_with_ttl(store_, window_cutoff, now);
  }
  uint64_t purge_dead_with_ttl(std::optional<int64_t> window_cutoff, int64_t now) const override {
    return sql_purge_dead_with_ttl(store_, window_cutoff, now);
  }
  // Each of these three is one sweep over one table, with the cutoff as a strict bound.
  uint64_t purge_job_errors(int64_t cutoff) const override { return sql_purge_job_errors(store_, cutoff); }
  uint64_t purge_metrics(int64_t cutoff) const override { return sql_purge_metrics(store_, cutoff); }
  uint64_t purge_task_logs(int64_t cutoff) const override { return sql_purge_task_logs(store_, cutoff); }
  // Counts only: this runs COUNT statements on one connection with the batches' conditions and
  // deletes nothing.
  RetentionCounts retention_counts(const RetentionCutoffs& cutoffs, int64_t now) const override {
    return sql_retention_counts(store_, cutoffs, now);
  }

 private:
  SqlStore store_;
};

// Topics, subscriptions and topic messages; every method forwards.
class SqlTopicOps final : public TopicOps {
 public:
  explicit SqlTopicOps(SqlStore store) : store_(store) {}

  // retention_ms may be empty and goes through as is.
  void declare_topic(std::string_view name, TopicMode mode, std::optional<int64_t> retention_ms,
                     int64_t now) const override {
    sql_declare_topic(store_, name, mode, retention_ms, now);
  }
  std::vector<DeclaredTopic> list_declared_topics() const override {
    return sql_list_declared_topics(store_);
  }
  std::optional<DeclaredTopic> get_topic_mode(std::string_view name) const override {
    return sql_get_topic_mode(store_, name);
  }
  void register_subscription(const SubscriptionRecord& row) const override {
    sql_register_subscription(store_, row);
  }
  bool unsubscribe(std::string_view topic, std::string_view subscription_name) const override {
    return sql_unsubscribe(store_, topic, subscription_name);
  }
  bool set_subscription_active(std::string_view topic, std::string_view subscription_name,
                               bool active) const override {
    return sql_set_subscription_active(store_, topic, subscription_name, active);
  }
  std::vector<SubscriptionRecord> list_subscriptions() const override {
    return sql_list_subscriptions(store_);
  }
  std::vector<SubscriptionRecord> list_topic_subscriptions(std::string_view topic) const override {
    return sql_list_topic_subscriptions(store_, topic);
  }
  // live_worker_ids is taken by value and moved on.
  uint64_t reap_ephemeral_subscriptions(std::vector<std::string> live_worker_ids,
                                        int64_t now) const override {
    return sql_reap_ephemeral_subscriptions(store_, std::move(live_worker_ids), now);
  }
  std::vector<SubscriptionBacklog> topic_backlog_stats(int64_t now) const override {
    return sql_topic_backlog_stats(store_, now);
  }
  // payload is passed by reference. metadata, notes and expires_at may each be empty and go
  // through as they are.
  TopicMessageRow append_topic_message(std::string_view topic, const Bytes& payload,
                                       const std::optional<std::string>& metadata,
                                       const std::optional<std::string>& notes,
                                       std::optional<int64_t> expires_at, int64_t now) const override {
    return sql_append_topic_message(store_, topic, payload, metadata, notes, expires_at, now);
  }
  // read_topic_messages and lease_topic_messages both take a subscription name and limit; only the
  // lease also takes a visibility window.
  std::vector<TopicMessageRow> read_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                   int64_t limit) const override {
    return sql_read_topic_messages(store_, topic, subscription_name, limit);
  }
  bool ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                        std::string_view cursor) const override {
    return sql_ack_topic_cursor(store_, topic, subscription_name, cursor);
  }
  std::vector<TopicLogStat> topic_log_stats(int64_t now) const override {
    return sql_topic_log_stats(store_, now);
  }
  // limit, visibility_ms and now are forwarded unchanged, so no lease deadline is computed here.
  std::vector<TopicMessageRow> lease_topic_messages(std::string_view topic,
                                                    std::string_view subscription_name, int64_t limit,
                                                    int64_t visibility_ms, int64_t now) const override {
    return sql_lease_topic_messages(store_, topic, subscription_name, limit, visibility_ms, now);
  }
  // ack_message and nack_message take the same arguments and differ only in the sql_ function they
  // call.
  bool ack_message(std::string_view topic, std::string_view subscription_name,
                   std::string_view message_id) const override {
    return sql_ack_message(store_, topic, subscription_name, message_id);
  }
  bool nack_message(std::string_view topic, std::string_view subscription_name,
                    std::string_view message_id) const override {
    return sql_nack_message(store_, topic, subscription_name, message_id);
  }
  // Both the instant and the row limit go through unchanged.
  uint64_t purge_topic_messages(int64_t now, int64_t limit) const override {
    return sql_purge_topic_messages(store_, now, limit);
  }
  // The request is passed by reference, and the jobs come back as sql_publish returns them.
  std::vector<Job> publish(const PublishRequest& publish, int64_t now) const override {
    return sql_publish(store_, publish, now);
  }

 private:
  SqlStore store_;
};

// Step records of a job. Both begin and commit take the attempt claim and the step limits.
class SqlStepOps final : public StepOps {
 public:
  explicit SqlStepOps(SqlStore store) : store_(store) {}

  // Read-only: the steps come back as sql_load_job_steps loads them under the given scope.
  std::vector<StepRecord> load_job_steps(std::string_view job_id,
                                         const NamespaceScope& scope) const override {
    return sql_load_job_steps(store_, job_id, scope);
  }
  bool begin_job_step(const StepCommit& step, const AttemptClaim& claim, const StepLimits& limits,
                      const NamespaceScope& scope, int64_t now) const override {
    return sql_begin_job_step(store_, step, claim, limits, scope, now);
  }
  // wake_at and now reach sql_commit_job_step separately, and the SleepCommit answer is returned
  // as given.
  SleepCommit commit_job_step(const StepCommit& step, const AttemptClaim& claim, const StepLimits& limits,
                              int64_t wake_at, const NamespaceScope& scope, int64_t now) const override {
    return sql_commit_job_step(store_, step, claim, limits, wake_at, scope, now);
  }

 private:
  SqlStore store_;
};

// Task logs, metrics, job errors and replay history; every method forwards.
class SqlObservabilityOps final : public ObservabilityOps {
 public:
  explicit SqlObservabilityOps(SqlStore store) : store_(store) {}

  void write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                      std::string_view message, const std::optional<std::string>& extra,
                      const NamespaceScope& scope, int64_t now) const override {
    sql_write_task_log(store_, job_id, task_name, level, message, extra, scope, now);
  }
  std::vector<TaskLogRow> get_task_logs(std::string_view job_id, const NamespaceScope& scope) const override {
    return sql_get_task_logs(store_, job_id, scope);
  }
  // Both filters may be empty and pass through as is, alongside since and limit.
  std::vector<TaskLogRow> query_task_logs(const std::optional<std::string>& task_name,
                                          const std::optional<std::string>& level, int64_t since,
                                          int64_t limit, const NamespaceScope& scope) const override {
    return sql_query_task_logs(store_, task_name, level, since, limit, scope);
  }
  // An empty task_name is forwarded as is.
  std::vector<TaskMetricRow> get_metrics(const std::optional<std::string>& task_name, int64_t since,
                                         const NamespaceScope& scope) const override {
    return sql_get_metrics(store_, task_name, since, scope);
  }
  std::vector<JobError> get_job_errors(std::string_view job_id, const NamespaceScope& scope) const override {
    return sql_get_job_errors(store_, job_id, scope);
  }
  // All six values go through in the order they arrive. Results are byte payloads and errors are
  // strings, each optional.
  void record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                             const std::optional<Bytes>& original_result,
                             const std::optional<Bytes>& replay_result,
                             const std::optional<std::string>& original_error,
                             const std::optional<std::string>& replay_error, int64_t now) const override {
    sql_record_replay_history(store_, original_job_id, replay_job_id, original_result, replay_result,
                              original_error, replay_error, now);
  }
  // No scope is passed for replay history reads.
  std::vector<ReplayHistoryEntry> get_replay_history(std::string_view original_job_id) const override {
    return sql_get_replay_history(store_, original_job_id);
  }

 private:
  SqlStore store_;
};

// Workflow runs, nodes and definitions. Every method forwards, so single-node and batch variants
// stay separate calls to separate sql_ functions.
class SqlWorkflowOps final : public WorkflowOps {
 public:
  explicit SqlWorkflowOps(SqlStore store) : store_(store) {}

  std::optional<WorkflowRun> get_workflow_run(std::string_view run_id,
                                              const NamespaceScope& scope) const override {
    return sql_get_workflow_run(store_, run_id, scope);
  }
  std::vector<WorkflowRun> get_child_workflow_runs(std::string_view parent_run_id,
                                                   const NamespaceScope& scope) const override {
    return sql_get_child_workflow_runs(store_, parent_run_id, scope);
  }
  std::vector<WorkflowRun> list_workflow_runs(const WorkflowRunFilter& filter, int64_t limit, int64_t offset,
                                              const NamespaceScope& scope) const override {
    return sql_list_workflow_runs(store_, filter, limit, offset, scope);
  }
  std::vector<WorkflowRun> list_workflow_runs_after(const WorkflowRunFilter& filter, int64_t limit,
                                                    const std::optional<KeysetCursor>& cursor,
                                                    const NamespaceScope& scope) const override {
    return sql_list_workflow_runs_after(store_, filter, limit, cursor, scope);
  }
  // Returns nothing, so failures reach the caller only as exceptions.
  void insert_workflow_run(const WorkflowRun& run, const NamespaceScope& scope) const override {
    sql_insert_workflow_run(store_, run, scope);
  }
  void update_workflow_run_state(std::string_view run_id, WorkflowState state,
                                 const std::optional<std::string>& error,
                                 const NamespaceScope& scope) const override {
    sql_update_workflow_run_state(store_, run_id, state, error, scope);
  }
  void set_workflow_run_completed_at(std::string_view run_id, int64_t completed_at,
                                     const NamespaceScope& scope) const override {
    sql_set_workflow_run_completed_at(store_, run_id, completed_at, scope);
  }
  // The bool from sql_transition_workflow_run is returned unchanged.
  bool transition_workflow_run(std::string_view run_id, const WorkflowRunTransition& transition,
                               const NamespaceScope& scope) const override {
    return sql_transition_workflow_run(store_, run_id, transition, scope);
  }
  std::optional<WorkflowNode> get_workflow_node(std::string_view run_id, std::string_view node_name,
                                                const NamespaceScope& scope) const override {
    return sql_get_workflow_node(store_, run_id, node_name, scope);
  }
  std::vector<WorkflowNode> get_workflow_nodes(std::string_view run_id,
                                               const NamespaceScope& scope) const override {
    return sql_get_workflow_nodes(store_, run_id, scope);
  }
  std::vector<WorkflowNode> get_workflow_nodes_with_prefix(std::string_view run_id, std::string_view prefix,
                                                           const NamespaceScope& scope) const override {
    return sql_get_workflow_nodes_with_prefix(store_, run_id, prefix, scope);
  }
  void insert_workflow_node(const WorkflowNode& node, const NamespaceScope& scope) const override {
    sql_insert_workflow_node(store_, node, scope);
  }
  // The batch insert passes the whole vector by const reference in one call, not one call per
  // node.
  void insert_workflow_node_batch(const std::vector<WorkflowNode>& nodes,
                                  const NamespaceScope& scope) const override {
    sql_insert_workflow_node_batch(store_, nodes, scope);
  }
  void set_workflow_node_job_id(std::string_view run_id, std::string_view node_name, std::string_view job_id,
                                const NamespaceScope& scope) const override {
    sql_set_workflow_node_job_id(store_, run_id, node_name, job_id, scope);
  }
  // Takes the node-to-job pairs for one run in a single call.
  void set_workflow_node_job_ids(std::string_view run_id, const std::vector<NodeJobId>& node_jobs,
                                 const NamespaceScope& scope) const override {
    sql_set_workflow_node_job_ids(store_, run_id, node_jobs, scope);
  }
  void complete_workflow_nodes(std::string_view run_id, const std::vector<NodeCompletion>& completions,
                               int64_t completed_at, const NamespaceScope& scope) const override {
    sql_complete_workflow_nodes(store_, run_id, completions, completed_at, scope);
  }
  void fail_workflow_nodes(std::string_view run_id, const std::vector<NodeFailure>& failures,
                           const NamespaceScope& scope) const override {
    sql_fail_workflow_nodes(store_, run_id, failures, scope);
  }
  void fail_workflow_node(std::string_view run_id, std::string_view node_name, std::string_view error,
                          const NamespaceScope& scope) const override {
    sql_fail_workflow_node(store_, run_id, node_name, error, scope);
  }
  // Both the single-node and batch running marks apply one started_at to every node they name.
  void set_workflow_node_running(std::string_view run_id, std::string_view node_name, int64_t started_at,
                                 const NamespaceScope& scope) const override {
    sql_set_workflow_node_running(store_, run_id, node_name, started_at, scope);
  }
  void set_workflow_nodes_running(std::string_view run_id, const std::vector<std::string>& node_names,
                                  int64_t started_at, const NamespaceScope& scope) const override {
    sql_set_workflow_nodes_running(store_, run_id, node_names, started_at, scope);
  }
  // result_hash may be empty and is forwarded as is.
  void complete_workflow_node(std::string_view run_id, std::string_view node_name, int64_t completed_at,
                              const std::optional<std::string>& result_hash,
                              const NamespaceScope& scope) const override {
    sql_complete_workflow_node(store_, run_id, node_name, completed_at, result_hash, scope);
  }
  void set_workflow_node_status(std::string_view run_id, std::string_view node_name, NodeStatus status,
                                const NamespaceScope& scope) const override {
    sql_set_workflow_node_status(store_, run_id, node_name, status, scope);
  }
  void set_workflow_node_compensated(std::string_view run_id, std::string_view node_name,
                                     int64_t completed_at, const NamespaceScope& scope) const override {
    sql_set_workflow_node_compensated(store_, run_id, node_name, completed_at, scope);
  }
  void set_workflow_node_fan_out_count(std::string_view run_id, std::string_view node_name, int32_t count,
                                       const NamespaceScope& scope) const override {
    sql_set_workflow_node_fan_out_count(store_, run_id, node_name, count, scope);
  }
  void set_workflow_node_compensating(std::string_view run_id, std::string_view node_name,
                                      std::string_view compensation_job_id, int64_t started_at,
                                      const NamespaceScope& scope) const override {
    sql_set_workflow_node_compensating(store_, run_id, node_name, compensation_job_id, started_at, scope);
  }
  void set_workflow_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                             std::string_view error, int64_t completed_at,
                                             const NamespaceScope& scope) const override {
    sql_set_workflow_node_compensation_failed(store_, run_id, node_name, error, completed_at, scope);
  }
  // succeeded and error both go through; this layer does not check that they agree.
  bool finalize_fan_out_node(std::string_view run_id, std::string_view node_name, bool succeeded,
                             const std::optional<std::string>& error, int64_t completed_at,
                             const NamespaceScope& scope) const override {
    return sql_finalize_fan_out_node(store_, run_id, node_name, succeeded, error, completed_at, scope);
  }
  // An empty version is passed as such; which definition it selects is decided by the store.
  std::optional<WorkflowDefinition> get_workflow_definition_by_name(
      std::string_view name, std::optional<int32_t> version) const override {
    return sql_get_workflow_definition_by_name(store_, name, version);
  }
  // Looks up by id, where get_workflow_definition_by_name looks up by name and optional version.
  std::optional<WorkflowDefinition> get_workflow_definition(std::string_view id) const override {
    return sql_get_workflow_definition(store_, id);
  }
  bool insert_workflow_definition(const WorkflowDefinition& definition) const override {
    return sql_insert_workflow_definition(store_, definition);
  }

 private:
  SqlStore store_;
};

}  // namespace

// Each family gets its own copy of store in a fresh unique_ptr, so a second call builds a second,
// independent set of objects over the same store value.
StorageFamilies sql_families(SqlStore store) {
  StorageFamilies families;
  families.enqueue = std::make_unique<SqlEnqueueOps>(store);
  families.job_control = std::make_unique<SqlJobControlOps>(store);
  families.dispatch = std::make_unique<SqlDispatchOps>(store);
  families.outcomes = std::make_unique<SqlOutcomeOps>(store);
  families.dead_letters = std::make_unique<SqlDeadLetterOps>(store);
  families.maintenance = std::make_unique<SqlMaintenanceOps>(store);
  families.listings = std::make_unique<SqlListingOps>(store);
  families.settings = std::make_unique<SqlSettingsOps>(store);
  families.coordination = std::make_unique<SqlCoordinationOps>(store);
  families.periodic = std::make_unique<SqlPeriodicOps>(store);
  families.purges = std::make_unique<SqlPurgeOps>(store);
  families.topics = std::make_unique<SqlTopicOps>(store);
  families.steps = std::make_unique<SqlStepOps>(store);
  families.observability = std::make_unique<SqlObservabilityOps>(store);
  families.workflows = std::make_unique<SqlWorkflowOps>(store);
  // Returned by value, so the unique_ptr members move out with it.
  return families;
}

}  // namespace tarvel
