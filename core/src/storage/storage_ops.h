// The storage operations as the scheduler, the worker, the step store and
// the binding call them: the one door to every store.
//
// Each storage_* function applies the rules that hold on every store and
// then calls its backend's family (storage/ops/<family>.h), whose header
// states the operation's contract. The rules of the door:
//   - a job id that no job can have (job_id_can_exist, model/text_limits.h:
//     over kMaxJobIdBytes or holding a NUL) is answered as an unknown id
//     without asking the store: no job, false, no rows; progress fails with
//     job_not_found, a dead-letter retry with job_not_found, a step commit
//     with claim_lost. (PostgreSQL would refuse a NUL in a bound text
//     instead of finding nothing.)
//   - the argument guards written at each function below.
//
// Opening a store, migrating it and its contract floor come last: they sit
// above the families and use them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/attempt_put_back.h"
#include "model/batch.h"
#include "model/breaker_state.h"
#include "model/bytes.h"
#include "model/dispatch_order.h"
#include "model/enqueue_options.h"
#include "model/enqueue_request.h"
#include "model/history_tables.h"
#include "model/job.h"
#include "model/jobs_listing.h"
#include "model/migration_report.h"
#include "model/namespace_scope.h"
#include "model/periodic_entry.h"
#include "model/publish_request.h"
#include "model/queue_stats.h"
#include "model/records.h"
#include "model/replay_history.h"
#include "model/step_commit.h"
#include "model/worker_registration.h"
#include "model/workflow_records.h"
#include "storage/fault_class.h"  // what a failed call says about trying again
#include "storage/storage.h"

