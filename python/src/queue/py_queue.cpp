// PyQueue: the host class, its constructor and __repr__.
//
// The constructor validates and converts the settings, opens the store with
// the interpreter lock released, checks the store's contract floor (still
// without the lock) and only then makes the object. The first failure ends
// construction; a store opened before the failure is dropped with the
// failure, so no pool or connection outlives a refused constructor.
#include "queue/py_queue.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "binding/class.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/checked.h"
#include "common/error.h"
#include "module/classes.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

// The number of online processors, or 4 when it cannot be read.
uint64_t online_processors() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint64_t>(count) : 4;
}

// The constructor's arguments. The defaults are the initialisers; the text
// of each is repeated in the table below, in the same order.
struct NewArgs {
  std::string db_path = ".tarvel/tarvel.db";
  uint64_t workers = 0;
  int32_t default_retry = 3;
  int64_t default_timeout = 300;
  int32_t default_priority = 0;
  std::optional<int64_t> result_ttl;
  std::string backend = "sqlite";
  std::optional<std::string> db_url;
  std::string schema = "tarvel";
  std::optional<uint32_t> pool_size;
  uint64_t scheduler_poll_interval_ms = 50;
  uint32_t scheduler_reap_interval = 100;
  uint32_t scheduler_cleanup_interval = 1200;
  uint64_t scheduler_batch_size = 1;
  std::optional<std::string> namespace_;
  bool push_dispatch = false;
  std::optional<int64_t> dlq_auto_retry_delay;
  int32_t dlq_auto_retry_max = 1;
  std::optional<std::map<std::string, int64_t>> retention;
  bool auto_migrate = true;
};

constexpr Param kNewParams[] = {
    {.name = "db_path", .default_text = "'.tarvel/tarvel.db'", .field = field<&NewArgs::db_path>},
    {.name = "workers", .default_text = "0", .field = field<&NewArgs::workers>},
    {.name = "default_retry", .default_text = "3", .field = field<&NewArgs::default_retry>},
    {.name = "default_timeout", .default_text = "300", .field = field<&NewArgs::default_timeout>},
    {.name = "default_priority", .default_text = "0", .field = field<&NewArgs::default_priority>},
    {.name = "result_ttl", .default_text = "None", .none_ok = true, .field = field<&NewArgs::result_ttl>},
    {.name = "backend", .default_text = "'sqlite'", .field = field<&NewArgs::backend>},
    {.name = "db_url", .default_text = "None", .none_ok = true, .field = field<&NewArgs::db_url>},
    {.name = "schema", .default_text = "'tarvel'", .field = field<&NewArgs::schema>},
    {.name = "pool_size", .default_text = "None", .none_ok = true, .field = field<&NewArgs::pool_size>},
    {.name = "scheduler_poll_interval_ms",
     .default_text = "50",
     .field = field<&NewArgs::scheduler_poll_interval_ms>},
    {.name = "scheduler_reap_interval",
     .default_text = "100",
     .field = field<&NewArgs::scheduler_reap_interval>},
    {.name = "scheduler_cleanup_interval",
     .default_text = "1200",
     .field = field<&NewArgs::scheduler_cleanup_interval>},
    {.name = "scheduler_batch_size", .default_text = "1", .field = field<&NewArgs::scheduler_batch_size>},
    {.name = "namespace", .default_text = "None", .none_ok = true, .field = field<&NewArgs::namespace_>},
    {.name = "push_dispatch", .default_text = "False", .field = field<&NewArgs::push_dispatch>},
    {.name = "dlq_auto_retry_delay",
     .default_text = "None",
     .none_ok = true,
     .field = field<&NewArgs::dlq_auto_retry_delay>},
    {.name = "dlq_auto_retry_max", .default_text = "1", .field = field<&NewArgs::dlq_auto_retry_max>},
    {.name = "retention", .default_text = "None", .none_ok = true, .field = field<&NewArgs::retention>},
    {.name = "auto_migrate", .default_text = "True", .field = field<&NewArgs::auto_migrate>},
};

constexpr Callable kNew = {.class_name = "PyQueue", .name = "__new__", .params = kNewParams};

