// _tarvel._serve_prefork_child: the frame loop of a prefork child process
// (python -m tarvel.prefork), run on the child's main thread.
//
// The child greets its pool (hello out on the frames descriptor, hello_ack in
// on standard input), then reads the pool's frames until a `shutdown` frame
// or the end of its input. A `job` runs on a thread of its own, one at a time,
// under the in-process execution rules (task_execution.h); its outcome goes
// back as exactly one terminal frame (success, failure, cancelled or slept)
// carrying the lease of the job frame. A `cancel` naming the running job
// raises TaskCancelledError in the job's thread and sets the flag that
// tarvel.context.is_cancel_requested() reads. Before the loop returns, the
// running job is finished and its frame written.
//
// Besides its terminal frame a job may send progress and task_log frames
// (_prefork_progress, _prefork_task_log, reached through tarvel.context) and
// step_commit frames (_prefork_step_commit, the relay of the job's
// AttachedSteps), all under the job's lease. A step commit waits for the
// step_ack the frame loop hands it; the end of the child's input, or a
// shutdown frame, ends that wait as a retryable refusal. The job_steps
// payload that precedes a job frame is kept for that job. A child spawned
// with a claim owner opens its steps over the inherited WorkerSteps instead.
//
// Locks: frames are written whole under the writer mutex; the running job's
// mutex is always taken before the interpreter lock, never while holding it.
// The channel's mutex is never held while a frame is written or a step waits.
// The job thread keeps one thread state for its whole attempt, so a cancel
// can reach it from the moment the thread is known; a job cancelled before
// then is reported cancelled without running.
#include <Python.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/channel.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "module/classes.h"
#include "worker/executor_message.h"
#include "worker/fd_stream.h"
#include "worker/frame_codec.h"
#include "worker/job_from_dispatch.h"
#include "worker/protocol.h"
#include "worker/scheduler_message.h"
#include "worker/step_failure_class.h"
#include "worker_run/task_execution.h"

namespace tarvel::py {

namespace {

constexpr const char* kTarget = "_tarvel::prefork_child";
constexpr const char* kSdk = "python";
constexpr const char* kSdkVersion = "2.0.0";

// The descriptor the pool reads frames from; whole frames under one lock.
class FrameOut {
 public:
  explicit FrameOut(int fd) : writer_(fd) {}

  WriteResult write(const ExecutorMessage& message, std::span<const uint8_t> payload = {}) {
    std::lock_guard lock(mu_);
    return write_executor_frame(writer_, message, payload);
  }

 private:
  std::mutex mu_;
  FdByteWriter writer_;
};

// What the task-facing functions reach while the frame loop serves: the
// frame writer, the running job's lease and the step commits waiting for
// their acknowledgement. `mu` guards every field but `out`.
struct ChildChannel {
  explicit ChildChannel(FrameOut& o) : out(o) {}

  FrameOut& out;
  std::mutex mu;
  std::string job_id;  // the job last started
  std::optional<std::string> lease;
  uint64_t next_waiter = 0;
  // (job id, seq) -> the waiter's serial and the sending end of its answer.
  std::map<std::pair<std::string, int32_t>, std::pair<uint64_t, Sender<SchedulerMessage::StepAck>>> waiters;
  bool closed = false;  // input ended: no answer comes any more

  // Whether `job_id` is the job last started, and its lease.
  std::optional<std::optional<std::string>> lease_of(const std::string& id) {
    std::lock_guard lock(mu);
    if (id != job_id || job_id.empty()) return std::nullopt;
    return lease;
  }

  // Hands an acknowledgement to the commit that waits for it.
  void answer(SchedulerMessage::StepAck&& ack) {
    std::optional<Sender<SchedulerMessage::StepAck>> to;
    {
      std::lock_guard lock(mu);
      auto it = waiters.find({ack.job_id, ack.seq});
      if (it == waiters.end()) return;
      to = std::move(it->second.second);
      waiters.erase(it);
    }
    to->try_send(std::move(ack));
  }

