// AttachedSteps: the step handle of a process that runs one job for an
// attached executor, with no claim and no database of its own. It is built
// from the job's dispatch-frame header and the step snapshot that rode in
// front of it; its sessions replay from the snapshot and send every commit
// through the host's relay object towards the scheduler holding the claim.
//
// The relay's `commit(job_id, seq, step_key, kind, wake_at, result)` answers
// a step acknowledgement, read by key ("ok", "already", "wake_at", "error",
// "failure"; a missing key or None is absent). A refusal becomes the
// failure its class names: "permanent" a StepError, "superseded" a lost
// claim, anything else a transient StepUnavailableError.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/gil.h"
#include "binding/frame.h"
#include "common/error.h"
#include "common/json.h"
#include "module/classes.h"
#include "step/step_store.h"
#include "steps/step_classes.h"
#include "steps/step_errors.h"
#include "worker/job_from_dispatch.h"
#include "worker/scheduler_message.h"
#include "worker/step_failure_class.h"
#include "worker/step_snapshot.h"

namespace tarvel::py {

namespace {

// What one dispatch hands every session it opens; read-only once built.
struct AttachData {
  Job job;
  Bytes snapshot;
  bool supported = false;
};

struct AttachedStepsState {
  DeferredRef relay;
  std::shared_ptr<const AttachData> data;
};

struct StepAck {
  bool ok = false;
  bool already = false;
  std::optional<int64_t> wake_at;
  std::optional<std::string> error;
  std::optional<StepFailureClass> failure;
};

// Holds the interpreter lock for one relay call, on a thread that released
// it to run the session.
class LockHeld {
 public:
  LockHeld() noexcept : state_(PyGILState_Ensure()) {}
  ~LockHeld() { PyGILState_Release(state_); }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;

 private:
  PyGILState_STATE state_;
};

// The text of the host exception now set, which is cleared.
std::string take_exception_text() {
  Ref exc = Ref::steal(take_current_exception());
  if (!exc) return "";
  Ref text = Ref::steal(PyObject_Str(exc.get()));
  if (!text) {
    PyErr_Clear();
    return "";
  }
  std::string out;
  try {
    from_host(text.get(), out);
  } catch (...) {
    park_if_ended_by_interpreter();
    PyErr_Clear();
  }
  return out;
}

// Reads one acknowledgement member into `out`; a failed lookup or None
// leaves it absent.
template <typename T>
void read_ack_member(PyObject* ack, const char* key, std::optional<T>& out) {
  Ref value = Ref::steal(PyMapping_GetItemString(ack, key));
  if (!value) {
    PyErr_Clear();
    return;
  }
  if (value.get() == Py_None) return;
  T converted{};
  try {
    from_host(value.get(), converted);
  } catch (const HostError& e) {
    throw QueueError::unavailable(
        fmt::format("the executor returned an unreadable step ack: {}", e.message()));
  } catch (const HostErrorSet&) {
    throw QueueError::unavailable(
        fmt::format("the executor returned an unreadable step ack: {}", take_exception_text()));
  }
  out = std::move(converted);
}

StepAck relay_step_commit_to_python(PyObject* relay, const std::string& job_id, int32_t seq,
                                    const std::string& step_key, StepKind kind,
                                    std::optional<int64_t> wake_at, const Bytes& result) {
  LockHeld held;
  Ref ack;
  try {
    Ref args[] = {to_host(job_id),  to_host(seq),   to_host(step_key), to_host(step_kind_variant_name(kind)),
                  to_host(wake_at), to_host(result)};
    Ref method = Ref::check(PyObject_GetAttrString(relay, "commit"));
    ack = Ref::check(PyObject_CallFunctionObjArgs(method.get(), args[0].get(), args[1].get(), args[2].get(),
                                                  args[3].get(), args[4].get(), args[5].get(), nullptr));
  } catch (const HostErrorSet&) {
    throw QueueError::unavailable(
        fmt::format("step '{}' of job {} could not be committed through the executor: {}", step_key, job_id,
                    take_exception_text()));
  }
  StepAck out;
  std::optional<bool> ok, already;
  std::optional<std::string> failure;
  read_ack_member(ack.get(), "ok", ok);
  read_ack_member(ack.get(), "already", already);
  read_ack_member(ack.get(), "wake_at", out.wake_at);
  read_ack_member(ack.get(), "error", out.error);
  read_ack_member(ack.get(), "failure", failure);
  out.ok = ok.value_or(false);
  out.already = already.value_or(false);
  if (failure) {
    for (StepFailureClass c :
         {StepFailureClass::Retryable, StepFailureClass::Permanent, StepFailureClass::Superseded}) {
      if (*failure == step_failure_class_text(c)) out.failure = c;
    }
  }
  return out;
}

QueueError step_commit_refusal_error(const std::string& job_id, const StepAck& ack) {
  std::string message =
      ack.error ? *ack.error : fmt::format("a step commit for job {} was refused without saying why", job_id);
  if (ack.failure == StepFailureClass::Permanent) return QueueError::step_rejected(std::move(message));
  if (ack.failure == StepFailureClass::Superseded) return QueueError::claim_lost(job_id);
  return QueueError::unavailable(std::move(message));
}

// Replays from the snapshot and relays every commit. Called with the
// interpreter lock released (the session's methods), it takes the lock only
// around the relay call. The relay reference is released by its owner, the
// session, on the host's thread.
class RelayStepStore final : public StepStore {
 public:
  RelayStepStore(Ref relay, std::shared_ptr<const AttachData> data)
      : relay_(std::move(relay)), data_(std::move(data)) {}

