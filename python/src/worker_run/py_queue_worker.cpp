// PyQueue.run_worker: turns the calling thread into a worker of the queue.
//
// Set-up builds the scheduler from the queue's settings and the task
// configs, writes the worker record, builds the pool (child processes for
// pool="prefork", worker/prefork/pool.h; else threads of this process and
// the host's async executor) and starts the worker thread
// (worker/worker_thread.h). The calling thread then runs the result
// loop: it takes the pool's outcomes in batches, hands each batch to the
// result handler without the interpreter lock, and passes retried, dead and
// cancelled jobs to the event bridge. A stop request (request_shutdown)
// tells the scheduler loop to end, drains for at most drain_timeout_secs,
// closes the result channel, waits for the worker thread, stops the async
// executor and removes the worker record.
//
// A host signal that raises (Ctrl-C) returns at once: the scheduler loop is
// told to stop, so nothing more is dispatched, and the worker thread is left
// to finish on its own.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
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
#include "queue/py_queue.h"
#include "scheduler/result_handler.h"
#include "scheduler/run_options.h"
#include "scheduler/scheduler.h"
#include "steps/step_classes.h"
#include "storage/storage_ops.h"
#include "worker/prefork/pool.h"
#include "worker/registry_fingerprint.h"
#include "worker/result_wait.h"
#include "worker/worker_thread.h"
#include "worker_run/event_bridge.h"
#include "worker_run/native_async_pool.h"
#include "worker_run/py_task_config.h"
#include "worker_run/task_execution.h"