  // Every waiting commit sees its answer channel closed.
  void close() {
    std::map<std::pair<std::string, int32_t>, std::pair<uint64_t, Sender<SchedulerMessage::StepAck>>> gone;
    {
      std::lock_guard lock(mu);
      closed = true;
      gone.swap(waiters);
    }
    for (auto& [key, waiter] : gone) waiter.second.close();
  }
};

std::mutex g_channel_mu;
std::shared_ptr<ChildChannel> g_channel;  // guarded by g_channel_mu; set while the loop serves

std::shared_ptr<ChildChannel> current_channel() {
  std::lock_guard lock(g_channel_mu);
  return g_channel;
}

// Publishes `channel` for the task-facing functions until destroyed.
class ChannelScope {
 public:
  explicit ChannelScope(std::shared_ptr<ChildChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(g_channel_mu);
    g_channel = channel_;
  }
  ~ChannelScope() {
    channel_->close();
    std::lock_guard lock(g_channel_mu);
    if (g_channel == channel_) g_channel.reset();
  }
  ChannelScope(const ChannelScope&) = delete;
  ChannelScope& operator=(const ChannelScope&) = delete;

 private:
  std::shared_ptr<ChildChannel> channel_;
};

// The job on the job thread. `mu` guards the other fields.
struct RunningJob {
  explicit RunningJob(std::string id) : job_id(std::move(id)) {}

