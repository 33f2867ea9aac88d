#include "worker_run/native_async_pool.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "common/log.h"
#include "common/semaphore.h"
#include "common/thread_pool.h"
#include "module/classes.h"
#include "scheduler/stage_trace.h"
#include "worker_run/in_process_timeouts.h"
#include "worker_run/task_execution.h"

namespace tarvel::py {

namespace {

constexpr const char* kPoolTarget = "_tarvel::native_async::pool";
// How late a job waiting for a permit sees the queue close.
constexpr std::chrono::milliseconds kPlacePoll{100};

}  // namespace

NativeAsyncPool::NativeAsyncPool(DeferredRef registry, DeferredRef retry_filters, DeferredRef executor,
                                 DeferredRef worker_steps, size_t sync_permits, size_t async_permits)
    : registry_(std::move(registry)),
      retry_filters_(std::move(retry_filters)),
      executor_(std::move(executor)),
      worker_steps_(std::move(worker_steps)),
      sync_permits_(sync_permits == 0 ? 1 : sync_permits),
      async_permits_(async_permits == 0 ? 1 : async_permits) {}

void NativeAsyncPool::attach_lease_table(std::shared_ptr<LeaseTable> table) noexcept {
  std::lock_guard<std::mutex> lock(lease_mutex_);
  lease_table_.swap(table);
}

AttemptTag NativeAsyncPool::attempt_of(const Job& job) const {
  AttemptTag tag{job.retry_count, std::nullopt};
  std::shared_ptr<LeaseTable> table;
  {
    std::lock_guard<std::mutex> lock(lease_mutex_);
    table = lease_table_;
  }
  if (table) {
    if (std::optional<std::string> token = table->get(job.id)) tag.claim_epoch = lease_epoch(*token);
  }
  return tag;
}

std::optional<bool> NativeAsyncPool::is_async_task(const std::string& task_name) const {
  PyObject* registry = registry_.get();
  if (!registry || !PyDict_Check(registry)) return std::nullopt;
  PyObject* name = PyUnicode_FromStringAndSize(task_name.data(), static_cast<Py_ssize_t>(task_name.size()));
  if (!name) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref name_ref = Ref::steal(name);
  PyObject* task = PyDict_GetItemWithError(registry, name);  // borrowed
  if (!task) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref task_ref = Ref::borrow(task);
  PyObject* flag = PyObject_GetAttrString(task, "_tarvel_is_async");
  if (!flag) {
    PyErr_Clear();
    return false;
  }
  Ref flag_ref = Ref::steal(flag);
  bool value = false;
  try {
    from_host(flag, value);
  } catch (...) {
    park_if_ended_by_interpreter();
    PyErr_Clear();
    return false;
  }
  return value;
}

void NativeAsyncPool::submit_async(const Job& job, const AttemptTag& attempt, std::shared_ptr<void> watch,
                                   Permit permit, Sender<JobResult>& results) const {
  std::optional<JobResult> failure;
  {
    GilAcquire gil(ThreadStateUse::KeepThreadState);
    try {
      Ref payload = Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(job.payload.data()),
                                                         static_cast<Py_ssize_t>(job.payload.size())));
      Ref permit_object = new_py_job_permit(std::move(permit), attempt, std::move(watch));
      Ref submitted = Ref::check(PyObject_CallMethod(
          executor_.get(), "submit_job", "OOOOOOO", to_host(job.id).get(), to_host(job.task_name).get(),
          payload.get(), to_host(job.retry_count).get(), to_host(job.max_retries).get(), to_host(job.queue).get(),
          permit_object.get()));
      // The pool's reference to the permit object goes here: the slot comes
      // back once the host holds none either.
    } catch (...) {
      raise_into_host();
      Ref exc = Ref::steal(take_current_exception());
      const std::string summary = exc ? exception_summary(exc.get()) : "unknown error";
      log_error(kPoolTarget, "[tarvel] Failed to submit async task {}[{}]: {}", job.task_name, job.id, summary);
      failure = JobFailed{job.id,
                          job.task_name,
                          fmt::format("async submit error: {}", summary),
                          job.retry_count,
                          job.max_retries,
                          0,
                          true,
                          false,
                          attempt};
    }
  }
  // Sent without the lock: the result loop needs it to drain a full channel.
  if (failure) results.send(std::move(*failure));
}

std::optional<Permit> NativeAsyncPool::place_for(Semaphore& slots, const Receiver<Job>& dispatch) const {
  if (std::optional<Permit> free = slots.try_acquire()) return free;
  for (;;) {
    if (dispatch.closed() || stopping_.load(std::memory_order_seq_cst)) return std::nullopt;
    if (std::optional<Permit> freed = slots.acquire_until(std::chrono::steady_clock::now() + kPlacePoll)) {
      if (dispatch.closed() || stopping_.load(std::memory_order_seq_cst)) return std::nullopt;
      return freed;
    }
  }
}