namespace tarvel::py {

namespace {

constexpr const char* kTarget = "_tarvel::py_queue::worker";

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

// The interpreter running this process (sys.executable), if known.
std::optional<std::string> host_executable() {
  PyObject* exe = PySys_GetObject("executable");  // borrowed
  if (exe == nullptr || !PyUnicode_Check(exe)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(exe, &n);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return std::string(text, static_cast<size_t>(n));
}

// Everything a running worker owns besides its host objects.
struct Run {
  std::shared_ptr<Scheduler> scheduler;
  std::optional<Receiver<JobResult>> results;
  std::unique_ptr<WorkerThread> worker;
  bool shutdown_given = false;

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // Left by an error after the worker started: the same stop, unlogged.
  ~Run() {
    if (!worker) return;
    scheduler->shutdown().notify();
    results.reset();
    without_gil([&] { worker->join(); });
  }

  void give_shutdown() {
    if (shutdown_given) return;
    shutdown_given = true;
    without_gil([&] { scheduler->shutdown().notify(); });
  }
};

// Handles one batch: the handler without the lock, then the events.
void handle_batch(Run& run, std::vector<JobResult> batch) {
  std::vector<ResultEntry> entries =
      without_gil([&] { return handle_result_batch(*run.scheduler, std::move(batch)); });
  for (const ResultEntry& entry : entries) {
    if (const auto* error = std::get_if<QueueError>(&entry)) {
      log_error(kTarget, "[tarvel] result handling error: {}", error->what());
    } else {
      emit_job_outcome_event(std::get<ResultOutcome>(entry));
    }
  }
}

// A pending host signal that raised: the scheduler loop is told to stop,
// and the worker thread is left to end on its own.
void check_signals(Run& run) {
  if (PyErr_CheckSignals() == 0) return;
  Ref exc = Ref::steal(take_current_exception());
  run.give_shutdown();
  run.results.reset();  // later outcomes are dropped; maintenance recovers the jobs
  run.worker->detach();
  restore_exception(exc.release());
  throw_host_error_set();
}

bool thread_done(Run& run) { return run.worker->finished() && run.scheduler->in_flight_empty(); }

Ref run_worker(PyObject* self, const RunWorkerArgs& a) {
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

  SchedulerEnv env;
  env.owner_id = worker_id;
  Run run;
  run.scheduler = build_scheduler(settings, state.storage, queues, state.scope.name(), env);

  Ref filters = copy_retry_filters();
  std::vector<std::pair<std::string, TaskConfig>> task_configs;
  try {
    for (const TaskConfigRecord& r : configs) task_configs.emplace_back(r.name, task_config_of(r));
  } catch (const QueueError& e) {
    if (e.kind() != QueueErrorKind::Config) throw;
    throw HostError(PyExc_ValueError, e.text());  // a rate, on_excess or success rate refused
  }
  without_gil([&] {
    for (auto& [name, config] : task_configs) run.scheduler->register_circuit_breakers(name, std::move(config));
  });
  if (a.queue_configs) {
    QueueRunSettings q = parse_queue_configs(*a.queue_configs);
    for (auto& [queue, s] : q.queues) run.scheduler->set_queue_settings(queue, s);
    for (auto& [queue, c] : q.codel) run.scheduler->set_codel_settings(queue, c);
    for (const std::string& queue : q.newest_first) run.scheduler->set_newest_first(queue);
  }

  auto [dispatch_tx, dispatch_rx] = make_channel<Job>(2 * workers);
  auto [results_tx, results_rx] = make_channel<JobResult>(2 * workers);
  run.results = std::move(results_rx);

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
  Storage storage = state.storage;
  without_gil([&] {
    try {
      storage_register_worker(storage, reg, now_millis());
    } catch (...) {
      // The run goes on without a record.
    }
  });

  // The pool: child processes for "prefork", else this process's threads
  // and the host's async executor.
  Ref executor;
  std::shared_ptr<DispatchPool> pool;
  std::shared_ptr<PreforkPool> children;
  if (prefork) {
    PreforkOptions options;
    options.child_count = workers;
    options.app_path = a.app_path.value_or("");
    options.claim_owner = worker_id;
    options.default_interpreter = host_executable();
    children = PreforkPool::create(std::move(options));
    children->attach_lease_table(run.scheduler->lease_table());
    pool = children;
  } else {
    Ref sender = new_py_result_sender(results_tx);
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
  }
  try {
    run.worker = std::make_unique<WorkerThread>(WorkerHandover{std::move(results_tx), run.scheduler,
                                                               std::move(dispatch_tx), pool, std::move(dispatch_rx),
                                                               state.push_dispatch});
  } catch (const std::system_error& e) {
    throw HostError(PyExc_RuntimeError, fmt::format("failed to spawn thread: {}", e.what()));
  }
  state.cancel_notifier->add(pool);

  // The result loop.
  for (bool looping = true; looping;) {
    ResultWait w = without_gil([&] { return wait_for_results(*state.run_state, *run.results); });
    check_signals(run);
    switch (w.kind) {
      case ResultWaitKind::Results:
        handle_batch(run, std::move(w.batch));
        break;
      case ResultWaitKind::TimedOut:
        looping = !thread_done(run);
        break;
      case ResultWaitKind::Disconnected:
        looping = false;
        break;
      case ResultWaitKind::Shutdown: {
        run.give_shutdown();
        const auto start = std::chrono::steady_clock::now();
        const uint64_t limit = a.drain_timeout_secs.value_or(30);
        while (!drain_expired(start, std::chrono::steady_clock::now(), limit)) {
          ResultWait d = without_gil([&] { return drain_wait_for_results(*run.results); });
          check_signals(run);
          if (d.kind == ResultWaitKind::Results) {
            handle_batch(run, std::move(d.batch));
          } else if (d.kind == ResultWaitKind::Disconnected ||
                     (d.kind == ResultWaitKind::TimedOut && thread_done(run))) {
            break;
          }
        }
        looping = false;
        break;
      }
    }
  }

  // The stop. The channel closes first, so a producer blocked on a full
  // channel cannot keep the worker thread from ending.
  run.give_shutdown();
  run.results.reset();
  without_gil([&] { run.worker->join(); });
  if (executor) stop_async_executor(executor.get());
  state.cancel_notifier->remove(pool.get());
  without_gil([&] {
    try {
      storage_deregister_worker(storage, worker_id);
    } catch (...) {
    }
    pool.reset();  // its host objects are released with the lock (deferred)
  });
  // A worker none of whose children started did no work: an error, so that
  // a process supervisor sees a failure rather than a clean stop.
  if (children && children->no_child_started()) {
    throw HostError(PyExc_RuntimeError, "[tarvel] no prefork children started, aborting");
  }
  return none();
}

}  // namespace

PyMethodDef queue_method_run_worker() {
  return fast_method<kRunWorker, &run_worker>();
}

}  // namespace tarvel::py
