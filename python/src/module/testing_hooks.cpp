// _tarvel_testhooks: a second module in the same shared object, for the test
// suite only. It is not importable by name: the tests load it from the
// extension's file with an ExtensionFileLoader, so it adds nothing to the
// _tarvel module. It reaches what the public surface cannot reach on demand:
// native log records (from this thread or from a native thread without the
// interpreter lock), a wait for the log bridge, a borrow held across a host
// callback, a PyJob made from native field values, and a result channel
// and a semaphore to hand out PyResultSender and PyJobPermit objects over.
// The benchmarks load it the same way to switch the stage trace on and read
// it (scheduler/stage_trace.h).
#include <Python.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/error.h"
#include "common/log.h"
#include "module/classes.h"
#include "module/log_bridge.h"
#include "queue/py_job.h"
#include "queue/py_queue.h"
#include "scheduler/stage_trace.h"
#include "steps/step_classes.h"
#include "worker/dispatch_pool.h"
#include "worker_run/task_execution.h"

namespace tarvel::py {

namespace {

struct EmitLogArgs {
  int32_t level = 0;
  std::string target;
  std::string message;
  std::string thread = "caller";
};

constexpr Param kEmitLogParams[] = {
    {.name = "level", .field = field<&EmitLogArgs::level>},
    {.name = "target", .field = field<&EmitLogArgs::target>},
    {.name = "message", .field = field<&EmitLogArgs::message>},
    {.name = "thread", .default_text = "'caller'", .field = field<&EmitLogArgs::thread>},
};

constexpr Callable kEmitLog = {.name = "emit_log", .params = kEmitLogParams};

// Writes one native record. `thread` picks the writer: "caller" (this thread,
// holding the interpreter lock), "native" (a new native thread, joined with
// the lock released) or "native_locked" (a new native thread, joined while
// this thread keeps the lock: a bridge that waited for the lock in write()
// would deadlock here).
Ref emit_log(PyObject*, const EmitLogArgs& a) {
  if (a.level < 1 || a.level > 5) throw HostError(PyExc_ValueError, "level must be 1 to 5");
  const auto log_level = static_cast<LogLevel>(a.level);
  auto write = [&] { log_write(log_level, a.target, a.message); };
  if (a.thread == "caller") {
    write();
  } else if (a.thread == "native") {
    GilRelease released;
    std::thread(write).join();
  } else if (a.thread == "native_locked") {
    std::thread(write).join();
  } else {
    throw HostError(PyExc_ValueError, "unknown thread mode");
  }
  return none();
}

Ref flush_logs(PyObject*) {
  flush_host_logging();
  return none();
}

struct HoldBorrowArgs {
  PyObject* obj = nullptr;
  bool exclusive = false;
  PyObject* callback = nullptr;
};

constexpr Param kHoldBorrowParams[] = {
    {.name = "obj", .field = field<&HoldBorrowArgs::obj>},
    {.name = "exclusive", .field = field<&HoldBorrowArgs::exclusive>},
    {.name = "callback", .field = field<&HoldBorrowArgs::callback>},
};

constexpr Callable kHoldBorrow = {.name = "hold_borrow", .params = kHoldBorrowParams};

Ref hold_borrow(PyObject*, const HoldBorrowArgs& a) {
  if (!py_task_config_class().is_instance(a.obj) && !py_job_class().is_instance(a.obj)) {
    throw type_mismatch(a.obj, "PyTaskConfig");
  }
  if (a.exclusive) {
    ExclusiveBorrow borrow(a.obj);
    return Ref::check(PyObject_CallNoArgs(a.callback));
  }
  SharedBorrow borrow(a.obj);
  return Ref::check(PyObject_CallNoArgs(a.callback));
}

struct MakeJobArgs {
  PyObject* fields = nullptr;
};

constexpr Param kMakeJobParams[] = {
    {.name = "fields", .field = field<&MakeJobArgs::fields>},
};

constexpr Callable kMakeJob = {.name = "make_job", .params = kMakeJobParams};

template <typename T>
void dict_field(PyObject* dict, const char* name, T& out) {
  PyObject* value = PyDict_GetItemString(dict, name);
  if (value) with_param_note(name, [&] { from_host(value, out); });
}

Job job_from_fields(PyObject* d) {
  if (!PyDict_Check(d)) throw type_mismatch(d, "dict");
  Job f;
  int32_t status = 0;
  dict_field(d, "id", f.id);
  dict_field(d, "queue", f.queue);
  dict_field(d, "task_name", f.task_name);
  dict_field(d, "payload", f.payload);
  dict_field(d, "status", status);
  f.status = static_cast<JobStatus>(status);
  dict_field(d, "priority", f.priority);
  dict_field(d, "created_at", f.created_at);
  dict_field(d, "scheduled_at", f.scheduled_at);
  dict_field(d, "started_at", f.started_at);
  dict_field(d, "completed_at", f.completed_at);
  dict_field(d, "retry_count", f.retry_count);
  dict_field(d, "max_retries", f.max_retries);
  dict_field(d, "result", f.result);
  dict_field(d, "error", f.error);
  dict_field(d, "timeout_ms", f.timeout_ms);
  dict_field(d, "unique_key", f.unique_key);
  dict_field(d, "progress", f.progress);
  dict_field(d, "metadata", f.metadata);
  dict_field(d, "notes", f.notes);
  dict_field(d, "namespace", f.namespace_);
  return f;
}

Ref make_job(PyObject*, const MakeJobArgs& a) { return new_py_job_object(job_from_fields(a.fields)); }

struct FailArgs {
  std::string kind;
  std::string message;
};

constexpr Param kFailParams[] = {
    {.name = "kind", .field = field<&FailArgs::kind>},
    {.name = "message", .field = field<&FailArgs::message>},
};

constexpr Callable kFail = {.name = "fail", .params = kFailParams};

// Fails the way a body can: "panic" (an internal invariant), "queue" (a core
// storage failure) or "host" (a refusal built for the host).
Ref fail(PyObject*, const FailArgs& a) {
  if (a.kind == "panic") throw std::logic_error(a.message);
  if (a.kind == "queue") throw QueueError::storage(a.message);
  throw HostError(PyExc_ValueError, a.message);
}

struct DropArgs {
  PyObject* obj = nullptr;
};

constexpr Param kDropParams[] = {
    {.name = "obj", .field = field<&DropArgs::obj>},
};

constexpr Callable kDropOnNativeThread = {.name = "drop_on_native_thread", .params = kDropParams};

// Hands a new reference to `obj` to a native thread that drops it without the
// interpreter lock, joined while this thread keeps the lock: the reference is
// queued, and released when a thread next enters a call frame.
Ref drop_on_native_thread(PyObject*, const DropArgs& a) {
  DeferredRef owned(Ref::borrow(a.obj));
  std::thread([&owned] { owned.reset(); }).join();
  return none();
}

struct WorkerStepsArgs {
  PyObject* queue = nullptr;
  std::optional<std::string> owner;
};

constexpr Param kWorkerStepsParams[] = {
    {.name = "queue", .field = field<&WorkerStepsArgs::queue>},
    {.name = "owner", .default_text = "None", .none_ok = true, .field = field<&WorkerStepsArgs::owner>},
};

constexpr Callable kWorkerSteps = {.name = "worker_steps", .params = kWorkerStepsParams};

// The step handle a worker of `queue` would hand its tasks, with `owner` as
// its claim owner; without one, the handle a prefork child inherits from
// TARVEL_CLAIM_OWNER (None when it has none).
Ref worker_steps(PyObject*, const WorkerStepsArgs& a) {
  if (!py_queue_class().is_instance(a.queue)) throw type_mismatch(a.queue, "PyQueue");
  SharedBorrow borrow(a.queue);
  const PyQueueState& q = queue_state(a.queue);
  if (!a.owner) return worker_steps_from_env(q.storage, q.scope.name());
  return new_worker_steps(*a.owner, q.scope.name(), q.storage);
}

constexpr Callable kFlushLogs = {.name = "flush_logs"};

// One result channel at a time; the hooks run with the interpreter lock,
// which keeps them apart.
std::optional<Receiver<JobResult>>& test_results() {
  static std::optional<Receiver<JobResult>> receiver;
  return receiver;
}

struct CapacityArgs {
  int64_t capacity = 1;
};

constexpr Param kCapacityParams[] = {
    {.name = "capacity", .field = field<&CapacityArgs::capacity>},
};

constexpr Callable kResultChannel = {.name = "result_channel", .params = kCapacityParams};

// A new channel of `capacity` results; answers a sender over it.
Ref result_channel(PyObject*, const CapacityArgs& a) {
  auto [tx, rx] = make_channel<JobResult>(static_cast<size_t>(a.capacity));
  test_results() = std::move(rx);
  return new_py_result_sender(std::move(tx));
}

Ref optional_bytes(const std::optional<Bytes>& bytes) { return bytes ? to_host(*bytes) : none(); }

template <typename... R>
Ref tuple_of(R&&... items) {
  Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(items))));
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(tuple.get(), i++, items.release())), ...);
  return tuple;
}

