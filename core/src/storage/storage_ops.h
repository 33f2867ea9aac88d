// The storage operations as the scheduler and the queue API call them: the
// one place that matches on the store's backend. SQLite and PostgreSQL go to
// the operation written once over the SQL layer (sql_common/); the Redis
// store refuses with a config error until its operations exist.
//
// Each function has the contract of the sql_ operation it routes to, with
// one rule of its own: a job id that no job can have (job_id_can_exist,
// model/text_limits.h: over kMaxJobIdBytes or holding a NUL) is answered as
// an unknown id without asking the store (no job, false, no rows; progress
// fails with job_not_found), where PostgreSQL would refuse a NUL in a bound
// text instead of finding nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/batch.h"
#include "model/breaker_state.h"
#include "model/bytes.h"
#include "model/dispatch_order.h"
#include "model/enqueue_options.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/periodic_entry.h"
#include "model/queue_stats.h"
#include "model/records.h"
#include "model/replay_history.h"
#include "model/retention_counts.h"
#include "model/step_commit.h"
#include "model/worker_registration.h"
#include "storage/sql/fault_class.h"  // what a failed call says about trying again
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/jobs_statements.h"
#include "storage/statements/lock_statements.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"
#include "storage/statements/topic_messages_statements.h"
#include "storage/statements/workers_statements.h"
#include "storage/storage.h"