namespace tarvel {

// ---- enqueue and lookup (storage/ops/enqueue.h) -------------------------------------------------

std::optional<Job> storage_get_job(const Storage& storage, std::string_view id, const NamespaceScope& scope);
std::vector<std::optional<Job>> storage_get_jobs(const Storage& storage, std::span<const std::string> ids,
                                                 const NamespaceScope& scope);
std::vector<std::optional<JobStatus>> storage_get_job_statuses(const Storage& storage,
                                                               std::span<const std::string> ids,
                                                               const NamespaceScope& scope);

// The enqueue of a request the core's normaliser made ready
// (model/enqueue_request.h), by its route: the debounced, the unique-key or
// the plain enqueue; the job written, slid or found.
Job storage_enqueue(const Storage& storage, NormalisedEnqueue ready, int64_t now);
Job storage_enqueue(const Storage& storage, EnqueueOptions options, int64_t now);
std::pair<Job, bool> storage_enqueue_unique(const Storage& storage, EnqueueOptions options, int64_t now);
Job storage_enqueue_debounced(const Storage& storage, EnqueueOptions options, const DebounceOptions& debounce,
                              int64_t now);
std::vector<Job> storage_enqueue_batch(const Storage& storage, std::vector<EnqueueOptions> options,
                                       int64_t now);
std::vector<std::pair<Job, bool>> storage_enqueue_batch_idempotent(const Storage& storage,
                                                                   std::vector<EnqueueOptions> options,
                                                                   int64_t now);

// ---- job control (storage/ops/job_control.h) ----------------------------------------------------

uint64_t storage_archive_old_jobs(const Storage& storage, int64_t cutoff);
bool storage_cancel_job(const Storage& storage, std::string_view job_id, const NamespaceScope& scope,
                        int64_t now);
bool storage_requeue_job(const Storage& storage, std::string_view job_id, int64_t now);
bool storage_request_cancel(const Storage& storage, std::string_view job_id, const NamespaceScope& scope);
bool storage_is_cancel_requested(const Storage& storage, std::string_view job_id,
                                 const NamespaceScope& scope);
std::vector<std::string> storage_cancel_requested_among(const Storage& storage,
                                                        std::span<const std::string> job_ids);
void storage_update_progress(const Storage& storage, std::string_view job_id, int64_t progress,
                             const NamespaceScope& scope);
// The progress rule of storage_update_progress, for a caller that refuses a
// value before choosing a store (check_progress_range).
void storage_check_progress(int64_t progress);
std::vector<std::string> storage_get_dependencies(const Storage& storage, std::string_view job_id,
                                                  const NamespaceScope& scope);
std::vector<std::string> storage_get_dependents(const Storage& storage, std::string_view job_id,
                                                const NamespaceScope& scope);
uint64_t storage_revoke_task(const Storage& storage, std::string_view task_name, int64_t now);
uint64_t storage_purge_queue(const Storage& storage, std::string_view queue, int64_t now);

// ---- dispatch (storage/ops/dispatch.h) ----------------------------------------------------------

std::optional<Job> storage_dequeue_next(const Storage& storage, const std::vector<std::string>& queues,
                                        int64_t now, const NamespaceScope& scope, const DispatchOrder& order);
std::vector<Job> storage_dequeue_batch(const Storage& storage, const std::vector<std::string>& queues,
                                       int64_t now, const NamespaceScope& scope, size_t limit,
                                       const DispatchOrder& order);
std::optional<int64_t> storage_claim_execution(const Storage& storage, std::string_view job_id,
                                               std::string_view owner, int64_t now);
std::vector<ClaimedJob> storage_dequeue_claim_batch(const Storage& storage,
                                                    const std::vector<std::string>& queues, int64_t now,
                                                    const NamespaceScope& scope, const DequeueLimit& limit,
                                                    const DispatchOrder& order, std::string_view owner);
std::optional<ClaimedJob> storage_dequeue_claim_next(const Storage& storage,
                                                     const std::vector<std::string>& queues, int64_t now,
                                                     const NamespaceScope& scope, const DispatchOrder& order,
                                                     std::string_view owner);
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
bool storage_release_attempt_claim(const Storage& storage, std::string_view job_id, std::string_view owner,
                                   int64_t epoch);
// An entry whose job id no job can have is left out before the store is
// asked.
std::vector<std::string> storage_put_back_attempts(const Storage& storage, std::vector<AttemptPutBack> attempts,
                                                   const NamespaceScope& scope, int64_t now);

// ---- outcomes of an attempt, breakers, metrics (storage/ops/outcomes.h) -------------------------

AttemptWrite storage_complete_job(const Storage& storage, std::string_view job_id,
                                  const std::optional<Bytes>& result, const AttemptClaim& claim,
                                  const NamespaceScope& scope, int64_t now);
// `finalised`, when given, receives how many leading successes are completed
// for good, on return and on throw alike (storage/ops/outcomes.h).
AttemptWrite storage_complete_jobs_batch(const Storage& storage, const std::vector<JobSuccess>& successes,
                                         const NamespaceScope& scope, int64_t now, size_t* finalised = nullptr);
// The same, reading the breaker records of `breaker_tasks` along where the
// store can (OutcomeOps::complete_jobs_batch_with_breakers); `breakers`
// stays empty where it does not. `join`, when given, may be asked for more
// successes to complete in the same unit (counted in `finalised` after the
// others).
AttemptWrite storage_complete_jobs_batch(const Storage& storage, const std::vector<JobSuccess>& successes,
                                         const NamespaceScope& scope, int64_t now, size_t* finalised,
                                         const std::vector<std::string>& breaker_tasks,
                                         BreakerReads& breakers, const JoinSuccesses& join = {});
void storage_record_job_error(const Storage& storage, std::string_view job_id, int32_t attempt,
                              std::string_view error, const NamespaceScope& scope, int64_t now);
AttemptWrite storage_retry_job(const Storage& storage, std::string_view job_id, int64_t retry_at,
                               const AttemptClaim& claim, const NamespaceScope& scope);
AttemptWrite storage_mark_job_cancelled(const Storage& storage, std::string_view job_id,
                                        const AttemptClaim& claim, const NamespaceScope& scope, int64_t now);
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
std::optional<std::string> storage_breaker_task_refusal(const Storage& storage, std::string_view task_name);

// ---- the dead-letter queue (storage/ops/dead_letters.h) -----------------------------------------

// A dead-letter id that no entry can have (job_id_can_exist) is answered as
// missing without asking the store, as a job id is.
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

// ---- maintenance sweeps (storage/ops/maintenance.h) ---------------------------------------------

uint64_t storage_expire_pending_jobs(const Storage& storage, int64_t now);
uint64_t storage_reap_expired_locks(const Storage& storage, int64_t now);
uint64_t storage_purge_execution_claims(const Storage& storage, int64_t cutoff);
void storage_vacuum_jobs(const Storage& storage);
std::vector<Job> storage_reap_timed_out_jobs(const Storage& storage, int64_t now,
                                             const NamespaceScope& scope);
std::vector<std::pair<Job, std::string>> storage_recover_orphaned_jobs(const Storage& storage,
                                                                       const std::vector<std::string>& live,
                                                                       const NamespaceScope& scope);
std::pair<bool, int64_t> storage_reclaim_execution(const Storage& storage, std::string_view job_id,
                                                   std::string_view holder, std::string_view new_owner,
                                                   int64_t now);
std::optional<int64_t> storage_take_over_execution(const Storage& storage, std::string_view job_id,
                                                   std::string_view new_owner, int64_t deadline, int64_t now);
std::vector<Job> storage_list_unclaimed_running_jobs(const Storage& storage, int64_t cutoff,
                                                     const NamespaceScope& scope);
std::optional<ClaimOwnerRow> storage_get_execution_claim(const Storage& storage, std::string_view job_id);

// ---- listings and statistics (storage/ops/listings.h) -------------------------------------------

// list_jobs and list_jobs_after are the filtered forms with the four
// extended filters unset.
std::vector<Job> storage_list_jobs(const Storage& storage, const JobsListing& filter, int64_t limit,
                                   int64_t offset);
std::vector<Job> storage_list_jobs_filtered(const Storage& storage, const JobsListing& filter, int64_t limit,
                                            int64_t offset);
std::vector<Job> storage_list_jobs_after(const Storage& storage, const JobsListing& filter, int64_t limit);
std::vector<Job> storage_list_jobs_filtered_after(const Storage& storage, const JobsListing& filter,
                                                  int64_t limit);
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

// ---- settings (storage/ops/settings.h) ----------------------------------------------------------

std::optional<std::string> storage_get_setting(const Storage& storage, std::string_view key);
void storage_set_setting(const Storage& storage, std::string_view key, std::string_view value, int64_t now);
bool storage_set_setting_if(const Storage& storage, std::string_view key,
                            const std::optional<std::string>& expected, std::string_view value, int64_t now);
bool storage_delete_setting(const Storage& storage, std::string_view key);
std::map<std::string, std::string> storage_list_settings(const Storage& storage);

// ---- coordination: pauses, locks, workers (storage/ops/coordination.h) --------------------------

void storage_pause_queue(const Storage& storage, std::string_view queue_name, int64_t now);
void storage_resume_queue(const Storage& storage, std::string_view queue_name);
std::vector<std::string> storage_list_paused_queues(const Storage& storage);
bool storage_acquire_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id,
                          int64_t ttl_ms, int64_t now);
