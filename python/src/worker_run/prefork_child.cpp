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
// Locks: frames are written whole under the writer mutex; the running job's
// mutex is always taken before the interpreter lock, never while holding it.
// The job thread keeps one thread state for its whole attempt, so a cancel
// can reach it from the moment the thread is known; a job cancelled before
// then is reported cancelled without running.
#include <Python.h>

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
  PyObject* worker_steps;  // null for none
};

// The job thread's body: one attempt, then its terminal frame.
void run_job(const HostObjects& host, Job job, std::optional<std::string> lease,
             std::shared_ptr<RunningJob> running, FrameOut& out) noexcept {
  try {
    // One thread state for the whole attempt: a cancel may aim at it at once.
    const PyGILState_STATE outer = PyGILState_Ensure();
    const unsigned long thread_id = PyThread_get_thread_ident();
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
      run_task_in_process(host.registry, host.filters, host.worker_steps, job, tx);
    }
    {
      std::lock_guard lock(running->mu);
      running->finished = true;
    }
    PyEval_RestoreThread(saved);
    PyThreadState_SetAsyncExc(thread_id, nullptr);  // a cancel that came after the attempt ended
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
};

constexpr Param kServeParams[] = {
    {.name = "task_registry", .field = field<&ServeArgs::task_registry>},
    {.name = "retry_filters", .field = field<&ServeArgs::retry_filters>},
    {.name = "worker_steps", .field = field<&ServeArgs::worker_steps>},
    {.name = "frames_fd", .field = field<&ServeArgs::frames_fd>},
};

constexpr Callable kServe = {
    .name = "_serve_prefork_child",
    .params = kServeParams,
    .doc =
        "Serve the prefork pool that started this process: hello on `frames_fd`,\n"
        "then the pool's frames from standard input until shutdown or end of input.",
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
  JobRunner(HostObjects host, FrameOut& out) : host_(host), out_(out) {}
  // Runs on the serving thread with the interpreter lock held (an error left
  // the loop early): the job needs the lock to finish.
  ~JobRunner() {
    if (thread_.joinable()) without_gil([&] { thread_.join(); });
  }

  // Waits for the job before (its frame is written by then), then starts this one.
  void start(Job job, std::optional<std::string> lease) {
    join();
    running_ = std::make_shared<RunningJob>(job.id);
    thread_ = std::thread(&run_job, host_, std::move(job), std::move(lease), running_, std::ref(out_));
  }

  void cancel(const std::string& job_id) {
    if (!running_ || running_->job_id != job_id) return;
    std::lock_guard lock(running_->mu);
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
  std::shared_ptr<RunningJob> running_;
  std::thread thread_;
};

Ref serve_prefork_child(PyObject* /*module*/, const ServeArgs& a) {
  if (!PyDict_Check(a.task_registry)) throw type_mismatch(a.task_registry, "PyDict");
  const HostObjects host{a.task_registry, a.retry_filters,
                         a.worker_steps == Py_None ? nullptr : a.worker_steps};
  FrameOut out(a.frames_fd);
  FdByteReader in(0);

  const ExecutorMessage hello{ExecutorMessage::Hello{new_uuid_v7(),
                                                     kSdk,
                                                     kSdkVersion,
                                                     task_names(a.task_registry),
                                                     1,
                                                     kWorkerProtocolVersion,
                                                     {std::string(kCapLease)},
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
    return std::optional<ProtocolError>();
  });
  if (failure) {
    throw HostError(PyExc_RuntimeError,
                    fmt::format("prefork handshake failed: {}", fmt_protocol_error(*failure)));
  }

  JobRunner runner(host, out);
  for (;;) {
    ProtocolResult<FrameOrSkipped> got = without_gil([&] { return read_scheduler_frame_or_skip(in); });
    if (!got) {
      if (got.error().kind != ProtocolError::Kind::Closed) failure = got.error();
      break;
    }
    if (got.value().skipped()) continue;
    SchedulerFrame& frame = *got.value().frame;
    if (auto* job = std::get_if<SchedulerMessage::Job>(&frame.message.value)) {
      std::optional<std::string> lease = job->lease;
      std::optional<Job> dispatched = job_from_dispatch_message(frame.message, std::move(frame.payload));
      without_gil([&] { runner.start(std::move(*dispatched), std::move(lease)); });
    } else if (auto* cancel = std::get_if<SchedulerMessage::Cancel>(&frame.message.value)) {
      without_gil([&] { runner.cancel(cancel->job_id); });
    } else if (std::holds_alternative<SchedulerMessage::Shutdown>(frame.message.value)) {
      break;
    }
    // job_steps: this child's steps come from the store through its own step
    // handle, so a snapshot is not needed. hello_ack and step_ack: nothing to do.
  }
  without_gil([&] { runner.join(); });
  if (failure) {
    throw HostError(PyExc_RuntimeError,
                    fmt::format("prefork child input failed: {}", fmt_protocol_error(*failure)));
  }
  return none();
}

}  // namespace

PyMethodDef prefork_child_function() {
  return fast_method<kServe, &serve_prefork_child>();
}

}  // namespace tarvel::py