namespace tarvel {

std::optional<Job> storage_get_job(const Storage& storage, std::string_view id, const NamespaceScope& scope);
Job storage_enqueue(const Storage& storage, EnqueueOptions options, int64_t now);
std::pair<Job, bool> storage_enqueue_unique(const Storage& storage, EnqueueOptions options, int64_t now);
Job storage_enqueue_debounced(const Storage& storage, EnqueueOptions options, const DebounceOptions& debounce,
                              int64_t now);
std::vector<Job> storage_enqueue_batch(const Storage& storage, std::vector<EnqueueOptions> options,
                                       int64_t now);
std::vector<std::pair<Job, bool>> storage_enqueue_batch_idempotent(const Storage& storage,
                                                                   std::vector<EnqueueOptions> options,
                                                                   int64_t now);
uint64_t storage_archive_old_jobs(const Storage& storage, int64_t cutoff);

// ---- job control (sql_common/job_control.h) ------------------------------------------

bool storage_cancel_job(const Storage& storage, std::string_view job_id, const NamespaceScope& scope,
                        int64_t now);
bool storage_requeue_job(const Storage& storage, std::string_view job_id, int64_t now);
bool storage_request_cancel(const Storage& storage, std::string_view job_id, const NamespaceScope& scope);
bool storage_is_cancel_requested(const Storage& storage, std::string_view job_id,
                                 const NamespaceScope& scope);
void storage_update_progress(const Storage& storage, std::string_view job_id, int64_t progress,
                             const NamespaceScope& scope);
// The progress rule of storage_update_progress, for a caller that refuses a
// value before choosing a store (check_progress_range).
void storage_check_progress(int64_t progress);
std::vector<std::string> storage_get_dependencies(const Storage& storage, std::string_view job_id,
                                                  const NamespaceScope& scope);
std::vector<std::string> storage_get_dependents(const Storage& storage, std::string_view job_id,
                                                const NamespaceScope& scope);
std::vector<JobError> storage_get_job_errors(const Storage& storage, std::string_view job_id,
                                             const NamespaceScope& scope);
uint64_t storage_revoke_task(const Storage& storage, std::string_view task_name, int64_t now);
uint64_t storage_purge_queue(const Storage& storage, std::string_view queue, int64_t now);
void storage_record_replay_history(const Storage& storage, std::string_view original_job_id,
                                   std::string_view replay_job_id,
                                   const std::optional<Bytes>& original_result,
                                   const std::optional<Bytes>& replay_result,
                                   const std::optional<std::string>& original_error,
                                   const std::optional<std::string>& replay_error, int64_t now);
std::vector<ReplayHistoryEntry> storage_get_replay_history(const Storage& storage,
                                                           std::string_view original_job_id);

// ---- dispatch (sql_common/dispatch.h) -------------------------------------------------
// The Redis store refuses each of these until its dispatch exists.

std::optional<Job> storage_dequeue_next(const Storage& storage, const std::vector<std::string>& queues,
                                        int64_t now, const NamespaceScope& scope, const DispatchOrder& order);
std::vector<Job> storage_dequeue_batch(const Storage& storage, const std::vector<std::string>& queues,
                                       int64_t now, const NamespaceScope& scope, size_t limit,
                                       const DispatchOrder& order);
std::optional<int64_t> storage_claim_execution(const Storage& storage, std::string_view job_id,
                                               std::string_view owner, int64_t now);
std::vector<std::optional<int64_t>> storage_claim_executions(const Storage& storage,
                                                             const std::vector<std::string>& job_ids,
                                                             std::string_view owner, int64_t now);
bool storage_take_rate_limit_token(const Storage& storage, std::string_view key, double max_tokens,
                                   double refill_rate, int64_t now);
int64_t storage_count_running_by_task(const Storage& storage, std::string_view task_name,
                                      const NamespaceScope& scope);
void storage_reschedule_job(const Storage& storage, std::string_view job_id, int64_t scheduled_at,
                            const NamespaceScope& scope);
void storage_clear_execution_claim(const Storage& storage, std::string_view job_id,
                                   const NamespaceScope& scope);
// The claim of one attempt (owner, epoch), removed if it is still the
// job's; true when removed.
bool storage_release_attempt_claim(const Storage& storage, std::string_view job_id, std::string_view owner,
                                   int64_t epoch);

// ---- job outcomes (sql_common/outcomes.h, dead_letter.h, breakers.h) -------------------
//
// The writes that finish an attempt take the attempt they speak for and
// answer AttemptWrite::ClaimLost, writing nothing, when the job no longer
// runs it under that claim.

AttemptWrite storage_complete_job(const Storage& storage, std::string_view job_id,
                                  const std::optional<Bytes>& result, const AttemptClaim& claim,
                                  const NamespaceScope& scope, int64_t now);
AttemptWrite storage_complete_jobs_batch(const Storage& storage, const std::vector<JobSuccess>& successes,
                                         const NamespaceScope& scope, int64_t now);
void storage_record_job_error(const Storage& storage, std::string_view job_id, int32_t attempt,
                              std::string_view error, const NamespaceScope& scope, int64_t now);
AttemptWrite storage_retry_job(const Storage& storage, std::string_view job_id, int64_t retry_at,
                               const AttemptClaim& claim, const NamespaceScope& scope);
AttemptWrite storage_mark_job_cancelled(const Storage& storage, std::string_view job_id,
                                        const AttemptClaim& claim, const NamespaceScope& scope, int64_t now);
// True when the result is superseded.
bool storage_check_attempt_fence(const Storage& storage, std::string_view job_id, const AttemptClaim& claim,
                                 const NamespaceScope& scope);
// The result handler's move (`shed` false) ...
AttemptWrite storage_move_to_dead_letter(const Storage& storage, const Job& job, std::string_view error,
                                         const std::optional<std::string>& marker, bool shed,
                                         const AttemptClaim& claim, int64_t now);
// ... and the poller's shed of a job it dequeued, with its marker as the
// entry's metadata; always marked shed.
AttemptWrite storage_shed_to_dead_letter(const Storage& storage, const Job& job, std::string_view error,
                                         std::string_view marker, const AttemptClaim& claim, int64_t now);
void storage_record_task_metric(const Storage& storage, std::string_view task_name, std::string_view job_id,
                                int64_t wall_time_ns, int64_t memory_bytes, bool succeeded,
                                const NamespaceScope& scope, int64_t now);
std::optional<CircuitBreakerState> storage_get_circuit_breaker(const Storage& storage,
                                                               std::string_view task_name);
std::vector<CircuitBreakerState> storage_list_circuit_breakers(const Storage& storage);
void storage_save_circuit_breaker(const Storage& storage, const CircuitBreakerState& state);

// ---- maintenance sweeps (sql_common/maintenance.h) --------------------------------
// The Redis store refuses each of these until its sweeps exist.

uint64_t storage_expire_pending_jobs(const Storage& storage, int64_t now);
uint64_t storage_reap_expired_locks(const Storage& storage, int64_t now);
uint64_t storage_purge_execution_claims(const Storage& storage, int64_t cutoff);
std::vector<Job> storage_reap_timed_out_jobs(const Storage& storage, int64_t now,
                                             const NamespaceScope& scope);
std::vector<std::pair<Job, std::string>> storage_recover_orphaned_jobs(const Storage& storage,
                                                                       const std::vector<std::string>& live,
                                                                       const NamespaceScope& scope);
// (moved, the new epoch): the claim passes from `holder` to `new_owner`
// only while `holder` still holds it.
std::pair<bool, int64_t> storage_reclaim_execution(const Storage& storage, std::string_view job_id,
                                                   std::string_view holder, std::string_view new_owner,
                                                   int64_t now);
// The take-over of a timed-out job (sql_take_over_execution): the new epoch
// when this caller won.
std::optional<int64_t> storage_take_over_execution(const Storage& storage, std::string_view job_id,
                                                   std::string_view new_owner, int64_t deadline, int64_t now);
std::vector<Job> storage_list_unclaimed_running_jobs(const Storage& storage, int64_t cutoff,
                                                     const NamespaceScope& scope);
std::optional<statements::ClaimOwnerRow> storage_get_execution_claim(const Storage& storage,
                                                                     std::string_view job_id);

// ---- Settings ---------------------------------------------------------------
// The store's key/value settings: dashboard_settings on the SQL stores, the
// settings hash on Redis.

std::optional<std::string> storage_get_setting(const Storage& storage, std::string_view key);

// Creates or overwrites the setting (stamped now on the SQL stores).
void storage_set_setting(const Storage& storage, std::string_view key, std::string_view value, int64_t now);

// ---- periodic schedules (sql_common/periodic.h) -------------------------------------
// The Redis store refuses each of these until its schedules exist.

void storage_register_periodic(const Storage& storage, const PeriodicEntry& entry);
std::vector<PeriodicEntry> storage_list_periodic(const Storage& storage);
bool storage_delete_periodic(const Storage& storage, std::string_view name);
bool storage_set_periodic_enabled(const Storage& storage, std::string_view name, bool enabled);
std::vector<PeriodicEntry> storage_list_due_periodic(const Storage& storage, int64_t now);
// The compare-and-set advance of a fired schedule; false when its next run
// is no longer `listed_next_run`.
bool storage_update_periodic_schedule(const Storage& storage, std::string_view name, int64_t last_run,
                                      int64_t next_run, int64_t listed_next_run);

// ---- listings, statistics and the dead-letter queue (sql_common/listings.h, -----------
// ---- dead_letter.h) -------------------------------------------------------------------
// The Redis store refuses each of these until its side exists. A dead-letter
// id that no entry can have (job_id_can_exist) is answered as missing
// without asking the store, as a job id is.

// list_jobs and list_jobs_after are the filtered forms with the four
// extended filters unset; each has its own route so that a refusal names it.
std::vector<Job> storage_list_jobs(const Storage& storage, const statements::JobsListing& filter,
                                   int64_t limit, int64_t offset);
std::vector<Job> storage_list_jobs_filtered(const Storage& storage, const statements::JobsListing& filter,
                                            int64_t limit, int64_t offset);
std::vector<Job> storage_list_jobs_after(const Storage& storage, const statements::JobsListing& filter,
                                         int64_t limit);
std::vector<Job> storage_list_jobs_filtered_after(const Storage& storage,
                                                  const statements::JobsListing& filter, int64_t limit);
std::vector<Job> storage_list_archived(const Storage& storage, int64_t limit, int64_t offset,
                                       const NamespaceScope& scope);
std::vector<Job> storage_list_archived_after(const Storage& storage, int64_t limit,
                                             const std::optional<KeysetCursor>& cursor,
                                             const NamespaceScope& scope);
QueueStats storage_stats(const Storage& storage, const NamespaceScope& scope);
QueueStats storage_stats_by_queue(const Storage& storage, std::string_view queue,
                                  const NamespaceScope& scope);
std::map<std::string, QueueStats> storage_stats_all_queues(const Storage& storage,
                                                           const NamespaceScope& scope);
int64_t storage_count_pending_by_queue(const Storage& storage, std::string_view queue);
std::string storage_retry_dead(const Storage& storage, std::string_view dead_letter_id,
                               const NamespaceScope& scope, int64_t now);
bool storage_delete_dead(const Storage& storage, std::string_view dead_letter_id,
                         const NamespaceScope& scope);
std::vector<DeadJobEntry> storage_dead_letters(const Storage& storage, int64_t limit, int64_t offset,
                                               const NamespaceScope& scope);
std::vector<DeadJobEntry> storage_dead_letters_after(const Storage& storage, int64_t limit,
                                                     const std::optional<KeysetCursor>& cursor,
                                                     const NamespaceScope& scope);
std::vector<DeadJobEntry> storage_dead_letters_by_task(const Storage& storage, std::string_view task_name,
                                                       int64_t limit, int64_t offset,
                                                       const NamespaceScope& scope);
uint64_t storage_purge_dead_by_task(const Storage& storage, std::string_view task_name);
std::vector<DeadJobEntry> storage_list_dlq_retry_candidates(const Storage& storage, int64_t cutoff,
                                                            int32_t max_attempts,
                                                            std::vector<std::string> queues,
                                                            const NamespaceScope& scope, int64_t limit);

// ---- coordination and observability (sql_common/coordination.h, settings.h, -----------
// workers.h, observability.h)
// The Redis store refuses each of these until its operations exist.

// Settings beyond get and set: compare-and-set, delete, the whole map.
bool storage_set_setting_if(const Storage& storage, std::string_view key,
                            const std::optional<std::string>& expected, std::string_view value, int64_t now);
bool storage_delete_setting(const Storage& storage, std::string_view key);
std::map<std::string, std::string> storage_list_settings(const Storage& storage);

// Paused queues, shared by every namespace of the store.
void storage_pause_queue(const Storage& storage, std::string_view queue_name, int64_t now);
void storage_resume_queue(const Storage& storage, std::string_view queue_name);
std::vector<std::string> storage_list_paused_queues(const Storage& storage);

// Named locks with an owner and an expiry (now + ttl_ms, saturating); the
// reaper and retention elections run on these.
bool storage_acquire_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id,
                          int64_t ttl_ms, int64_t now);