  const std::string job_id;
  std::mutex mu;
  bool cancel_requested = false;
  std::optional<unsigned long> thread_id;  // set once the job thread holds its thread state
  bool finished = false;                   // the attempt returned; a cancel no longer reaches it
};

// Sets the job's cooperative flag and raises TaskCancelledError in the job's
// thread `thread_id`. Call from another thread, with the job's mutex held and
// the interpreter lock not held; errors are logged, never raised.
void interrupt(const RunningJob& job, unsigned long thread_id) {
  GilAcquire gil;
  try {
    Ref context = Ref::check(PyImport_ImportModule("tarvel.context"));
    Ref flagged =
        Ref::check(PyObject_CallMethod(context.get(), "_request_cancel", "O", to_host(job.job_id).get()));
    Ref exceptions = Ref::check(PyImport_ImportModule("tarvel.exceptions"));
    Ref cls = Ref::check(PyObject_GetAttrString(exceptions.get(), "TaskCancelledError"));
    PyThreadState_SetAsyncExc(thread_id, cls.get());
  } catch (...) {
    raise_into_host();
    Ref exc = Ref::steal(take_current_exception());
    log_warn(kTarget, "[tarvel] could not cancel job {}: {}", job.job_id,
             exc ? exception_summary(exc.get()) : std::string("unknown error"));
  }
}

// The terminal frame of an outcome, and the payload it declares.
ExecutorMessage terminal_frame(JobResult&& outcome, const std::optional<std::string>& lease, Bytes& payload) {
  using M = ExecutorMessage;
  auto text = [](const std::string& s) { return utf8_replacing_invalid(s); };
  std::optional<std::string> lease_text;
  if (lease) lease_text = text(*lease);
  if (auto* ok = std::get_if<JobSucceeded>(&outcome)) {
    std::optional<uint64_t> len;
    if (ok->result) {
      len = ok->result->size();
      payload = std::move(*ok->result);
    }
    return M{M::Success{text(ok->job_id), len, text(ok->task_name), ok->wall_time_ns, lease_text}};
  }
  if (auto* failed = std::get_if<JobFailed>(&outcome)) {
    M message{M::Failure{text(failed->job_id), text(failed->error), failed->retry_count, failed->max_retries,
                         text(failed->task_name), failed->wall_time_ns, failed->should_retry,
                         failed->timed_out, lease_text}};
    fit_header_budget(message, std::get<M::Failure>(message.value).error);
    return message;
  }
  if (auto* cancelled = std::get_if<JobCancelled>(&outcome)) {
    return M{M::Cancelled{text(cancelled->job_id), text(cancelled->task_name), cancelled->wall_time_ns,
                          lease_text}};
  }
  const auto& slept = std::get<JobSlept>(outcome);
  return M{
      M::Slept{text(slept.job_id), text(slept.task_name), slept.wake_at, slept.wall_time_ns, lease_text}};
}

// Sends the outcome; when its frame cannot be encoded, a retryable failure
// naming why takes its place, so the pool always hears of the job.
void send_outcome(FrameOut& out, const Job& job, const std::optional<std::string>& lease,
                  JobResult&& outcome) {
  const int64_t wall = std::visit([](const auto& r) { return r.wall_time_ns; }, outcome);
  if (const auto* ok = std::get_if<JobSucceeded>(&outcome); ok && ok->result && ok->result->size() > kMaxPayloadBytes) {
    // No frame can carry it, and no later attempt would make it smaller.
    outcome = JobFailed{job.id,
                        job.task_name,
                        fmt::format("result of {} bytes exceeds the {}-byte frame limit", ok->result->size(),
                                    kMaxPayloadBytes),
                        job.retry_count,
                        job.max_retries,
                        wall,
                        false,
                        false,
                        std::nullopt};
  }
  Bytes payload;
  const ExecutorMessage message = terminal_frame(std::move(outcome), lease, payload);
  WriteResult failed = out.write(message, payload);
  if (failed && failed->kind != ProtocolError::Kind::Io) {
    JobFailed fallback{
        job.id,
        job.task_name,
        fmt::format("the outcome of job {} could not be framed: {}", job.id, fmt_protocol_error(*failed)),
        job.retry_count,
        job.max_retries,
        wall,
        true,
        false,
        std::nullopt};
    Bytes none;
    failed = out.write(terminal_frame(std::move(fallback), lease, none), none);
  }
  if (failed) {
    log_warn(kTarget, "[tarvel] could not send the outcome of job {}: {}", job.id,
             fmt_protocol_error(*failed));
  }
}

struct HostObjects {
  PyObject* registry;
  PyObject* filters;
  PyObject* worker_steps;  // null for none: steps go through `step_relay`
  PyObject* step_relay;    // null for none: steps are refused
  bool steps_offered = false;
};

// One job as its frames brought it.
struct Dispatch {
  Job job;
  std::optional<std::string> lease;
  std::string header;  // the job frame's header, as AttachedSteps reads it back
  Bytes snapshot;      // the job_steps payload sent ahead of it; empty for none
};

// The step handle of one job without an inherited claim: AttachedSteps over
// the relay. Interpreter lock held; null (logged) when it cannot be built.
Ref attached_steps_for(const HostObjects& host, const Dispatch& d) {
  try {
    PyTypeObject* type = attached_steps_class().type();
    Ref header = to_host(d.header);
    Ref snapshot = to_host(d.snapshot);
    Ref supported = to_host(host.steps_offered);
    return Ref::check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(type), host.step_relay,
                                                   header.get(), snapshot.get(), supported.get(), nullptr));
  } catch (...) {
    raise_into_host();
    Ref exc = Ref::steal(take_current_exception());
    log_warn(kTarget, "[tarvel] job {} gets no step handle: {}", d.job.id,
             exc ? exception_summary(exc.get()) : std::string("unknown error"));
    return Ref();
  }
}

// The job thread's body: one attempt, then its terminal frame.
void run_job(const HostObjects& host, Dispatch dispatch, std::shared_ptr<RunningJob> running,
             FrameOut& out) noexcept {
  const Job& job = dispatch.job;
  const std::optional<std::string>& lease = dispatch.lease;
  try {
    // One thread state for the whole attempt: a cancel may aim at it at once.
    const PyGILState_STATE outer = PyGILState_Ensure();
    const unsigned long thread_id = PyThread_get_thread_ident();
    Ref steps;
    if (host.worker_steps) {
      steps = Ref::borrow(host.worker_steps);
    } else if (host.step_relay) {
      steps = attached_steps_for(host, dispatch);
    }
    PyThreadState* saved = PyEval_SaveThread();
    bool cancelled_before_start = false;
    {
      std::lock_guard lock(running->mu);
      running->thread_id = thread_id;
      cancelled_before_start = running->cancel_requested;
    }
    auto [tx, rx] = make_channel<JobResult>(1);
    if (cancelled_before_start) {
      tx.try_send(JobCancelled{job.id, job.task_name, 0, std::nullopt});
    } else {
      run_task_in_process(host.registry, host.filters, steps.get(), job, tx);
    }
    {
      std::lock_guard lock(running->mu);
      running->finished = true;
    }
    PyEval_RestoreThread(saved);
    PyThreadState_SetAsyncExc(thread_id, nullptr);  // a cancel that came after the attempt ended
    steps = Ref();
    PyGILState_Release(outer);

    RecvResult<JobResult> got = rx.try_recv();
    if (got.status != RecvStatus::Received) {
      got.value = JobFailed{job.id,
                            job.task_name,
                            "the attempt ended without an outcome",
                            job.retry_count,
                            job.max_retries,
                            0,
                            true,
                            false,
                            std::nullopt};
    }
    send_outcome(out, job, lease, std::move(*got.value));
  } catch (const std::exception& e) {
    log_error(kTarget, "[tarvel] job {} thread failed: {}", job.id, e.what());
  } catch (...) {
    log_error(kTarget, "[tarvel] job {} thread failed", job.id);
  }
}