Ref construct(PyTypeObject* type, NewArgs&& a) {
  if (a.result_ttl && *a.result_ttl < 0) {
    throw HostError(PyExc_ValueError, "result_ttl must be non-negative");
  }
  if (a.dlq_auto_retry_delay && *a.dlq_auto_retry_delay < 0) {
    throw HostError(PyExc_ValueError, "dlq_auto_retry_delay must be non-negative");
  }
  if (a.dlq_auto_retry_max < 0) {
    throw HostError(PyExc_ValueError, "dlq_auto_retry_max must be non-negative");
  }
  std::optional<int64_t> result_ttl_ms;
  if (a.result_ttl) {
    result_ttl_ms = checked_seconds_to_millis(*a.result_ttl);
    if (!result_ttl_ms) throw HostError(PyExc_ValueError, "result_ttl too large, would overflow");
  }
  std::optional<RetentionConfig> retention_config;
  if (a.retention) {
    retention_config = refusals_as_value_error([&] { return parse_retention_windows(*a.retention); });
  }
  std::optional<int64_t> dlq_auto_retry_delay_ms;
  if (a.dlq_auto_retry_delay) {
    dlq_auto_retry_delay_ms = checked_seconds_to_millis(*a.dlq_auto_retry_delay);
    if (!dlq_auto_retry_delay_ms) {
      throw HostError(PyExc_ValueError, "dlq_auto_retry_delay too large, would overflow");
    }
  }

  // The core's rules for the options; its refusals are the host's
  // ValueError.
  const OpenOptions open{a.backend, a.db_path, a.db_url, a.schema, a.pool_size, a.auto_migrate, a.namespace_};
  refusals_as_value_error([&] { check_open_options(open); });

  // Opening and the floor check may wait on a server: other host threads
  // run meanwhile. A refused floor drops the handle inside, closing its pool.
  Storage storage = without_gil([&] { return open_storage(open); });

  PyQueueState state{
      std::move(a.db_path),
      std::move(storage),
      std::move(a.namespace_),
      a.default_retry,
      a.default_timeout,
      a.default_priority,
      result_ttl_ms,
      a.workers == 0 ? online_processors() : a.workers,
      a.scheduler_poll_interval_ms,
      a.scheduler_reap_interval,
      a.scheduler_cleanup_interval,
      a.scheduler_batch_size == 0 ? 1 : a.scheduler_batch_size,
      a.push_dispatch,
      dlq_auto_retry_delay_ms,
      a.dlq_auto_retry_max,
      retention_config,
      a.auto_migrate,
      std::make_shared<RunControl>(),
      std::make_shared<CancelNotifierSet>(),
      std::make_shared<WorkerPresenceSet>(),
      std::make_shared<WorkflowStoreSlot>(),
      std::make_shared<RunWakeSet>(),
  };
  // Should the host object not be made, `state` dies here and closes the store.
  return new_instance(py_queue_class(), std::move(state), type);
}

// The store closes with the object: its pool joins its maintenance thread
// (which may be opening a connection) and closes its connections, all of
// which may wait on the server. So the last handle is dropped without the
// interpreter lock, except once finalization has begun: the lock could then
// not be taken back, and the finalizing thread is the only one left to wait.
void dealloc_queue(PyObject* self) noexcept {
  if (!interpreter_finalizing()) {
    // The workflow store shares the pools: it goes with them.
    Storage closing = std::move(queue_state(self).storage);
    std::shared_ptr<WorkflowStoreSlot> slot = std::move(queue_state(self).workflow_store);
    without_gil([&closing, &slot] {
      std::shared_ptr<WorkflowStoreSlot> dropped_slot = std::move(slot);
      Storage dropped = std::move(closing);
    });
  }
  dealloc_instance<PyQueueState>(self);
}

Ref queue_repr(PyObject* self) {
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);
  return to_host(fmt::format("PyQueue(db_path='{}', workers={})", state.db_path, state.workers));
}