bool storage_extend_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id,
                         int64_t ttl_ms, int64_t now);
bool storage_release_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id);
std::optional<LockRow> storage_get_lock_info(const Storage& storage, std::string_view lock_name);

// The worker registry. reap_dead_workers returns exactly the ids it removed;
// list_live_workers the ids heard from at or after `cutoff`.
void storage_register_worker(const Storage& storage, const WorkerRegistration& registration, int64_t now);
std::vector<statements::WorkerRow> storage_list_workers(const Storage& storage);
void storage_worker_heartbeat(const Storage& storage, std::string_view worker_id,
                              const std::optional<std::string>& resource_health, int64_t now);
void storage_set_worker_status(const Storage& storage, std::string_view worker_id, bool draining);
void storage_deregister_worker(const Storage& storage, std::string_view worker_id);
std::vector<std::string> storage_reap_dead_workers(const Storage& storage, int64_t now);
std::vector<std::string> storage_list_live_workers(const Storage& storage, int64_t cutoff);

// Task logs and the read of task metrics, by the caller's namespace.
void storage_write_task_log(const Storage& storage, std::string_view job_id, std::string_view task_name,
                            std::string_view level, std::string_view message,
                            const std::optional<std::string>& extra, const NamespaceScope& scope,
                            int64_t now);
