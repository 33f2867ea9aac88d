// PyQueue's observability methods: task metrics, a job's errors and
// replays, task log lines, circuit-breaker states and the worker registry,
// read as lists of dicts; and write_task_log, the one writer here.
//
// Each row becomes one dict by the row-list convention (binding/dict_rows.h),
// its keys in the order of the field tables below. Storage calls run with
// the interpreter lock released; a QueueError reaches the host as
// RuntimeError with its text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/dict_rows.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "common/time.h"
#include "model/breaker_state.h"
#include "model/record_window.h"
#include "queue/on_storage.h"
#include "queue/page_args.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {


// Used by both get_task_logs and query_task_logs, so both give the same dict keys for a log line.
constexpr DictField<TaskLogRow> kTaskLogDict[] = {
    dict_field<&TaskLogRow::id>("id"),
    dict_field<&TaskLogRow::job_id>("job_id"),
    dict_field<&TaskLogRow::task_name>("task_name"),
    dict_field<&TaskLogRow::level>("level"),
    dict_field<&TaskLogRow::message>("message"),
    dict_field<&TaskLogRow::extra>("extra"),
    dict_field<&TaskLogRow::logged_at>("logged_at"),
};

// Each entry pairs a host key with a TaskMetricRow member. The table's order is the dict's key
// order.
constexpr DictField<TaskMetricRow> kTaskMetricDict[] = {
    dict_field<&TaskMetricRow::id>("id"),
    dict_field<&TaskMetricRow::task_name>("task_name"),
    dict_field<&TaskMetricRow::job_id>("job_id"),
    dict_field<&TaskMetricRow::wall_time_ns>("wall_time_ns"),
    dict_field<&TaskMetricRow::memory_bytes>("memory_bytes"),
    dict_field<&TaskMetricRow::succeeded>("succeeded"),
    dict_field<&TaskMetricRow::recorded_at>("recorded_at"),
};

// One dict per stored error row, with the attempt number and when that attempt failed.
constexpr DictField<JobError> kJobErrorDict[] = {
    dict_field<&JobError::id>("id"),
    dict_field<&JobError::job_id>("job_id"),
    dict_field<&JobError::attempt>("attempt"),
    dict_field<&JobError::error>("error"),
    dict_field<&JobError::failed_at>("failed_at"),
};

// The stored results of a replay are not shown.
constexpr DictField<ReplayHistoryEntry> kReplayDict[] = {
    dict_field<&ReplayHistoryEntry::id>("id"),
    dict_field<&ReplayHistoryEntry::original_job_id>("original_job_id"),
    dict_field<&ReplayHistoryEntry::replay_job_id>("replay_job_id"),
    dict_field<&ReplayHistoryEntry::replayed_at>("replayed_at"),
    dict_field<&ReplayHistoryEntry::original_error>("original_error"),
    dict_field<&ReplayHistoryEntry::replay_error>("replay_error"),
};

// The worker registry's columns, in host key order.
constexpr DictField<WorkerRow> kWorkerDict[] = {
    dict_field<&WorkerRow::worker_id>("worker_id"),
    dict_field<&WorkerRow::last_heartbeat>("last_heartbeat"),
    dict_field<&WorkerRow::queues>("queues"),
    dict_field<&WorkerRow::status>("status"),
    dict_field<&WorkerRow::tags>("tags"),
    dict_field<&WorkerRow::resources>("resources"),
    dict_field<&WorkerRow::resource_health>("resource_health"),
    dict_field<&WorkerRow::threads>("threads"),
    dict_field<&WorkerRow::started_at>("started_at"),
    dict_field<&WorkerRow::hostname>("hostname"),
    dict_field<&WorkerRow::pid>("pid"),
    dict_field<&WorkerRow::pool_type>("pool_type"),
    dict_field<&WorkerRow::sdk>("sdk"),
    dict_field<&WorkerRow::sdk_version>("sdk_version"),
    dict_field<&WorkerRow::registry_fingerprint>("registry_fingerprint"),
};

// The state texts of a breaker: any code but open and half-open is closed.
Ref breaker_state_text(const CircuitBreakerState& b) {
  // Compares against the two named codes only, so an unknown code reads "closed".
  if (b.state == kBreakerOpen) return to_host("open");
  if (b.state == kBreakerHalfOpen) return to_host("half_open");
  return to_host("closed");
}

