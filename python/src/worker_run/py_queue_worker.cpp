// PyQueue.run_worker: turns the calling thread into a worker of the queue.
//
// Set-up builds the scheduler from the queue's settings and the task
// configs, writes the worker record (through the worker's presence, which
// the host's heartbeats reach: scheduler/worker_presence.h), builds the
// pool (child processes for pool="prefork", worker/prefork/pool.h; else
// threads of this process and the host's async executor) and starts a
// WorkerRun (worker/worker_run.h), which runs the scheduler loop, the pool,
// the result loop, the drain and the stop, and removes the worker record as
// it ends (retiring the presence first, so that no late heartbeat writes the
// record again). This thread waits for it without the interpreter lock,
// taking the lock only to hand retried, dead and cancelled jobs to the event
// bridge and to check for host signals. After the run it stops the async
// executor. The prefork pool's stop budget is the drain limit: children
// still running when the drain ends are killed, and the run puts their jobs
// back.
//
// A host signal that raises (Ctrl-C) returns at once: the run is abandoned
// (nothing more is dispatched; the record and the claims go within a bound)
// and left to end on its own.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/log.h"
#include "common/time.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "module/classes.h"
#include "module/log_bridge.h"
#include "queue/py_queue.h"
#include "scheduler/circuit_breaker.h"
#include "scheduler/run_options.h"
#include "scheduler/scheduler.h"
#include "scheduler/stage_trace.h"
#include "scheduler/worker_presence.h"
#include "steps/step_classes.h"
#include "storage/storage_ops.h"
#include "worker/prefork/pool.h"
#include "worker/registry_fingerprint.h"
#include "worker/run_wakes.h"
#include "worker/worker_run.h"
#include "worker_run/event_bridge.h"
#include "worker_run/host_cancel.h"
#include "worker_run/host_executable.h"
#include "worker_run/native_async_pool.h"
#include "worker_run/py_task_config.h"
#include "worker_run/task_execution.h"

