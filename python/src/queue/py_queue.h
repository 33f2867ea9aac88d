// PyQueue: the host's handle to one store, and the native state every queue
// method reads.
//
// The state is built once by the constructor (py_queue.cpp) and is read-only
// afterwards, except for the run-control record, the cancel-notifier slot, the
// running workers' presences and wake-ups, which are shared handles guarded by their
// own mutexes: a running worker keeps clones of them while the queue object
// lives on. Every method borrows
// the object shared, so several host threads may be inside methods of one
// queue at once; the Storage handle is safe for that (its pools serialise).
//
// The methods live one family per file (py_queue_enqueue.cpp,
// py_queue_jobs.cpp, ...); each file hands its method-table entries to
// py_queue.cpp through the functions declared at the end.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "binding/class.h"
#include "model/namespace_scope.h"
#include "scheduler/retention.h"
#include "scheduler/worker_presence.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "worker/cancel_notifier.h"
#include "worker/run_control.h"
#include "worker/run_wakes.h"

namespace tarvel::py {

// The queue's workflow store, set once: empty until the first workflow call
// (or migrate) builds one, then kept for the life of the queue. The mutex
// guards only the copy in and out, and is taken with the interpreter lock
// released, so no host thread ever waits on it while holding the lock.
struct WorkflowStoreSlot {
  std::mutex mutex;
  std::optional<WorkflowStore> store;