std::vector<statements::TaskLogRow> storage_get_task_logs(const Storage& storage, std::string_view job_id,
                                                          const NamespaceScope& scope);
std::vector<statements::TaskLogRow> storage_query_task_logs(const Storage& storage,
                                                            const std::optional<std::string>& task_name,
                                                            const std::optional<std::string>& level,
                                                            int64_t since, int64_t limit,
                                                            const NamespaceScope& scope);
std::vector<statements::TaskMetricRow> storage_get_metrics(const Storage& storage,
                                                           const std::optional<std::string>& task_name,
                                                           int64_t since, const NamespaceScope& scope);

// ---- retention and purges (sql_common/purge.h) -----------------------------------------
// Batched sweeps over every namespace of the store. The Redis store refuses
// each of these until its purges exist.

// The host's purges by age: dead letters failed before `cutoff` (their own
// time-to-live ignored), and archived Complete jobs completed before it with
// their edges, replays, errors, logs and metrics.
uint64_t storage_purge_dead(const Storage& storage, int64_t cutoff);
uint64_t storage_purge_completed(const Storage& storage, int64_t cutoff);

// The retention steps: archived jobs and dead letters by their window (when
// `window_cutoff` is given) and always by their own time-to-live at `now`;
// the other history tables by their window.
uint64_t storage_purge_completed_with_ttl(const Storage& storage, std::optional<int64_t> window_cutoff,
                                          int64_t now);
uint64_t storage_purge_dead_with_ttl(const Storage& storage, std::optional<int64_t> window_cutoff,
                                     int64_t now);
uint64_t storage_purge_job_errors(const Storage& storage, int64_t cutoff);
uint64_t storage_purge_metrics(const Storage& storage, int64_t cutoff);
uint64_t storage_purge_task_logs(const Storage& storage, int64_t cutoff);