namespace tarvel::py {

namespace {

constexpr const char* kTarget = "_tarvel::py_queue::worker";
// How late a host signal (Ctrl-C) is seen at most beyond the result loop's
// own wait.
constexpr std::chrono::milliseconds kSignalCheckEvery{20};

struct RunWorkerArgs {
  PyObject* task_registry = nullptr;
  PyObject* task_configs = nullptr;
  std::optional<std::vector<std::string>> queues;
  std::optional<uint64_t> drain_timeout_secs;
  std::optional<std::string> tags;
  std::optional<std::string> worker_id;
  std::optional<std::string> resources;
  int32_t threads = 1;
  int32_t async_concurrency = 100;
  std::optional<std::string> queue_configs;
  std::optional<std::string> pool;
  std::optional<std::string> app_path;
  std::optional<std::string> mesh_config;
};

constexpr Param kRunWorkerParams[] = {
    {.name = "task_registry", .field = field<&RunWorkerArgs::task_registry>},
    {.name = "task_configs", .field = field<&RunWorkerArgs::task_configs>},
    {.name = "queues", .default_text = "None", .none_ok = true, .field = field<&RunWorkerArgs::queues>},
    {.name = "drain_timeout_secs",
     .default_text = "None",
     .none_ok = true,
     .field = field<&RunWorkerArgs::drain_timeout_secs>},
    {.name = "tags", .default_text = "None", .none_ok = true, .field = field<&RunWorkerArgs::tags>},
    {.name = "worker_id", .default_text = "None", .none_ok = true, .field = field<&RunWorkerArgs::worker_id>},
    {.name = "resources", .default_text = "None", .none_ok = true, .field = field<&RunWorkerArgs::resources>},
    {.name = "threads", .default_text = "1", .field = field<&RunWorkerArgs::threads>},
    {.name = "async_concurrency", .default_text = "100", .field = field<&RunWorkerArgs::async_concurrency>},
    {.name = "queue_configs",
     .default_text = "None",
     .none_ok = true,
     .field = field<&RunWorkerArgs::queue_configs>},
    {.name = "pool", .default_text = "None", .none_ok = true, .field = field<&RunWorkerArgs::pool>},
    {.name = "app_path", .default_text = "None", .none_ok = true, .field = field<&RunWorkerArgs::app_path>},
    {.name = "mesh_config", .default_text = "None", .none_ok = true, .field = field<&RunWorkerArgs::mesh_config>},
};

constexpr Callable kRunWorker = {
    .class_name = "PyQueue",
    .name = "run_worker",
    .params = kRunWorkerParams,
    .doc = "Run the worker loop. This blocks until interrupted.",
};

Ref attr(PyObject* obj, const char* name) { return Ref::check(PyObject_GetAttrString(obj, name)); }

TaskConfig task_config_of(const TaskConfigRecord& r) {
  TaskConfig c;
  if (r.retry_delays) {
    std::vector<int64_t> delays;
    for (double s : *r.retry_delays) delays.push_back(host_seconds_to_millis(s));
    c.retry.retry_delays = std::move(delays);
  }
  c.retry.base_delay_ms = host_seconds_to_millis(r.retry_backoff);
  c.retry.max_delay_ms = r.max_retry_delay ? saturating_mul<int64_t>(*r.max_retry_delay, 1000) : 300000;
  c.retry.max_retries = r.max_retries;
  if (auto rate = parse_task_rate_option(r.rate_limit, "rate_limit", r.name)) c.rate_limit = rate->bucket();
  if (auto rate = parse_task_rate_option(r.retry_budget, "retry_budget", r.name)) c.retry_budget = rate->bucket();
  if (r.circuit_breaker_threshold) {
    BreakerSettings b;
    b.threshold = *r.circuit_breaker_threshold;
    if (r.circuit_breaker_window) b.window_ms = saturating_mul<int64_t>(*r.circuit_breaker_window, 1000);
    if (r.circuit_breaker_cooldown) b.cooldown_ms = saturating_mul<int64_t>(*r.circuit_breaker_cooldown, 1000);
    if (r.circuit_breaker_half_open_probes) b.half_open_max_probes = *r.circuit_breaker_half_open_probes;
    if (r.circuit_breaker_half_open_success_rate) {
      b.half_open_success_rate = *r.circuit_breaker_half_open_success_rate;
    }
    check_breaker_success_rate(b.half_open_success_rate, r.name);
    c.breaker = b;
  }
  c.on_excess_drop = parse_on_excess(r.on_excess, r.name);
  if (r.max_in_flight_per_task) {
    c.max_in_flight_per_task = static_cast<uint64_t>(std::max<int32_t>(1, *r.max_in_flight_per_task));
  }
  c.max_concurrent = r.max_concurrent;
  return c;
}

// The retry filters of the host queue, copied: {} when there is no queue or
// they cannot be read; TypeError when they are not a dict.
Ref copy_retry_filters() {
  Ref filters = Ref::check(PyDict_New());
  Ref queue_ref = attr(Ref::check(PyImport_ImportModule("tarvel.context")).get(), "_queue_ref");
  if (queue_ref.get() == Py_None) return filters;
  PyObject* found = PyObject_GetAttrString(queue_ref.get(), "_task_retry_filters");
  if (!found) {
    PyErr_Clear();
    return filters;
  }
  Ref source = Ref::steal(found);
  if (!PyDict_Check(source.get())) throw type_mismatch(source.get(), "PyDict");
  if (PyDict_Update(filters.get(), source.get()) < 0) throw_host_error_set();
  return filters;
}

std::optional<std::string> fingerprint_of(PyObject* registry) {
  if (!PyDict_Check(registry)) return std::nullopt;
  std::vector<std::string> names;
  for_each_text_key(registry, [&](std::string_view name, PyObject*) {
    names.emplace_back(name);
    return false;
  });
  return registry_fingerprint(std::move(names));
}

std::optional<std::string> host_name() {
  struct utsname u {};
  if (uname(&u) != 0) return std::nullopt;
  return utf8_replacing_invalid(u.nodename);
}

void stop_async_executor(PyObject* executor) {
  if (PyObject* stopped = PyObject_CallMethod(executor, "stop", nullptr)) {
    Py_DECREF(stopped);
  } else {
    Ref exc = Ref::steal(take_current_exception());
    log_warn(kTarget, "[tarvel] async executor stop failed: {}", exception_summary(exc.get()));
  }
}

// A run's presence in its queue's set, for as long as the run is in
// run_worker: the host's heartbeats for the worker id reach it. However the
// run ends, its presence registers no more.
struct PresenceEntry {
  std::shared_ptr<WorkerPresenceSet> set;
  std::shared_ptr<WorkerPresence> presence;