  // The store held, if any.
  std::optional<WorkflowStore> get();
  // Keeps `built` unless a store is held already (the first one stays).
  void offer(const WorkflowStore& built);
};

struct PyQueueState {
  std::string db_path;
  Storage storage;
  NamespaceScope scope;  // the queue's namespace: every job it makes, and what it reaches
  int32_t default_retry = 3;
  int64_t default_timeout = 300;  // seconds, converted by each enqueue
  int32_t default_priority = 0;
  std::optional<int64_t> result_ttl_ms;
  uint64_t workers = 1;  // resolved: never 0
  uint64_t scheduler_poll_interval_ms = 50;
  uint32_t scheduler_reap_interval = 100;
  uint32_t scheduler_cleanup_interval = 1200;
  uint64_t scheduler_batch_size = 1;  // never 0
  bool push_dispatch = false;
  std::optional<int64_t> dlq_auto_retry_delay_ms;
  int32_t dlq_auto_retry_max = 1;
  std::optional<RetentionConfig> retention;
  bool auto_migrate = true;
  std::shared_ptr<RunControl> run_state;
  std::shared_ptr<CancelNotifierSet> cancel_notifier;
  // The presence of each running worker, for the heartbeats the host sends.
  std::shared_ptr<WorkerPresenceSet> presences;
  std::shared_ptr<WorkflowStoreSlot> workflow_store = std::make_shared<WorkflowStoreSlot>();
  // The schedulers of the running workers, woken by the jobs this queue makes.
  std::shared_ptr<RunWakeSet> run_wakes = std::make_shared<RunWakeSet>();
};

// The state of a PyQueue method's `self` (the host only calls the methods on
// instances of the class, so no type check is needed).
inline PyQueueState& queue_state(PyObject* self) {
  return state_of<PyQueueState>(self);
}

// Method-table entries of each method family.
PyMethodDef queue_method_enqueue();
PyMethodDef queue_method_enqueue_batch();
PyMethodDef queue_method_get_job();
PyMethodDef queue_method_get_jobs();
PyMethodDef queue_method_get_job_statuses();
PyMethodDef queue_method_cancel_job();
PyMethodDef queue_method_request_cancel();
PyMethodDef queue_method_is_cancel_requested();
PyMethodDef queue_method_get_dependencies();
PyMethodDef queue_method_get_dependents();
PyMethodDef queue_method_update_progress();
PyMethodDef queue_method_requeue_job();
PyMethodDef queue_method_replay_job();
// Periodic schedules (py_queue_periodic.cpp).
PyMethodDef queue_method_register_periodic();
PyMethodDef queue_method_list_periodic();
PyMethodDef queue_method_delete_periodic();
PyMethodDef queue_method_pause_periodic();
PyMethodDef queue_method_resume_periodic();
// Listings, counts, bulk controls and the dead-letter queue
// (py_queue_listings.cpp, py_queue_stats.cpp, py_queue_dead_letters.cpp).
PyMethodDef queue_method_list_jobs();
PyMethodDef queue_method_list_jobs_filtered();
PyMethodDef queue_method_list_jobs_after();
PyMethodDef queue_method_list_jobs_filtered_after();
PyMethodDef queue_method_list_archived();
PyMethodDef queue_method_list_archived_after();
PyMethodDef queue_method_stats();
PyMethodDef queue_method_stats_by_queue();
PyMethodDef queue_method_stats_all_queues();
PyMethodDef queue_method_count_pending_by_queue();
PyMethodDef queue_method_purge_queue();
PyMethodDef queue_method_revoke_task();
PyMethodDef queue_method_purge_completed();
PyMethodDef queue_method_purge_dead();
PyMethodDef queue_method_archive_old_jobs();
PyMethodDef queue_method_dead_letters();
PyMethodDef queue_method_dead_letters_after();
PyMethodDef queue_method_dead_letters_by_task();
PyMethodDef queue_method_purge_dead_by_task();
PyMethodDef queue_method_retry_dead();
PyMethodDef queue_method_delete_dead();
// coordination: pauses and locks (py_queue_coordination.cpp)
PyMethodDef queue_method_pause_queue();
PyMethodDef queue_method_resume_queue();
PyMethodDef queue_method_list_paused_queues();
PyMethodDef queue_method_acquire_lock();
PyMethodDef queue_method_extend_lock();
PyMethodDef queue_method_release_lock();
PyMethodDef queue_method_get_lock_info();
// worker control and the worker registry (py_queue_worker_control.cpp), and
// the worker run itself (worker_run/py_queue_worker.cpp)
PyMethodDef queue_method_request_shutdown();
PyMethodDef queue_method_supports_steps();
PyMethodDef queue_method_inherited_worker_steps();
PyMethodDef queue_method_begin_run();
PyMethodDef queue_method_end_run();
PyMethodDef queue_method_worker_heartbeat();
PyMethodDef queue_method_set_worker_status();
PyMethodDef queue_method_run_worker();
// observability records (py_queue_observability.cpp)
PyMethodDef queue_method_get_metrics();
PyMethodDef queue_method_get_job_errors();
PyMethodDef queue_method_get_replay_history();
PyMethodDef queue_method_get_task_logs();
PyMethodDef queue_method_write_task_log();
PyMethodDef queue_method_query_task_logs();
PyMethodDef queue_method_list_circuit_breakers();
PyMethodDef queue_method_list_workers();
// settings, schema, contract floor and retention (py_queue_settings.cpp)
PyMethodDef queue_method_get_setting();
PyMethodDef queue_method_set_setting();
PyMethodDef queue_method_set_setting_if();
PyMethodDef queue_method_delete_setting();
PyMethodDef queue_method_list_settings();
PyMethodDef queue_method_migrate();
PyMethodDef queue_method_is_migrated();
PyMethodDef queue_method_min_contract();
PyMethodDef queue_method_set_min_contract();
PyMethodDef queue_method_effective_retention();
PyMethodDef queue_method_dry_run_retention();
// topics, subscriptions and log messages (py_queue_topics.cpp)
PyMethodDef queue_method_publish();
PyMethodDef queue_method_register_subscription();
PyMethodDef queue_method_unsubscribe();
PyMethodDef queue_method_set_subscription_active();
PyMethodDef queue_method_list_subscriptions();
PyMethodDef queue_method_topic_backlog_stats();
PyMethodDef queue_method_read_topic_messages();
PyMethodDef queue_method_ack_topic_cursor();
PyMethodDef queue_method_lease_topic_messages();
PyMethodDef queue_method_ack_message();
PyMethodDef queue_method_nack_message();
PyMethodDef queue_method_topic_log_stats();
PyMethodDef queue_method_declare_topic();
PyMethodDef queue_method_list_declared_topics();
PyMethodDef queue_method_reap_ephemeral_subscriptions();
// workflow submission and run queries (py_queue_workflows.cpp)
PyMethodDef queue_method_submit_workflow();
PyMethodDef queue_method_get_workflow_run_status();
PyMethodDef queue_method_get_workflow_run_detail();
PyMethodDef queue_method_get_base_run_node_data();
PyMethodDef queue_method_list_workflow_runs();
PyMethodDef queue_method_list_workflow_runs_after();
PyMethodDef queue_method_get_child_workflow_runs();
PyMethodDef queue_method_get_workflow_definition_dag();
// workflow transitions, fan-out, run ends and compensation records
// (py_queue_workflow_transitions.cpp)
PyMethodDef queue_method_set_workflow_node_running();
PyMethodDef queue_method_set_workflow_nodes_running();
PyMethodDef queue_method_set_workflow_node_waiting_approval();
PyMethodDef queue_method_set_workflow_node_fan_out_count();
PyMethodDef queue_method_fail_workflow_node();
PyMethodDef queue_method_skip_workflow_node();
PyMethodDef queue_method_resolve_workflow_gate();
PyMethodDef queue_method_mark_workflow_node_result();
PyMethodDef queue_method_record_workflow_node_completions();
PyMethodDef queue_method_expand_fan_out();
PyMethodDef queue_method_create_deferred_job();
PyMethodDef queue_method_check_fan_out_completion();
PyMethodDef queue_method_cancel_workflow_run();
PyMethodDef queue_method_finalize_run_if_terminal();
PyMethodDef queue_method_set_workflow_run_completed_with_failures();
PyMethodDef queue_method_set_workflow_run_compensating();
PyMethodDef queue_method_set_workflow_run_compensated();
PyMethodDef queue_method_set_workflow_run_compensation_failed();
PyMethodDef queue_method_set_workflow_node_compensation_job();
PyMethodDef queue_method_set_workflow_node_compensated();
PyMethodDef queue_method_set_workflow_node_compensation_failed();

// Wakes the pollers of the queue's running workers in this process after a
// method made jobs (run_wakes.h). Call with or without the interpreter lock.
inline void wake_running_workers(PyObject* self) {
  queue_state(self).run_wakes->wake();
}

// The queue's workflow store: the one held, else one built now (with the
// workflow migrations when the queue auto-migrates) and offered to the
// slot. Call with the interpreter lock released; a failed build throws and
// leaves the slot empty.
WorkflowStore workflow_storage(const Storage& storage, const NamespaceScope& scope, bool auto_migrate,
                               WorkflowStoreSlot& slot);

// The same for a method holding its own shared borrow of the queue: call it
// holding the interpreter lock, which it releases while the store is built.
WorkflowStore queue_workflow_store(PyObject* self);

}  // namespace tarvel::py