bool storage_extend_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id,
                         int64_t ttl_ms, int64_t now);
bool storage_release_lock(const Storage& storage, std::string_view lock_name, std::string_view owner_id);
std::optional<LockRow> storage_get_lock_info(const Storage& storage, std::string_view lock_name);
void storage_register_worker(const Storage& storage, const WorkerRegistration& registration, int64_t now);
std::vector<WorkerRow> storage_list_workers(const Storage& storage);
// Whether the worker's record exists (coordination.h).
bool storage_worker_heartbeat(const Storage& storage, std::string_view worker_id,
                              const std::optional<std::string>& resource_health, int64_t now);
void storage_set_worker_status(const Storage& storage, std::string_view worker_id, bool draining);
void storage_deregister_worker(const Storage& storage, std::string_view worker_id);
std::vector<std::string> storage_reap_dead_workers(const Storage& storage, int64_t now);
std::vector<std::string> storage_list_live_workers(const Storage& storage, int64_t cutoff);

// ---- periodic schedules (storage/ops/periodic.h) ------------------------------------------------

void storage_register_periodic(const Storage& storage, const PeriodicEntry& entry);
std::vector<PeriodicEntry> storage_list_periodic(const Storage& storage);
bool storage_delete_periodic(const Storage& storage, std::string_view name);
bool storage_set_periodic_enabled(const Storage& storage, std::string_view name, bool enabled);
std::vector<PeriodicEntry> storage_list_due_periodic(const Storage& storage, int64_t now);
bool storage_update_periodic_schedule(const Storage& storage, std::string_view name, int64_t last_run,
                                      int64_t next_run, int64_t listed_next_run);

// ---- purges and retention (storage/ops/purges.h) ------------------------------------------------

uint64_t storage_purge_dead(const Storage& storage, int64_t cutoff);
uint64_t storage_purge_completed(const Storage& storage, int64_t cutoff);
uint64_t storage_purge_completed_with_ttl(const Storage& storage, std::optional<int64_t> window_cutoff,
                                          int64_t now);
uint64_t storage_purge_dead_with_ttl(const Storage& storage, std::optional<int64_t> window_cutoff,
                                     int64_t now);