struct ServeArgs {
  PyObject* task_registry = nullptr;
  PyObject* retry_filters = nullptr;
  PyObject* worker_steps = nullptr;
  int32_t frames_fd = 1;
  PyObject* step_relay = nullptr;
};

constexpr Param kServeParams[] = {
    {.name = "task_registry", .field = field<&ServeArgs::task_registry>},
    {.name = "retry_filters", .field = field<&ServeArgs::retry_filters>},
    {.name = "worker_steps", .field = field<&ServeArgs::worker_steps>},
    {.name = "frames_fd", .field = field<&ServeArgs::frames_fd>},
    {.name = "step_relay", .default_text = "None", .field = field<&ServeArgs::step_relay>},
};

constexpr Callable kServe = {
    .name = "_serve_prefork_child",
    .params = kServeParams,
    .doc =
        "Serve the prefork pool that started this process: hello on `frames_fd`,\n"
        "then the pool's frames from standard input until shutdown or end of input.\n\n"
        "Without `worker_steps`, a job's durable steps open over AttachedSteps\n"
        "with `step_relay` (whose `commit` is _prefork_step_commit).",
};

std::vector<std::string> task_names(PyObject* registry) {
  std::vector<std::string> names;
  for_each_text_key(registry, [&](std::string_view name, PyObject*) {
    names.emplace_back(utf8_replacing_invalid(name));
    return false;
  });
  return names;
}

// Starts, runs and joins the one job thread.
class JobRunner {
 public:
  JobRunner(HostObjects host, FrameOut& out, ChildChannel& channel)
      : host_(host), out_(out), channel_(channel) {}
  // Runs on the serving thread with the interpreter lock held (an error left
  // the loop early): the job needs the lock to finish.
  ~JobRunner() {
    if (thread_.joinable()) without_gil([&] { thread_.join(); });
  }

  // Waits for the job before (its frame is written by then), then starts this one.
  void start(Dispatch dispatch) {
    join();
    running_ = std::make_shared<RunningJob>(dispatch.job.id);
    {
      std::lock_guard lock(channel_.mu);
      channel_.job_id = dispatch.job.id;
      channel_.lease = dispatch.lease;
    }
    thread_ = std::thread(&run_job, host_, std::move(dispatch), running_, std::ref(out_));
  }

  // One interrupt per attempt: the pool may forward the same request more
  // than once (the asking process's notice and the worker's cancel watch),
  // and a second TaskCancelledError would cut short a task's own clean-up.
  void cancel(const std::string& job_id) {
    if (!running_ || running_->job_id != job_id) return;
    std::lock_guard lock(running_->mu);
    if (running_->cancel_requested) return;
    running_->cancel_requested = true;
    if (running_->thread_id && !running_->finished) interrupt(*running_, *running_->thread_id);
  }

  // Call without the interpreter lock.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  const HostObjects host_;
  FrameOut& out_;
  ChildChannel& channel_;
  std::shared_ptr<RunningJob> running_;
  std::thread thread_;
};