// The half-open counters and settings are not shown.
constexpr DictField<CircuitBreakerState> kBreakerDict[] = {
    dict_field<&CircuitBreakerState::task_name>("task_name"),
    {"state", &breaker_state_text},
    dict_field<&CircuitBreakerState::failure_count>("failure_count"),
    dict_field<&CircuitBreakerState::last_failure_at>("last_failure_at"),
    dict_field<&CircuitBreakerState::opened_at>("opened_at"),
    dict_field<&CircuitBreakerState::threshold>("threshold"),
    dict_field<&CircuitBreakerState::window_ms>("window_ms"),
    dict_field<&CircuitBreakerState::cooldown_ms>("cooldown_ms"),
};

// ---- metrics ------------------------------------------------------------------------

struct GetMetricsArgs {
  // None passes no task filter to storage.
  std::optional<std::string> task_name;
  // The window's length in seconds, counted back from now. The default is one hour.
  int64_t since_seconds = 3600;
};

constexpr Param kGetMetricsParams[] = {
    {.name = "task_name",
     .default_text = "None",
     .none_ok = true,
     .field = field<&GetMetricsArgs::task_name>},
    {.name = "since_seconds", .default_text = "3600", .field = field<&GetMetricsArgs::since_seconds>},
};

constexpr Callable kGetMetrics = {
    .class_name = "PyQueue",
    .name = "get_metrics",
    .params = kGetMetricsParams,
    .doc = "Get task metrics recorded in the last since_seconds, newest first.",
};

// The cutoff comes from window_cutoff, given this call's clock reading and since_seconds. Unlike
// query_task_logs, this method takes no borrow and checks no argument before storage.
Ref get_metrics(PyObject* self, const GetMetricsArgs& a) {
  const int64_t since = window_cutoff(now_millis(), a.since_seconds);
  auto rows = on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    return storage_get_metrics(storage, a.task_name, since, scope);
  });
  return rows_to_pylist<TaskMetricRow>(rows, kTaskMetricDict);
}

// ---- job errors and replays ---------------------------------------------------------

struct JobIdArgs {
  // This struct is separate from the struct of the same name in the job-id methods. Each one sits
  // in its own file's unnamed namespace, so each has internal linkage.
  std::string job_id;
};

// Shared by get_job_errors, get_replay_history and get_task_logs.
constexpr Param kJobIdParams[] = {
    {.name = "job_id", .field = field<&JobIdArgs::job_id>},
};

constexpr Callable kGetJobErrors = {
    .class_name = "PyQueue",
    .name = "get_job_errors",
    .params = kJobIdParams,
    .doc = "Get the error history of a job, one dict per failed attempt.",
};

// The error rows are read in the queue's namespace scope.
Ref get_job_errors(PyObject* self, const JobIdArgs& a) {
  auto rows = on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    return storage_get_job_errors(storage, a.job_id, scope);
  });
  return rows_to_pylist<JobError>(rows, kJobErrorDict);
}

constexpr Callable kGetReplayHistory = {
    .class_name = "PyQueue",
    .name = "get_replay_history",
    .params = kJobIdParams,
    .doc = "Get the replays of a job, newest first.",
};

Ref get_replay_history(PyObject* self, const JobIdArgs& a) {
  // No scope is passed here, unlike the error and log readers, so replays are found by the job id
  // alone.
  auto rows =
      on_storage(self, [&](const Storage& storage) { return storage_get_replay_history(storage, a.job_id); });
  return rows_to_pylist<ReplayHistoryEntry>(rows, kReplayDict);
}

// ---- task logs ----------------------------------------------------------------------

constexpr Callable kGetTaskLogs = {
    .class_name = "PyQueue",
    .name = "get_task_logs",
    .params = kJobIdParams,
    .doc = "Get the log lines of a job, oldest first.",
};

// Like get_job_errors, this reads in the queue's namespace scope.
Ref get_task_logs(PyObject* self, const JobIdArgs& a) {
  auto rows = on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    return storage_get_task_logs(storage, a.job_id, scope);
  });
  return rows_to_pylist<TaskLogRow>(rows, kTaskLogDict);
}

struct WriteTaskLogArgs {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  // Optional. None is handed to storage as an absent value.
  std::optional<std::string> extra;
};

constexpr Param kWriteTaskLogParams[] = {
    {.name = "job_id", .field = field<&WriteTaskLogArgs::job_id>},
    {.name = "task_name", .field = field<&WriteTaskLogArgs::task_name>},
    {.name = "level", .field = field<&WriteTaskLogArgs::level>},
    {.name = "message", .field = field<&WriteTaskLogArgs::message>},
    {.name = "extra", .default_text = "None", .none_ok = true, .field = field<&WriteTaskLogArgs::extra>},
};