std::deque<Job> NativeAsyncPool::run(Receiver<Job> dispatch, Sender<JobResult> results) {
  auto async_slots = std::make_shared<Semaphore>(async_permits_);
  InProcessTimeouts timeouts(results);
  Unstarted unstarted;
  {
    // Each thread takes its jobs from the dispatch queue itself: a thread
    // that finishes one takes the next waiting job without a hand-off, and
    // a job stays in the queue until a thread is free for it.
    ThreadPool threads(sync_permits_, "tarvel-task", kPoolTarget);
    for (size_t i = 0; i < sync_permits_; ++i) {
      threads.submit([this, &dispatch, &timeouts, &unstarted, async_slots, sender = results]() mutable {
        serve(dispatch, sender, *async_slots, timeouts, unstarted);
      });
    }
    // The threads finish the jobs they took (each sends its result, or drops
    // it once the run closed the channel) before the pool's run ends.
    threads.shutdown();
  }
  std::lock_guard<std::mutex> lock(unstarted.mutex);
  return std::move(unstarted.jobs);
}

void NativeAsyncPool::serve(Receiver<Job>& dispatch, Sender<JobResult>& results, Semaphore& async_slots,
                            InProcessTimeouts& timeouts, Unstarted& unstarted) {
  // A registered task stays what it is for the run: asked once per task name
  // on each thread. A name not (yet) registered is asked again next time.
  std::unordered_map<std::string, bool> async_by_task;
  // The interpreter lock, kept from one job to the next while the next one
  // is already waiting and no thread of ours but the pool's own asks for the
  // lock: handing it to another pool thread would only have that thread run
  // the same kind of job, at the cost of a wake-up per job.
  count_gil_waits_of_this_thread(false);
  struct CountAgain {
    ~CountAgain() { count_gil_waits_of_this_thread(true); }
  } count_again;
  std::optional<GilAcquire> held;
  const auto leave = [&](Job job) {
    held.reset();
    std::lock_guard<std::mutex> lock(unstarted.mutex);
    unstarted.jobs.push_back(std::move(job));
  };
  for (;;) {
    // One thread receives and hands over at a time, as a single pool task
    // would: a coroutine job waiting for its permit holds up every job
    // behind it. Never waited for with the interpreter lock held: the
    // thread that receives may need it for the kind or the hand-over.
    std::unique_lock<std::mutex> receiving(unstarted.receive_mutex, std::defer_lock);
    RecvResult<Job> got{RecvStatus::Empty, std::nullopt};
    if (held && !gil_wanted() && receiving.try_lock()) got = dispatch.try_recv();
    if (got.status == RecvStatus::Empty) {
      held.reset();
      if (!receiving.owns_lock()) receiving.lock();
      got = dispatch.recv();
    }
    if (got.status != RecvStatus::Received) break;
    Job job = std::move(*got.value);
    stage_mark(job.id, StagePoint::Taken);
    stage_run_mark(RunPoint::FirstTaken);
    if (stopping_.load(std::memory_order_seq_cst)) return leave(std::move(job));
    std::optional<bool> is_async;
    if (auto known = async_by_task.find(job.task_name); known != async_by_task.end()) {
      is_async = known->second;
    } else {
      {
        GilAcquire gil(ThreadStateUse::KeepThreadState);
        is_async = is_async_task(job.task_name);
      }
      if (is_async) async_by_task.emplace(job.task_name, *is_async);
    }
    const AttemptTag attempt = attempt_of(job);
    if (is_async.value_or(false)) {
      held.reset();
      std::optional<Permit> permit = place_for(async_slots, dispatch);
      if (!permit) return leave(std::move(job));
      submit_async(job, attempt, timeouts.watch(job, attempt), std::move(*permit), results);
      continue;
    }
    receiving.unlock();
    std::shared_ptr<void> watch = timeouts.watch(job, attempt);
    if (!held) held.emplace(ThreadStateUse::KeepThreadState);
    JobResult outcome = run_task_attempt(registry_.get(), retry_filters_.get(), worker_steps_.get(), job, attempt);
    watch.reset();
    // Never waits on a full channel with the lock: the result loop may need
    // it to make room.
    if (results.try_send(std::move(outcome)) == TrySendResult::Full) {
      held.reset();
      results.send(std::move(outcome));
    }
    stage_mark(job.id, StagePoint::ResultSent);
    stage_run_mark(RunPoint::LastResultSent);
  }
}

}  // namespace tarvel::py