Ref serve_prefork_child(PyObject* /*module*/, const ServeArgs& a) {
  if (!PyDict_Check(a.task_registry)) throw type_mismatch(a.task_registry, "PyDict");
  HostObjects host{a.task_registry, a.retry_filters, a.worker_steps == Py_None ? nullptr : a.worker_steps,
                   (a.step_relay == nullptr || a.step_relay == Py_None) ? nullptr : a.step_relay};
  FrameOut out(a.frames_fd);
  FdByteReader in(0);

  const ExecutorMessage hello{ExecutorMessage::Hello{new_uuid_v7(),
                                                     kSdk,
                                                     kSdkVersion,
                                                     task_names(a.task_registry),
                                                     1,
                                                     kWorkerProtocolVersion,
                                                     {std::string(kCapLease), std::string(kCapSteps)},
                                                     std::nullopt}};
  std::optional<ProtocolError> failure = without_gil([&] {
    if (WriteResult failed = out.write(hello)) return failed;
    ProtocolResult<SchedulerFrame> ack = read_scheduler_frame(in);
    if (!ack) return std::optional<ProtocolError>(ack.error());
    const auto* hello_ack = std::get_if<SchedulerMessage::HelloAck>(&ack.value().message.value);
    if (!hello_ack) return std::optional<ProtocolError>(ProtocolError::unexpected_frame("hello_ack"));
    if (hello_ack->protocol_version != kWorkerProtocolVersion) {
      return std::optional<ProtocolError>(
          ProtocolError::version_mismatch(kWorkerProtocolVersion, hello_ack->protocol_version));
    }
    for (const std::string& cap : hello_ack->capabilities) {
      if (cap == kCapSteps) host.steps_offered = true;
    }
    return std::optional<ProtocolError>();
  });
  if (failure) {
    throw HostError(PyExc_RuntimeError,
                    fmt::format("prefork handshake failed: {}", fmt_protocol_error(*failure)));
  }

  auto channel = std::make_shared<ChildChannel>(out);
  JobRunner runner(host, out, *channel);
  // Declared after the runner, so ended before it joins on every path: a job
  // still waiting for a step acknowledgement is answered first.
  std::optional<ChannelScope> scope(std::in_place, channel);
  std::optional<std::pair<std::string, Bytes>> snapshot;  // the last job_steps payload
  for (;;) {
    ProtocolResult<FrameOrSkipped> got = without_gil([&] { return read_scheduler_frame_or_skip(in); });
    if (!got) {
      if (got.error().kind != ProtocolError::Kind::Closed) failure = got.error();
      break;
    }
    if (got.value().skipped()) continue;
    SchedulerFrame& frame = *got.value().frame;
    if (auto* job = std::get_if<SchedulerMessage::Job>(&frame.message.value)) {
      Dispatch d;
      d.lease = job->lease;
      d.header = encode_scheduler_header(frame.message);
      if (snapshot && snapshot->first == job->id) d.snapshot = std::move(snapshot->second);
      snapshot.reset();
      d.job = std::move(*job_from_dispatch_message(frame.message, std::move(frame.payload)));
      without_gil([&] { runner.start(std::move(d)); });
    } else if (auto* steps = std::get_if<SchedulerMessage::JobSteps>(&frame.message.value)) {
      snapshot.emplace(steps->job_id, std::move(frame.payload));
    } else if (auto* ack = std::get_if<SchedulerMessage::StepAck>(&frame.message.value)) {
      channel->answer(std::move(*ack));
    } else if (auto* cancel = std::get_if<SchedulerMessage::Cancel>(&frame.message.value)) {
      without_gil([&] { runner.cancel(cancel->job_id); });
    } else if (std::holds_alternative<SchedulerMessage::Shutdown>(frame.message.value)) {
      break;
    }
    // hello_ack: nothing to do.
  }
  scope.reset();  // no acknowledgement comes any more
  without_gil([&] { runner.join(); });
  if (failure) {
    throw HostError(PyExc_RuntimeError,
                    fmt::format("prefork child input failed: {}", fmt_protocol_error(*failure)));
  }
  return none();
}

// ---- what the running job sends besides its outcome ----------------------------------