  PresenceEntry(std::shared_ptr<WorkerPresenceSet> s, std::shared_ptr<WorkerPresence> p)
      : set(std::move(s)), presence(std::move(p)) {
    set->add(presence);
  }
  PresenceEntry(const PresenceEntry&) = delete;
  PresenceEntry& operator=(const PresenceEntry&) = delete;
  ~PresenceEntry() {
    presence->retire();
    set->remove(presence.get());
  }
};

// The run's handle: a run that was started goes without the interpreter
// lock, since its stop joins threads that may need the lock to end.
struct RunOwner {
  std::shared_ptr<WorkerRun> run;

  explicit RunOwner(std::shared_ptr<WorkerRun> r) : run(std::move(r)) {}
  RunOwner(const RunOwner&) = delete;
  RunOwner& operator=(const RunOwner&) = delete;
  ~RunOwner() { release(); }

  void release() {
    if (run) without_gil([&] { run.reset(); });
  }
};

// Whether the event bridge has anything to do for the outcome.
bool is_event(const ResultOutcome& outcome) {
  return std::holds_alternative<Retrying>(outcome) || std::holds_alternative<Dead>(outcome) ||
         std::holds_alternative<Cancelled>(outcome);
}

// What only the host does for a run, called on this thread without the
// lock: the events of each batch, and the signal check. A signal that
// raised leaves its exception in `raised`.
WorkerRunHost host_callbacks(Ref& raised) {
  WorkerRunHost host;
  host.on_outcomes = [](std::span<const ResultOutcome> outcomes) {
    if (std::none_of(outcomes.begin(), outcomes.end(), is_event)) return;
    GilAcquire gil;
    for (const ResultOutcome& outcome : outcomes) emit_job_outcome_event(outcome);
  };
  // An idle worker tells the running queue (its workflow tracker then
  // looks at once for the runs the last jobs ended).
  host.on_idle = [] {
    GilAcquire gil;
    notify_host_queue_idle();
  };
  // The signal check takes the interpreter lock from the task threads, so
  // while results stream in it is made at most every kSignalCheckEvery.
  host.interrupted = [&raised, last = std::chrono::steady_clock::time_point{}]() mutable {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < kSignalCheckEvery) return false;
    last = now;
    GilAcquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    raised = Ref::steal(take_current_exception());
    return true;
  };
  return host;
}

Ref run_worker(PyObject* self, const RunWorkerArgs& a) {
  stage_run_mark(RunPoint::Called);
  SharedBorrow borrow(self);
  const PyQueueState& state = queue_state(self);
  const bool prefork = a.pool && *a.pool == "prefork";
  std::vector<TaskConfigRecord> configs;
  with_param_note("task_configs", [&] {
    for_each_sequence_item(a.task_configs, [&](PyObject* item) { configs.push_back(task_config_from_host(item)); });
  });

  const std::vector<std::string> queues = a.queues ? *a.queues : std::vector<std::string>{"default"};
  std::string queue_text;
  for (size_t i = 0; i < queues.size(); ++i) queue_text += (i ? "," : "") + queues[i];
  const uint64_t workers = state.workers;
  const uint64_t async_permits = static_cast<uint64_t>(std::max<int32_t>(1, a.async_concurrency));

  SchedulerSettings settings;
  settings.in_flight_cap = in_flight_cap_for(a.pool.value_or(""), workers, a.async_concurrency);
  settings.poll_interval = std::chrono::milliseconds(state.scheduler_poll_interval_ms);
  settings.reap_interval = state.scheduler_reap_interval;
  settings.cleanup_interval = state.scheduler_cleanup_interval;
  settings.batch_size = state.scheduler_batch_size;
  settings.dlq_auto_retry_delay = state.dlq_auto_retry_delay_ms;
  settings.dlq_auto_retry_max = static_cast<uint32_t>(std::max<int32_t>(0, state.dlq_auto_retry_max));
  settings.result_ttl = state.result_ttl_ms;
  settings.retention = state.retention;
  const std::string worker_id = a.worker_id ? *a.worker_id : new_uuid_v7();

  WorkerRegistration reg;
  reg.worker_id = worker_id;
  reg.queues = queue_text;
  reg.tags = a.tags;
  reg.resources = a.resources;
  reg.threads = a.threads;
  reg.hostname = host_name();
  reg.pid = static_cast<int32_t>(getpid());
  reg.pool_type = a.pool;
  reg.sdk = "python";
  reg.sdk_version = "2.0.0";
  reg.registry_fingerprint = fingerprint_of(a.task_registry);
  const auto presence = std::make_shared<WorkerPresence>(std::move(reg));
  PresenceEntry listed{state.presences, presence};

  SchedulerEnv env;
  env.owner_id = worker_id;
  env.presence = presence;
  std::shared_ptr<Scheduler> scheduler =
      build_scheduler(settings, state.storage, queues, state.scope.name(), env);

  Ref filters = copy_retry_filters();
  std::vector<std::pair<std::string, TaskConfig>> task_configs;
  try {
    for (const TaskConfigRecord& r : configs) {
      TaskConfig config = task_config_of(r);
      if (config.breaker) check_circuit_breaker_task(state.storage, r.name);
      task_configs.emplace_back(r.name, std::move(config));
    }
  } catch (const QueueError& e) {
    if (e.kind() != QueueErrorKind::Config) throw;
    // A rate, on_excess or success rate refused, or a breaker the store
    // cannot keep for the task.
    throw HostError(PyExc_ValueError, e.text());
  }
  without_gil([&] {
    for (auto& [name, config] : task_configs) scheduler->register_circuit_breakers(name, std::move(config));
  });
  if (a.queue_configs) {
    QueueRunSettings q = parse_queue_configs(*a.queue_configs);
    for (auto& [queue, s] : q.queues) scheduler->set_queue_settings(queue, s);
    for (auto& [queue, c] : q.codel) scheduler->set_codel_settings(queue, c);
    for (const std::string& queue : q.newest_first) scheduler->set_newest_first(queue);
  }

  const uint64_t drain_limit_secs = a.drain_timeout_secs.value_or(kDefaultDrainLimitSecs);
  std::shared_ptr<PreforkPool> children;
  if (prefork) {
    PreforkOptions options;
    options.child_count = workers;
    options.app_path = a.app_path.value_or("");
    options.claim_owner = worker_id;
    options.default_interpreter = host_executable();
    options.stop_budget =
        std::chrono::milliseconds(saturating_mul<int64_t>(clamp_to<int64_t>(drain_limit_secs), 1000));
    // A child's progress and task-log lines are stored on the job, as a job
    // on this process's threads stores its own.
    options.job_store = PreforkJobStore{state.storage, state.scope};
    children = PreforkPool::create(std::move(options));
    children->attach_lease_table(scheduler->lease_table());
  }

  WorkerRunOptions run_options;
  run_options.scheduler = scheduler;
  run_options.control = state.run_state;
  run_options.channel_capacity = 2 * workers;
  run_options.drain_limit_secs = drain_limit_secs;
  run_options.push_dispatch = state.push_dispatch;
  run_options.worker_id = worker_id;
  // A stored cancel request reaches a child through the pool's cancel
  // router, and a job on this process's threads or event loop through the
  // flag of its context: the in-process pool's cancel_job does nothing.
  if (children) {
    run_options.deliver_cancel = [children](const std::string& job_id, int32_t attempt) {
      return children->forward_cancel(job_id, attempt);
    };
  } else {
    run_options.deliver_cancel = [](const std::string& job_id, int32_t attempt) {
      return request_host_cancel(job_id, attempt);
    };
  }
  RunOwner owner{WorkerRun::create(std::move(run_options))};
  WorkerRun& run = *owner.run;

  Storage storage = state.storage;
  without_gil([&] {
    try {
      presence->register_worker(storage, now_millis());
    } catch (...) {
      // The run goes on without a record; its first heartbeat writes it, and
      // it dispatches nothing before (worker_presence.h).
    }
  });
  stage_run_mark(RunPoint::Registered);

  // The pool: child processes for "prefork", else this process's threads
  // and the host's async executor.
  Ref executor;
  std::shared_ptr<DispatchPool> pool;
  if (prefork) {
    pool = children;
  } else {
    Ref sender = new_py_result_sender(run.result_sender());
    Ref executor_class = attr(Ref::check(PyImport_ImportModule("tarvel.async_support.executor")).get(),
                              "AsyncTaskExecutor");
    Ref queue_ref = attr(Ref::check(PyImport_ImportModule("tarvel.context")).get(), "_queue_ref");
    // Every job's context gets the handle its durable steps open their
    // session on, committing under this run's claim owner.
    Ref worker_steps = new_worker_steps(worker_id, state.scope.name(), state.storage);
    executor = Ref::check(PyObject_CallFunctionObjArgs(executor_class.get(), sender.get(), a.task_registry,
                                                       queue_ref.get(), to_host(async_permits).get(),
                                                       worker_steps.get(), nullptr));
    Ref started = Ref::check(PyObject_CallMethod(executor.get(), "start", nullptr));
    pool = std::make_shared<NativeAsyncPool>(DeferredRef(Ref::borrow(a.task_registry)),
                                             DeferredRef(Ref::borrow(filters.get())),
                                             DeferredRef(Ref::borrow(executor.get())),
                                             DeferredRef(Ref::borrow(worker_steps.get())), workers, async_permits);
    pool->attach_lease_table(scheduler->lease_table());
  }
  stage_run_mark(RunPoint::PoolReady);
  Ref raised;
  try {
    run.start(pool, host_callbacks(raised));
  } catch (const std::system_error& e) {
    throw HostError(PyExc_RuntimeError, fmt::format("failed to spawn thread: {}", e.what()));
  }
  stage_run_mark(RunPoint::Started);
  state.cancel_notifier->add(pool);
  // Jobs this queue makes from now on wake the run's poller.
  RunWakeEntry woken{state.run_wakes, scheduler};

  if (without_gil([&] { return run.run(); }) == WorkerRunEnd::Interrupted) {
    owner.release();  // the abandoned run lets itself go once its threads end
    restore_exception(raised.release());
    throw_host_error_set();
  }
  if (executor) stop_async_executor(executor.get());
  state.cancel_notifier->remove(pool.get());
  // The run's last records (the drain's end) reach the host's logging before
  // anything the host logs once this returns.
  flush_host_logging();
  without_gil([&] {
    owner.run.reset();
    pool.reset();  // its host objects are released with the lock (deferred)
  });
  // A worker none of whose children started did no work: an error, so that
  // a process supervisor sees a failure rather than a clean stop.
  if (children && children->no_child_started()) {
    throw HostError(PyExc_RuntimeError, "[tarvel] no prefork children started, aborting");
  }
  stage_run_mark(RunPoint::Returned);
  return none();
}

}  // namespace

PyMethodDef queue_method_run_worker() {
  return fast_method<kRunWorker, &run_worker>();
}

}  // namespace tarvel::py