constexpr Callable kWriteTaskLog = {
    .class_name = "PyQueue",
    .name = "write_task_log",
    .params = kWriteTaskLogParams,
    .doc = "Write a log line for a job, stamped now, in the queue's namespace.",
};

// Only the clock is read before storage. Level and message are passed on as given, without checks
// here.
Ref write_task_log(PyObject* self, const WriteTaskLogArgs& a) {
  const int64_t now = now_millis();
  on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    storage_write_task_log(storage, a.job_id, a.task_name, a.level, a.message, a.extra, scope, now);
  });
  return none();
}

// The filter arguments of query_task_logs. since_seconds works as in get_metrics.
struct QueryTaskLogsArgs {
  std::optional<std::string> task_name;
  std::optional<std::string> level;
  int64_t since_seconds = 3600;
  // Checked by check_limit before the clock is read or storage is touched.
  int64_t limit = 100;
};

constexpr Param kQueryTaskLogsParams[] = {
    {.name = "task_name",
     .default_text = "None",
     .none_ok = true,
     .field = field<&QueryTaskLogsArgs::task_name>},
    {.name = "level", .default_text = "None", .none_ok = true, .field = field<&QueryTaskLogsArgs::level>},
    {.name = "since_seconds", .default_text = "3600", .field = field<&QueryTaskLogsArgs::since_seconds>},
    {.name = "limit", .default_text = "100", .field = field<&QueryTaskLogsArgs::limit>},
};

constexpr Callable kQueryTaskLogs = {
    .class_name = "PyQueue",
    .name = "query_task_logs",
    .params = kQueryTaskLogsParams,
    .doc = "Query log lines of the last since_seconds, newest first, at most limit.",
};

Ref query_task_logs(PyObject* self, const QueryTaskLogsArgs& a) {
  SharedBorrow borrow(self);
  // An out-of-range limit fails here, before storage is touched.
  check_limit(a.limit);
  const int64_t since = window_cutoff(now_millis(), a.since_seconds);
  auto rows = on_storage(self, [&](const Storage& storage, const NamespaceScope& scope) {
    // Both filters may be None, and each is passed as given.
    return storage_query_task_logs(storage, a.task_name, a.level, since, a.limit, scope);
  });
  return rows_to_pylist<TaskLogRow>(rows, kTaskLogDict);
}

// ---- breakers and workers -----------------------------------------------------------

constexpr Callable kListCircuitBreakers = {
    .class_name = "PyQueue",
    .name = "list_circuit_breakers",
    .doc = "List the circuit breakers, one dict per task with a breaker.",
};

// The one-argument lambda gets no scope, so storage lists the breakers without a namespace filter.
Ref list_circuit_breakers(PyObject* self) {
  auto rows = on_storage(self, [](const Storage& storage) { return storage_list_circuit_breakers(storage); });
  return rows_to_pylist<CircuitBreakerState>(rows, kBreakerDict);
}

constexpr Callable kListWorkers = {
    .class_name = "PyQueue",
    .name = "list_workers",
    .doc = "List the registered workers, one dict per worker.",
};

// Like the breaker list, the registry is read without the queue's namespace.
Ref list_workers(PyObject* self) {
  auto rows = on_storage(self, [](const Storage& storage) { return storage_list_workers(storage); });
  return rows_to_pylist<WorkerRow>(rows, kWorkerDict);
}

}  // namespace

PyMethodDef queue_method_get_metrics() {
  return fast_method<kGetMetrics, &get_metrics>();
}
PyMethodDef queue_method_get_job_errors() {
  return fast_method<kGetJobErrors, &get_job_errors>();
}
PyMethodDef queue_method_get_replay_history() {
  return fast_method<kGetReplayHistory, &get_replay_history>();
}
PyMethodDef queue_method_get_task_logs() {
  return fast_method<kGetTaskLogs, &get_task_logs>();
}
PyMethodDef queue_method_write_task_log() {
  return fast_method<kWriteTaskLog, &write_task_log>();
}
PyMethodDef queue_method_query_task_logs() {
  return fast_method<kQueryTaskLogs, &query_task_logs>();
}
// noargs_method is used because the breaker and worker listings take no arguments.
PyMethodDef queue_method_list_circuit_breakers() {
  return noargs_method<kListCircuitBreakers, &list_circuit_breakers>();
}
PyMethodDef queue_method_list_workers() {
  return noargs_method<kListWorkers, &list_workers>();
}

}  // namespace tarvel::py