std::shared_ptr<ChildChannel> serving_channel() {
  std::shared_ptr<ChildChannel> channel = current_channel();
  if (!channel) throw HostError(PyExc_RuntimeError, "no prefork child frame loop is serving in this process");
  return channel;
}

void warn_unsent(const char* what, const std::string& job_id, const ProtocolError& error) {
  log_warn(kTarget, "[tarvel] could not send the {} of job {}: {}", what, job_id, fmt_protocol_error(error));
}

struct ProgressArgs {
  std::string job_id;
  int32_t progress = 0;
};

constexpr Param kProgressParams[] = {
    {.name = "job_id", .field = field<&ProgressArgs::job_id>},
    {.name = "progress", .field = field<&ProgressArgs::progress>},
};

constexpr Callable kProgress = {
    .name = "_prefork_progress",
    .params = kProgressParams,
    .doc =
        "Send a progress frame for the running job `job_id` under its lease.\n\n"
        "Returns whether it was sent: False when `job_id` is not the job this child runs.",
};

Ref prefork_progress(PyObject*, const ProgressArgs& a) {
  std::shared_ptr<ChildChannel> channel = serving_channel();
  std::optional<std::optional<std::string>> lease = channel->lease_of(a.job_id);
  if (!lease) return to_host(false);
  const ExecutorMessage message{ExecutorMessage::Progress{a.job_id, a.progress, *lease}};
  WriteResult failed = without_gil([&] { return channel->out.write(message); });
  if (failed) warn_unsent("progress", a.job_id, *failed);
  return to_host(!failed);
}

struct TaskLogArgs {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
};

constexpr Param kTaskLogParams[] = {
    {.name = "job_id", .field = field<&TaskLogArgs::job_id>},
    {.name = "task_name", .field = field<&TaskLogArgs::task_name>},
    {.name = "level", .field = field<&TaskLogArgs::level>},
    {.name = "message", .field = field<&TaskLogArgs::message>},
    {.name = "extra", .default_text = "None", .none_ok = true, .field = field<&TaskLogArgs::extra>},
};

constexpr Callable kTaskLog = {
    .name = "_prefork_task_log",
    .params = kTaskLogParams,
    .doc =
        "Send a task_log frame for the running job `job_id` under its lease; the\n"
        "extra text rides as the payload. A message too long for a header is cut.\n\n"
        "Returns whether it was sent: False when `job_id` is not the job this child\n"
        "runs, or the line could not be framed (it is dropped).",
};

Ref prefork_task_log(PyObject*, const TaskLogArgs& a) {
  std::shared_ptr<ChildChannel> channel = serving_channel();
  std::optional<std::optional<std::string>> lease = channel->lease_of(a.job_id);
  if (!lease) return to_host(false);
  std::optional<uint64_t> extra_len;
  if (a.extra) extra_len = a.extra->size();
  ExecutorMessage message{ExecutorMessage::TaskLog{a.job_id, a.task_name, a.level, a.message, extra_len, *lease}};
  fit_header_budget(message, std::get<ExecutorMessage::TaskLog>(message.value).message);
  const std::span<const uint8_t> payload =
      a.extra ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.extra->data()), a.extra->size())
              : std::span<const uint8_t>();
  WriteResult failed = without_gil([&] { return channel->out.write(message, payload); });
  if (failed) warn_unsent("task log line", a.job_id, *failed);
  return to_host(!failed);
}

struct StepCommitArgs {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  std::string kind;
  std::optional<int64_t> wake_at;
  Bytes result;
};

constexpr Param kStepCommitParams[] = {
    {.name = "job_id", .field = field<&StepCommitArgs::job_id>},
    {.name = "seq", .field = field<&StepCommitArgs::seq>},
    {.name = "step_key", .field = field<&StepCommitArgs::step_key>},
    {.name = "kind", .field = field<&StepCommitArgs::kind>},
    {.name = "wake_at", .none_ok = true, .field = field<&StepCommitArgs::wake_at>},
    {.name = "result", .field = field<&StepCommitArgs::result>},
};