uint64_t storage_purge_job_errors(const Storage& storage, int64_t cutoff);
uint64_t storage_purge_metrics(const Storage& storage, int64_t cutoff);
uint64_t storage_purge_task_logs(const Storage& storage, int64_t cutoff);
RetentionCounts storage_retention_counts(const Storage& storage, const RetentionCutoffs& cutoffs,
                                         int64_t now);

// ---- topics, subscriptions and log messages (storage/ops/topics.h) ------------------------------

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
TopicMessageRow storage_append_topic_message(const Storage& storage, std::string_view topic,
                                             const Bytes& payload, const std::optional<std::string>& metadata,
                                             const std::optional<std::string>& notes,
                                             std::optional<int64_t> expires_at, int64_t now);
std::vector<TopicMessageRow> storage_read_topic_messages(const Storage& storage, std::string_view topic,
                                                         std::string_view subscription_name, int64_t limit);
bool storage_ack_topic_cursor(const Storage& storage, std::string_view topic,
                              std::string_view subscription_name, std::string_view cursor);
std::vector<TopicLogStat> storage_topic_log_stats(const Storage& storage, int64_t now);
std::vector<TopicMessageRow> storage_lease_topic_messages(const Storage& storage, std::string_view topic,
                                                          std::string_view subscription_name, int64_t limit,
                                                          int64_t visibility_ms, int64_t now);
bool storage_ack_message(const Storage& storage, std::string_view topic, std::string_view subscription_name,
                         std::string_view message_id);
bool storage_nack_message(const Storage& storage, std::string_view topic, std::string_view subscription_name,
                          std::string_view message_id);
uint64_t storage_purge_topic_messages(const Storage& storage, int64_t now, int64_t limit);
std::vector<Job> storage_publish(const Storage& storage, const PublishRequest& publish, int64_t now);

// ---- durable steps (storage/ops/steps.h) --------------------------------------------------------

std::vector<StepRecord> storage_load_job_steps(const Storage& storage, std::string_view job_id,
                                               const NamespaceScope& scope);
bool storage_begin_job_step(const Storage& storage, const StepCommit& step, const AttemptClaim& claim,
                            const StepLimits& limits, const NamespaceScope& scope, int64_t now);
SleepCommit storage_commit_job_step(const Storage& storage, const StepCommit& step, const AttemptClaim& claim,
                                    const StepLimits& limits, int64_t wake_at, const NamespaceScope& scope,
                                    int64_t now);

// ---- observability: task logs, metrics, job errors, replay history (storage/ops/observability.h) ----

std::vector<JobError> storage_get_job_errors(const Storage& storage, std::string_view job_id,
                                             const NamespaceScope& scope);
void storage_record_replay_history(const Storage& storage, std::string_view original_job_id,
                                   std::string_view replay_job_id,
                                   const std::optional<Bytes>& original_result,
                                   const std::optional<Bytes>& replay_result,
                                   const std::optional<std::string>& original_error,
                                   const std::optional<std::string>& replay_error, int64_t now);
std::vector<ReplayHistoryEntry> storage_get_replay_history(const Storage& storage,
                                                           std::string_view original_job_id);
void storage_write_task_log(const Storage& storage, std::string_view job_id, std::string_view task_name,
                            std::string_view level, std::string_view message,
                            const std::optional<std::string>& extra, const NamespaceScope& scope,
                            int64_t now);
std::vector<TaskLogRow> storage_get_task_logs(const Storage& storage, std::string_view job_id,
                                              const NamespaceScope& scope);
std::vector<TaskLogRow> storage_query_task_logs(const Storage& storage,
                                                const std::optional<std::string>& task_name,
                                                const std::optional<std::string>& level, int64_t since,
                                                int64_t limit, const NamespaceScope& scope);
std::vector<TaskMetricRow> storage_get_metrics(const Storage& storage,
                                               const std::optional<std::string>& task_name, int64_t since,
                                               const NamespaceScope& scope);

// ---- workflows: definitions, runs and nodes (storage/ops/workflows.h) -------------------------

// The workflow store of a queue: the queue's store and its namespace (none
// when the queue has none), which every run and node operation applies
// (storage/ops/workflows.h). Cheap to copy; copies share the store's pools
// and hold no connection between calls.
struct WorkflowStore {
  Storage storage;
  NamespaceScope scope;
};

std::optional<WorkflowRun> storage_get_workflow_run(const WorkflowStore& store, std::string_view run_id);
std::vector<WorkflowRun> storage_get_child_workflow_runs(const WorkflowStore& store,
                                                         std::string_view parent_run_id);