// A result as a tuple led by its variant's name.
Ref result_tuple(const JobResult& result) {
  return std::visit(
      [](const auto& r) -> Ref {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, JobSucceeded>) {
          return tuple_of(to_host("success"), to_host(r.job_id), to_host(r.task_name), optional_bytes(r.result),
                          to_host(r.wall_time_ns));
        } else if constexpr (std::is_same_v<T, JobFailed>) {
          return tuple_of(to_host("failure"), to_host(r.job_id), to_host(r.task_name), to_host(r.error),
                          to_host(r.retry_count), to_host(r.max_retries), to_host(r.wall_time_ns),
                          to_host(r.should_retry), to_host(r.timed_out));
        } else if constexpr (std::is_same_v<T, JobCancelled>) {
          return tuple_of(to_host("cancelled"), to_host(r.job_id), to_host(r.task_name), to_host(r.wall_time_ns));
        } else {
          return tuple_of(to_host("slept"), to_host(r.job_id), to_host(r.task_name), to_host(r.wake_at),
                          to_host(r.wall_time_ns));
        }
      },
      result);
}

constexpr Callable kResultChannelTake = {.name = "result_channel_take"};

// What the channel holds, in order.
Ref result_channel_take(PyObject*) {
  Ref list = Ref::check(PyList_New(0));
  for (;;) {
    RecvResult<JobResult> got = test_results()->try_recv();
    if (got.status != RecvStatus::Received) break;
    Ref item = result_tuple(*got.value);
    if (PyList_Append(list.get(), item.get()) < 0) throw_host_error_set();
  }
  return list;
}