PyMethodDef g_methods[] = {
    queue_method_enqueue(),
    queue_method_enqueue_batch(),
    queue_method_get_job(),
    queue_method_get_jobs(),
    queue_method_get_job_statuses(),
    queue_method_cancel_job(),
    queue_method_request_cancel(),
    queue_method_is_cancel_requested(),
    queue_method_get_dependencies(),
    queue_method_get_dependents(),
    queue_method_update_progress(),
    queue_method_requeue_job(),
    queue_method_replay_job(),
    queue_method_register_periodic(),
    queue_method_list_periodic(),
    queue_method_delete_periodic(),
    queue_method_pause_periodic(),
    queue_method_resume_periodic(),
    // listings, counts, bulk controls and the dead-letter queue
    queue_method_list_jobs(),
    queue_method_list_jobs_filtered(),
    queue_method_list_jobs_after(),
    queue_method_list_jobs_filtered_after(),
    queue_method_list_archived(),
    queue_method_list_archived_after(),
    queue_method_stats(),
    queue_method_stats_by_queue(),
    queue_method_stats_all_queues(),
    queue_method_count_pending_by_queue(),
    queue_method_purge_queue(),
    queue_method_revoke_task(),
    queue_method_purge_completed(),
    queue_method_purge_dead(),
    queue_method_archive_old_jobs(),
    queue_method_dead_letters(),
    queue_method_dead_letters_after(),
    queue_method_dead_letters_by_task(),
    queue_method_purge_dead_by_task(),
    queue_method_retry_dead(),
    queue_method_delete_dead(),
    // coordination
    queue_method_pause_queue(),
    queue_method_resume_queue(),
    queue_method_list_paused_queues(),
    queue_method_acquire_lock(),
    queue_method_extend_lock(),
    queue_method_release_lock(),
    queue_method_get_lock_info(),
    // worker control and the worker registry
    queue_method_request_shutdown(),
    queue_method_begin_run(),
    queue_method_end_run(),
    queue_method_supports_steps(),
    queue_method_inherited_worker_steps(),
    queue_method_worker_heartbeat(),
    queue_method_set_worker_status(),
    queue_method_run_worker(),
    // observability
    queue_method_get_metrics(),
    queue_method_get_job_errors(),
    queue_method_get_replay_history(),
    queue_method_get_task_logs(),
    queue_method_write_task_log(),
    queue_method_query_task_logs(),
    queue_method_list_circuit_breakers(),
    queue_method_list_workers(),
    // settings, schema, contract and retention
    queue_method_get_setting(),
    queue_method_set_setting(),
    queue_method_set_setting_if(),
    queue_method_delete_setting(),
    queue_method_list_settings(),
    queue_method_migrate(),
    queue_method_is_migrated(),
    queue_method_min_contract(),
    queue_method_set_min_contract(),
    queue_method_effective_retention(),
    queue_method_dry_run_retention(),
    // topics, subscriptions and log messages
    queue_method_publish(),
    queue_method_register_subscription(),
    queue_method_unsubscribe(),
    queue_method_set_subscription_active(),
    queue_method_list_subscriptions(),
    queue_method_topic_backlog_stats(),
    queue_method_read_topic_messages(),
    queue_method_ack_topic_cursor(),
    queue_method_lease_topic_messages(),
    queue_method_ack_message(),
    queue_method_nack_message(),
    queue_method_topic_log_stats(),
    queue_method_declare_topic(),
    queue_method_list_declared_topics(),
    queue_method_reap_ephemeral_subscriptions(),
    queue_method_submit_workflow(),
    queue_method_get_workflow_run_status(),
    queue_method_get_workflow_run_detail(),
    queue_method_get_base_run_node_data(),
    queue_method_list_workflow_runs(),
    queue_method_list_workflow_runs_after(),
    queue_method_get_child_workflow_runs(),
    queue_method_get_workflow_definition_dag(),
    queue_method_set_workflow_node_running(),
    queue_method_set_workflow_nodes_running(),
    queue_method_set_workflow_node_waiting_approval(),
    queue_method_set_workflow_node_fan_out_count(),
    queue_method_fail_workflow_node(),
    queue_method_skip_workflow_node(),
    queue_method_resolve_workflow_gate(),
    queue_method_mark_workflow_node_result(),
    queue_method_record_workflow_node_completions(),
    queue_method_expand_fan_out(),
    queue_method_create_deferred_job(),
    queue_method_check_fan_out_completion(),
    queue_method_cancel_workflow_run(),
    queue_method_finalize_run_if_terminal(),
    queue_method_set_workflow_run_completed_with_failures(),
    queue_method_set_workflow_run_compensating(),
    queue_method_set_workflow_run_compensated(),
    queue_method_set_workflow_run_compensation_failed(),
    queue_method_set_workflow_node_compensation_job(),
    queue_method_set_workflow_node_compensated(),
    queue_method_set_workflow_node_compensation_failed(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyQueue",
    .doc =
        "The core queue engine exposed to Python.\n\n"
        "Opens one store: an SQLite file (backend=\"sqlite\", the default, at db_path),\n"
        "a PostgreSQL schema (backend=\"postgres\" or \"postgresql\", db_url and schema)\n"
        "or a Redis server (backend=\"redis\", db_url). Times are given in seconds.\n"
        "workers=0 means one worker per online processor. With auto_migrate the\n"
        "schema of an SQL store is brought up to date while opening. A store whose\n"
        "contract floor is above the level this build speaks is refused.",
    .basicsize = basicsize_of<PyQueueState>(),
    .dealloc = &dealloc_queue,
    .constructor = constructor_of<kNew, &construct>(),
    .repr = &repr_shim<&queue_repr>,
    .methods = g_methods,
};

}  // namespace

ClassSlot& py_queue_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