  bool implements_steps() const override { return true; }

  std::vector<StepRecord> load_steps(std::string_view job_id, const std::optional<std::string>&) override {
    if (data_->snapshot.empty()) return {};
    const std::string_view bytes(reinterpret_cast<const char*>(data_->snapshot.data()),
                                 data_->snapshot.size());
    return parse_step_snapshot(job_id, bytes);
  }

  bool commit_run(const StepCommit& step, const StepLimits&, const std::optional<std::string>&) override {
    const StepAck ack =
        relay_step_commit_to_python(relay_.get(), step.job_id, step.seq, step.step_key, StepKind::Run,
                                    std::nullopt, step.result.value_or(Bytes{}));
    if (!ack.ok) throw step_commit_refusal_error(step.job_id, ack);
    return ack.already;
  }

  SleepCommit commit_sleep(const StepCommit& step, int64_t wake_at, const StepLimits&,
                           const std::optional<std::string>&) override {
    const StepAck ack = relay_step_commit_to_python(relay_.get(), step.job_id, step.seq, step.step_key,
                                                    StepKind::Sleep, wake_at, Bytes{});
    if (!ack.ok) throw step_commit_refusal_error(step.job_id, ack);
    if (!ack.wake_at) {
      throw QueueError::unavailable(
          fmt::format("the sleep of job {} was acknowledged without a deadline", step.job_id));
    }
    return SleepCommit{ack.already, *ack.wake_at};
  }

 private:
  DeferredRef relay_;
  std::shared_ptr<const AttachData> data_;
};

struct NewArgs {
  PyObject* relay = nullptr;
  std::string job_frame;
  Bytes snapshot;
  bool supported = false;
};

constexpr Param kNewParams[] = {
    {.name = "relay", .field = field<&NewArgs::relay>},
    {.name = "job_frame", .field = field<&NewArgs::job_frame>},
    {.name = "snapshot", .field = field<&NewArgs::snapshot>},
    {.name = "supported", .field = field<&NewArgs::supported>},
};

constexpr Callable kNew = {.class_name = "AttachedSteps", .name = "__new__", .params = kNewParams};

Ref construct(PyTypeObject* type, NewArgs&& a) {
  SchedulerMessage message;
  try {
    message = parse_dispatch_frame_json(a.job_frame);
  } catch (const JsonError& e) {
    throw HostError(PyExc_ValueError, fmt::format("the dispatch frame could not be read back: {}", e.text()));
  }
  std::optional<Job> job = job_from_dispatch_message(message, {});
  if (!job) {
    throw HostError(PyExc_ValueError, "durable steps need the job's own dispatch frame, not a control frame");
  }
  auto data =
      std::make_shared<const AttachData>(AttachData{std::move(*job), std::move(a.snapshot), a.supported});
  return new_instance(attached_steps_class(),
                      AttachedStepsState{DeferredRef(Ref::borrow(a.relay)), std::move(data)}, type);
}

constexpr Callable kOpen = {
    .class_name = "AttachedSteps",
    .name = "open_step_session",
    .params = kOpenStepSessionParams,
    .doc =
        "Open the durable-step session of the dispatched attempt.\n\n"
        "Only the job and attempt this handle was built for may open one.",
};

// Holds the interpreter lock throughout: opening reads only the snapshot.
Ref open_step_session(PyObject* self, const OpenStepSessionArgs& a) {
  SharedBorrow borrow(self);
  const AttachedStepsState& s = state_of<AttachedStepsState>(self);
  const Job& job = s.data->job;
  try {
    if (!s.data->supported) {
      throw QueueError::unavailable(fmt::format(
          "job {} uses durable steps, but the scheduler this executor is attached to offers no step store",
          a.job_id));
    }
    if (a.job_id != job.id || a.attempt != job.retry_count) {
      throw QueueError::claim_lost(
          fmt::format("job {} attempt {} is not the dispatch this executor is running (job {} attempt {})",
                      a.job_id, a.attempt, job.id, job.retry_count));
    }
    auto store = std::make_unique<RelayStepStore>(Ref::borrow(s.relay.get()), s.data);
    return new_step_session(step_session_open(std::move(store), job, kDefaultStepLimits));
  } catch (const QueueError& e) {
    raise_step_error(e);
  }
}

PyMethodDef g_methods[] = {
    fast_method<kOpen, &open_step_session>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "AttachedSteps",
    .doc =
        "The channel one attached job opens its durable steps over.\n\n"
        "Built from the job's dispatch-frame header and the step snapshot sent\n"
        "ahead of it; `relay.commit` carries each commit to the scheduler.",
    .basicsize = basicsize_of<AttachedStepsState>(),
    .dealloc = &dealloc_instance<AttachedStepsState>,
    .constructor = constructor_of<kNew, &construct>(),
    .methods = g_methods,
};

}  // namespace

ClassSlot& attached_steps_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