std::vector<WorkflowRun> storage_list_workflow_runs(const WorkflowStore& store,
                                                    const WorkflowRunFilter& filter, int64_t limit,
                                                    int64_t offset);
std::vector<WorkflowRun> storage_list_workflow_runs_after(const WorkflowStore& store,
                                                          const WorkflowRunFilter& filter, int64_t limit,
                                                          const std::optional<KeysetCursor>& cursor);
void storage_insert_workflow_run(const WorkflowStore& store, const WorkflowRun& run);
void storage_update_workflow_run_state(const WorkflowStore& store, std::string_view run_id,
                                       WorkflowState state, const std::optional<std::string>& error);
void storage_set_workflow_run_completed_at(const WorkflowStore& store, std::string_view run_id,
                                           int64_t completed_at);
bool storage_transition_workflow_run(const WorkflowStore& store, std::string_view run_id,
                                     const WorkflowRunTransition& transition);
std::optional<WorkflowNode> storage_get_workflow_node(const WorkflowStore& store, std::string_view run_id,
                                                      std::string_view node_name);
std::vector<WorkflowNode> storage_get_workflow_nodes(const WorkflowStore& store, std::string_view run_id);
std::vector<WorkflowNode> storage_get_workflow_nodes_with_prefix(const WorkflowStore& store,
                                                                 std::string_view run_id,
                                                                 std::string_view prefix);
void storage_insert_workflow_node(const WorkflowStore& store, const WorkflowNode& node);
void storage_insert_workflow_node_batch(const WorkflowStore& store, const std::vector<WorkflowNode>& nodes);
void storage_set_workflow_node_job_id(const WorkflowStore& store, std::string_view run_id,
                                      std::string_view node_name, std::string_view job_id);
void storage_set_workflow_node_job_ids(const WorkflowStore& store, std::string_view run_id,
                                       const std::vector<NodeJobId>& node_jobs);
void storage_fail_workflow_node(const WorkflowStore& store, std::string_view run_id,
                                std::string_view node_name, std::string_view error);
void storage_set_workflow_node_running(const WorkflowStore& store, std::string_view run_id,
                                       std::string_view node_name, int64_t started_at);
void storage_set_workflow_nodes_running(const WorkflowStore& store, std::string_view run_id,
                                        const std::vector<std::string>& node_names, int64_t started_at);
void storage_complete_workflow_node(const WorkflowStore& store, std::string_view run_id,
                                    std::string_view node_name, int64_t completed_at,
                                    const std::optional<std::string>& result_hash);
void storage_complete_workflow_nodes(const WorkflowStore& store, std::string_view run_id,
                                     const std::vector<NodeCompletion>& completions, int64_t completed_at);
void storage_fail_workflow_nodes(const WorkflowStore& store, std::string_view run_id,
                                 const std::vector<NodeFailure>& failures);
void storage_set_workflow_node_status(const WorkflowStore& store, std::string_view run_id,
                                      std::string_view node_name, NodeStatus status);
void storage_set_workflow_node_compensated(const WorkflowStore& store, std::string_view run_id,
                                           std::string_view node_name, int64_t completed_at);
void storage_set_workflow_node_fan_out_count(const WorkflowStore& store, std::string_view run_id,
                                             std::string_view node_name, int32_t count);
void storage_set_workflow_node_compensating(const WorkflowStore& store, std::string_view run_id,
                                            std::string_view node_name, std::string_view compensation_job_id,
                                            int64_t started_at);
void storage_set_workflow_node_compensation_failed(const WorkflowStore& store, std::string_view run_id,
                                                   std::string_view node_name, std::string_view error,
                                                   int64_t completed_at);
bool storage_finalize_fan_out_node(const WorkflowStore& store, std::string_view run_id,
                                   std::string_view node_name, bool succeeded,
                                   const std::optional<std::string>& error, int64_t completed_at);
std::optional<WorkflowDefinition> storage_get_workflow_definition_by_name(const WorkflowStore& store,
                                                                          std::string_view name,
                                                                          std::optional<int32_t> version);
std::optional<WorkflowDefinition> storage_get_workflow_definition(const WorkflowStore& store,
                                                                  std::string_view id);
bool storage_insert_workflow_definition(const WorkflowStore& store, const WorkflowDefinition& definition);

// ---- opening a store, migrating it, its contract floor -----------------------------------