// What the retention steps would delete at `now` with these cutoffs.
RetentionCounts storage_retention_counts(const Storage& storage, const RetentionCutoffs& cutoffs,
                                         int64_t now);

// ---- topics, subscriptions and log messages (sql_common/topics.h, ---------------------
// ---- topic_messages.h) ----------------------------------------------------------------
// The Redis store refuses each of these until its topics exist.

void storage_declare_topic(const Storage& storage, std::string_view name, TopicMode mode,
                           std::optional<int64_t> retention_ms, int64_t now);
std::vector<DeclaredTopic> storage_list_declared_topics(const Storage& storage);
std::optional<DeclaredTopic> storage_get_topic_mode(const Storage& storage, std::string_view name);
void storage_register_subscription(const Storage& storage, const SubscriptionRecord& row);
bool storage_unsubscribe(const Storage& storage, std::string_view topic, std::string_view subscription_name);
bool storage_set_subscription_active(const Storage& storage, std::string_view topic,
                                     std::string_view subscription_name, bool active);
std::vector<SubscriptionRecord> storage_list_subscriptions(const Storage& storage);
std::vector<SubscriptionRecord> storage_list_topic_subscriptions(const Storage& storage,
                                                                 std::string_view topic);
uint64_t storage_reap_ephemeral_subscriptions(const Storage& storage,
                                              std::vector<std::string> live_worker_ids, int64_t now);
std::vector<SubscriptionBacklog> storage_topic_backlog_stats(const Storage& storage, int64_t now);

statements::TopicMessageRow storage_append_topic_message(const Storage& storage, std::string_view topic,
                                                         const Bytes& payload,
                                                         const std::optional<std::string>& metadata,
                                                         const std::optional<std::string>& notes,
                                                         std::optional<int64_t> expires_at, int64_t now);
std::vector<statements::TopicMessageRow> storage_read_topic_messages(const Storage& storage,
                                                                     std::string_view topic,
                                                                     std::string_view subscription_name,
                                                                     int64_t limit);
bool storage_ack_topic_cursor(const Storage& storage, std::string_view topic,
                              std::string_view subscription_name, std::string_view cursor);
std::vector<TopicLogStat> storage_topic_log_stats(const Storage& storage, int64_t now);
std::vector<statements::TopicMessageRow> storage_lease_topic_messages(const Storage& storage,
                                                                      std::string_view topic,
                                                                      std::string_view subscription_name,
                                                                      int64_t limit, int64_t visibility_ms,
                                                                      int64_t now);
bool storage_ack_message(const Storage& storage, std::string_view topic, std::string_view subscription_name,
                         std::string_view message_id);
bool storage_nack_message(const Storage& storage, std::string_view topic, std::string_view subscription_name,
                          std::string_view message_id);
// The retention pass's last step: at most `limit` messages nobody needs any
// more, deleted with their delivery rows; answers how many.
uint64_t storage_purge_topic_messages(const Storage& storage, int64_t now, int64_t limit);

// A publish: one delivery job per active fanout subscription of the topic
// (the active subscriptions by created_at, then name), and the payload
// appended to the topic's log when one of them is a log subscription, or
// else when the topic is declared log. The message expires at the publish's
// expires_at; failing that, for a declared topic read without a log
// subscription, at now + its retention_ms (saturating); else never. The
// message is appended before the jobs are stored, and stays when they
// fail. With an idempotency key each job carries its delivery unique key and
// a job already live under that key is returned in its place. Answers the
// jobs in subscription order, none when there is no fanout subscription.
std::vector<Job> storage_publish(const Storage& storage, const PublishRequest& publish, int64_t now);

// ---- durable steps (sql_common/step_store.h) ----------------------------------------------
// A running attempt's steps, committed under its execution claim. A job id
// no job can have loads no steps, and a commit for it loses its claim.

std::vector<StepRecord> storage_load_job_steps(const Storage& storage, std::string_view job_id,
                                               const NamespaceScope& scope);
bool storage_begin_job_step(const Storage& storage, const StepCommit& step, const AttemptClaim& claim,
                            const StepLimits& limits, const NamespaceScope& scope, int64_t now);
SleepCommit storage_commit_job_step(const Storage& storage, const StepCommit& step, const AttemptClaim& claim,
                                    const StepLimits& limits, int64_t wake_at, const NamespaceScope& scope,
                                    int64_t now);

}  // namespace tarvel