struct RunTaskArgs {
  PyObject* registry = nullptr;
  PyObject* filters = nullptr;
  PyObject* fields = nullptr;
};

constexpr Param kRunTaskParams[] = {
    {.name = "registry", .field = field<&RunTaskArgs::registry>},
    {.name = "filters", .field = field<&RunTaskArgs::filters>},
    {.name = "fields", .field = field<&RunTaskArgs::fields>},
};

constexpr Callable kRunTask = {.name = "run_task", .params = kRunTaskParams};

// Runs one job of a synchronous task on a native thread, as a worker does,
// and answers its result tuple.
Ref run_task(PyObject*, const RunTaskArgs& a) {
  if (!PyDict_Check(a.fields)) throw type_mismatch(a.fields, "dict");
  const Job job = job_from_fields(a.fields);
  auto [tx, rx] = make_channel<JobResult>(1);
  without_gil([&, tx = std::move(tx)]() mutable {
    std::thread([&] { run_task_in_process(a.registry, a.filters, Py_None, job, tx); }).join();
  });
  RecvResult<JobResult> got = rx.try_recv();
  if (got.status != RecvStatus::Received) throw HostError(PyExc_RuntimeError, "no result was sent");
  return result_tuple(*got.value);
}

constexpr Callable kResultChannelClose = {.name = "result_channel_close"};

// The receiving end goes, as at the end of a run.
Ref result_channel_close(PyObject*) {
  test_results().reset();
  return none();
}

std::shared_ptr<Semaphore>& test_permits() {
  static std::shared_ptr<Semaphore> permits = std::make_shared<Semaphore>(2);
  return permits;
}

constexpr Callable kJobPermit = {.name = "job_permit"};

// One of two test slots, as a PyJobPermit; None when both are out.
Ref job_permit(PyObject*) {
  std::optional<Permit> permit = test_permits()->try_acquire();
  if (!permit) return none();
  return new_py_job_permit(std::move(*permit));
}

// Pools that only record the cancel requests they hear, installed in a
// queue's cancel notifiers as a running worker installs its pool.
class RecordingPool final : public DispatchPool {
 public:
  std::deque<Job> run(Receiver<Job>, Sender<JobResult>) override { return {}; }
  void request_stop() noexcept override {}
  void cancel_job(std::string_view job_id) noexcept override {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.emplace_back(job_id);
    } catch (...) {
    }
  }
  void attach_lease_table(std::shared_ptr<LeaseTable>) noexcept override {}
  std::vector<std::string> heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> heard_;  // guarded by mutex_
};

std::vector<std::shared_ptr<RecordingPool>>& recording_pools() {
  static std::vector<std::shared_ptr<RecordingPool>> pools;
  return pools;
}

struct QueuePoolArgs {
  PyObject* queue = nullptr;
  int64_t pool = -1;
};

constexpr Param kAddPoolParams[] = {
    {.name = "queue", .field = field<&QueuePoolArgs::queue>},
};
constexpr Param kQueuePoolParams[] = {
    {.name = "queue", .field = field<&QueuePoolArgs::queue>},
    {.name = "pool", .field = field<&QueuePoolArgs::pool>},
};

constexpr Callable kAddRecordingPool = {.name = "add_recording_pool", .params = kAddPoolParams};
constexpr Callable kRemoveRecordingPool = {.name = "remove_recording_pool", .params = kQueuePoolParams};