constexpr Callable kStepCommit = {
    .name = "_prefork_step_commit",
    .params = kStepCommitParams,
    .doc =
        "Send a step_commit frame for the running job under its lease and wait for\n"
        "the pool's step_ack; returns it as a dict (ok, already, wake_at, error,\n"
        "failure). The end of the child's input answers a retryable refusal.",
};

Ref step_ack_dict(const SchedulerMessage::StepAck& ack) {
  Ref dict = Ref::check(PyDict_New());
  auto put = [&](const char* key, Ref value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw_host_error_set();
  };
  put("ok", to_host(ack.ok));
  put("already", to_host(ack.already));
  put("wake_at", to_host(ack.wake_at));
  put("error", to_host(ack.error));
  put("failure", ack.failure ? to_host(step_failure_class_text(*ack.failure)) : none());
  return dict;
}

SchedulerMessage::StepAck refusal(const StepCommitArgs& a, StepFailureClass failure, std::string error) {
  SchedulerMessage::StepAck ack;
  ack.job_id = a.job_id;
  ack.seq = a.seq;
  ack.error = std::move(error);
  ack.failure = failure;
  return ack;
}

Ref prefork_step_commit(PyObject*, const StepCommitArgs& a) {
  std::shared_ptr<ChildChannel> channel = serving_channel();
  const std::optional<StepKind> kind = parse_step_kind_variant(a.kind);
  if (!kind) throw HostError(PyExc_ValueError, fmt::format("unknown step kind '{}'", a.kind));
  std::optional<std::optional<std::string>> lease = channel->lease_of(a.job_id);
  if (!lease) {
    return step_ack_dict(refusal(a, StepFailureClass::Superseded,
                                 fmt::format("job {} is not the job this process runs", a.job_id)));
  }
  auto [tx, rx] = make_channel<SchedulerMessage::StepAck>(1);
  const std::pair<std::string, int32_t> key{a.job_id, a.seq};
  uint64_t serial = 0;
  {
    std::lock_guard lock(channel->mu);
    if (channel->closed) {
      return step_ack_dict(refusal(
          a, StepFailureClass::Retryable,
          fmt::format("the prefork pool stopped before step '{}' of job {} was acknowledged", a.step_key,
                      a.job_id)));
    }
    serial = ++channel->next_waiter;
    channel->waiters.insert_or_assign(key, std::make_pair(serial, std::move(tx)));
  }
  const ExecutorMessage message{
      ExecutorMessage::StepCommit{a.job_id, a.seq, a.step_key, *kind, a.wake_at, a.result.size(), *lease}};
  SchedulerMessage::StepAck answer = without_gil([&] {
    WriteResult failed = channel->out.write(message, a.result);
    if (failed) {
      warn_unsent("step commit", a.job_id, *failed);
      // A frame that cannot be encoded is refused the same way on every try.
      const StepFailureClass c =
          failed->kind == ProtocolError::Kind::Io ? StepFailureClass::Retryable : StepFailureClass::Permanent;
      return refusal(a, c,
                     fmt::format("step '{}' of job {} could not be sent to the prefork pool: {}", a.step_key,
                                 a.job_id, fmt_protocol_error(*failed)));
    }
    RecvResult<SchedulerMessage::StepAck> got = rx.recv(std::nullopt);
    if (got.status == RecvStatus::Received) return std::move(*got.value);
    return refusal(a, StepFailureClass::Retryable,
                   fmt::format("the prefork pool stopped before step '{}' of job {} was acknowledged",
                               a.step_key, a.job_id));
  });
  {
    std::lock_guard lock(channel->mu);
    auto it = channel->waiters.find(key);
    if (it != channel->waiters.end() && it->second.first == serial) channel->waiters.erase(it);
  }
  answer.job_id = a.job_id;
  answer.seq = a.seq;
  return step_ack_dict(answer);
}

}  // namespace

std::span<PyMethodDef> prefork_child_functions() {
  static PyMethodDef defs[] = {
      fast_method<kServe, &serve_prefork_child>(),
      fast_method<kProgress, &prefork_progress>(),
      fast_method<kTaskLog, &prefork_task_log>(),
      fast_method<kStepCommit, &prefork_step_commit>(),
  };
  return defs;
}

}  // namespace tarvel::py