// What a host opens a queue with.
struct OpenOptions {
  std::string backend = "sqlite";  // "sqlite", "postgres" (or "postgresql"), "redis"
  std::string db_path = ".tarvel/tarvel.db";
  std::optional<std::string> db_url;  // required by "postgres" and "redis"
  std::string schema = "tarvel";      // PostgreSQL
  std::optional<uint32_t> pool_size;  // PostgreSQL; SQLite keeps its own
  bool auto_migrate = true;
  std::optional<std::string> namespace_;  // checked only: stores hold every namespace
};

// Checks what open_storage is given before anything is opened; a refusal is
// QueueError (Config) with the host's text, the first in this order:
//   backend, db_path and db_url hold no NUL character: each is read as a C
//   string further down, which would quietly end it there ("db_path must
//   not contain a NUL character");
//   the namespace is a name (kMaxNameBytes, no NUL; model/text_limits.h);
//   with backend "sqlite", db_path names a shared file: "db_path must be a
//   file path: '{db_path}' gives each pooled connection its own private
//   database";
//   the backend is known: "Unknown backend: '{backend}'. Available
//   backends: sqlite, postgres, redis." (matched exactly, case counts);
//   "postgres" and "redis" have a db_url: "db_url is required for postgres
//   backend" ("... for redis backend").
void check_open_options(const OpenOptions& options);

// Opens the store the options name (check_open_options first): the pool or
// client, the migrations when auto_migrate asks for them, and the contract
// floor check, which a SQL store opened without migrating skips while it has
// no schema yet (it has no floor to honour). A store whose floor this build
// does not meet is closed again and refused (ContractUnsupported).
Storage open_storage(const OpenOptions& options);

// The openers of one backend, as open_storage uses them; for tests and
// benchmarks that pick the backend themselves.
struct SqliteOpenOptions {
  std::string db_path = ".tarvel/tarvel.db";
  uint32_t pool_size = 8;
  bool auto_migrate = true;
};
struct PgOpenOptions {
  std::string url;
  std::string schema = "tarvel";
  uint32_t pool_size = 10;
  bool auto_migrate = true;
  // How long any one round trip may wait for the server.
  std::chrono::milliseconds statement_timeout{30000};
};
struct RedisOpenOptions {
  std::string url;
  std::string key_prefix = "tarvel:";
  // How long a connect (with its AUTH and SELECT) and each reply may take.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds reply_timeout{30000};
};
Storage open_sqlite_storage(const SqliteOpenOptions& options);
Storage open_pg_storage(const PgOpenOptions& options);
Storage open_redis_storage(const RedisOpenOptions& options);

// The store's contract floor ("contract:min_sdk" in its settings): 2 when
// unset, else the stored level as it is (QueueError Config when the stored
// text is not a level).
uint32_t read_contract_floor(const Storage& storage);

// Stores the floor; only this build's own level is accepted (QueueError
// Config for any other, and nothing is written).
void write_contract_floor(const Storage& storage, uint32_t level);

// Throws QueueError ContractUnsupported when this build does not speak the
// store's floor (Config when the stored text is not a level).
void check_storage_contract_floor(const Storage& storage);

// Applies the pending core migrations (SQLite; PostgreSQL creates its schema
// first), archives every finished job, then checks the contract floor. A
// Redis store has no schema: nothing is applied and the report says
// schemaless. The workflow half of the report is left empty.
MigrationReport migrate_storage(const Storage& storage);

// Applies the pending workflow migrations of a SQL store (its own versions,
// recorded in workflow_schema_migrations) and returns the versions applied,
// in order; empty when none was pending. A Redis store has no schema:
// nothing is applied and the list is empty. On PostgreSQL the store's schema
// must exist (migrate_storage or an opening that migrates makes it).
std::vector<std::string> migrate_workflow_schema(const Storage& storage);

// The workflow store of a queue opened with auto_migrate: applies the
// pending workflow migrations (as migrate_workflow_schema), then returns the
// store with the queue's namespace. A failed migration is thrown and no
// store is made. A queue opened without auto_migrate builds its
// WorkflowStore directly and gets the tables from an explicit migrate.
WorkflowStore open_workflow_store(const Storage& storage, NamespaceScope scope);

// Whether the SQL store has its migration bookkeeping (PostgreSQL: in the
// store's schema); always true for Redis. Never changes the store.
bool storage_is_migrated(const Storage& storage);

}  // namespace tarvel