// Adds a new recording pool to the queue's cancel notifiers; answers its number.
Ref add_recording_pool(PyObject*, const QueuePoolArgs& a) {
  PyQueueState& state = downcast<PyQueueState>(py_queue_class(), a.queue);
  recording_pools().push_back(std::make_shared<RecordingPool>());
  state.cancel_notifier->add(recording_pools().back());
  return to_host(static_cast<int64_t>(recording_pools().size() - 1));
}

Ref remove_recording_pool(PyObject*, const QueuePoolArgs& a) {
  PyQueueState& state = downcast<PyQueueState>(py_queue_class(), a.queue);
  state.cancel_notifier->remove(recording_pools().at(static_cast<size_t>(a.pool)).get());
  return none();
}

constexpr Param kPoolParams[] = {
    {.name = "pool", .field = field<&QueuePoolArgs::pool>},
};
constexpr Callable kHeardCancels = {.name = "heard_cancels", .params = kPoolParams};

Ref heard_cancels(PyObject*, const QueuePoolArgs& a) {
  return to_host(recording_pools().at(static_cast<size_t>(a.pool))->heard());
}

constexpr Callable kPermitsAvailable = {.name = "permits_available"};

Ref permits_available(PyObject*) { return to_host(static_cast<uint64_t>(test_permits()->available())); }

struct StageTraceArgs {
  bool on = false;
};

constexpr Param kStageTraceParams[] = {
    {.name = "on", .field = field<&StageTraceArgs::on>},
};
constexpr Callable kStageTrace = {.name = "stage_trace", .params = kStageTraceParams};

// Starts the stage trace afresh, or stops it.
Ref stage_trace(PyObject*, const StageTraceArgs& a) {
  stage_trace_enable(a.on);
  return none();
}

constexpr Callable kStageSummary = {.name = "stage_summary"};

// {"jobs": n, "total_median_us": x, "stages": [(name, median_us, mean_us,
// per_job_us, batch, jobs_per_batch), ...]} of what the trace gathered so
// far.
Ref stage_summary(PyObject*) {
  const StageSummary summary = stage_trace_summary();
  Ref stages = Ref::check(PyList_New(0));
  for (const StageFigure& f : summary.stages) {
    Ref row = Ref::check(PyTuple_Pack(6, to_host(f.name).get(), to_host(f.median_us).get(), to_host(f.mean_us).get(),
                                      to_host(f.per_job_us).get(), to_host(f.batch).get(),
                                      to_host(f.jobs_per_batch).get()));
    if (PyList_Append(stages.get(), row.get()) < 0) throw_host_error_set();
  }
  Ref out = Ref::check(PyDict_New());
  if (PyDict_SetItemString(out.get(), "jobs", to_host(summary.jobs).get()) < 0 ||
      PyDict_SetItemString(out.get(), "total_median_us", to_host(summary.total_median_us).get()) < 0 ||
      PyDict_SetItemString(out.get(), "stages", stages.get()) < 0) {
    throw_host_error_set();
  }
  return out;
}

constexpr Callable kRunPoints = {.name = "run_points"};

// [(name, monotonic ns), ...]: the run points passed since the trace began
// (scheduler/stage_trace.h), in point order.
Ref run_points(PyObject*) {
  Ref out = Ref::check(PyList_New(0));
  for (const auto& [name, at] : stage_run_points()) {
    Ref row = Ref::check(PyTuple_Pack(2, to_host(name).get(), to_host(at).get()));
    if (PyList_Append(out.get(), row.get()) < 0) throw_host_error_set();
  }
  return out;
}

PyMethodDef g_methods[] = {
    fast_method<kEmitLog, &emit_log>(),
    noargs_method<kFlushLogs, &flush_logs>(),
    fast_method<kHoldBorrow, &hold_borrow>(),
    fast_method<kMakeJob, &make_job>(),
    fast_method<kFail, &fail>(),
    fast_method<kDropOnNativeThread, &drop_on_native_thread>(),
    fast_method<kWorkerSteps, &worker_steps>(),
    fast_method<kResultChannel, &result_channel>(),
    noargs_method<kResultChannelTake, &result_channel_take>(),
    fast_method<kRunTask, &run_task>(),
    noargs_method<kResultChannelClose, &result_channel_close>(),
    noargs_method<kJobPermit, &job_permit>(),
    fast_method<kAddRecordingPool, &add_recording_pool>(),
    fast_method<kRemoveRecordingPool, &remove_recording_pool>(),
    fast_method<kHeardCancels, &heard_cancels>(),
    noargs_method<kPermitsAvailable, &permits_available>(),
    fast_method<kStageTrace, &stage_trace>(),
    noargs_method<kStageSummary, &stage_summary>(),
    noargs_method<kRunPoints, &run_points>(),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_tarvel_testhooks", nullptr, 0, g_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace tarvel::py

PyMODINIT_FUNC PyInit__tarvel_testhooks(void) {
  return PyModuleDef_Init(&tarvel::py::g_module);
}
