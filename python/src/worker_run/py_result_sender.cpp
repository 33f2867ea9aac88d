// PyResultSender: the host's face of a worker's result channel. The host's
// async executor reports each coroutine task's outcome through it, never
// waiting for room: a full channel answers False and the host retries.
#include <optional>
#include <string>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "common/channel.h"
#include "model/bytes.h"
#include "module/classes.h"
#include "scheduler/job_result.h"

namespace tarvel::py {

namespace {

// Per-instance state, sized by basicsize_of and destroyed by dealloc_instance;
// new_py_result_sender moves the worker's sender into it.
struct PyResultSenderState {
  // Every try_report_* method sends through this one sender via report.
  Sender<JobResult> sender;
};

// Queued or closed: True (nobody reads a closed channel, so retrying would
// never end); full: False.
Ref report(PyObject* self, JobResult&& result) {
  // The state is read only while this shared borrow is held; the borrow ends when report returns.
  SharedBorrow borrow(self);
  // try_send does not wait; on Full the host repeats the whole call, which converts the arguments
  // and builds the result again.
  const TrySendResult sent = state_of<PyResultSenderState>(self).sender.try_send(std::move(result));
  // Only Full gives False; every other TrySendResult value becomes True.
  return to_host(sent != TrySendResult::Full);
}

// A task's encoded result: None (absent), bytes, bytearray, or another
// sequence of integers 0 to 255; a str is refused. Converted in its place
// among the arguments, so the first bad argument is the one reported.
struct ResultArg {
  // Empty when the host passed None; b"" gives an engaged but empty Bytes, which is a different
  // value.
  std::optional<Bytes> value;
};

}  // namespace

// The synchronous path (encoded_from_host in task_execution.cpp) uses the same conversion, so both
// paths agree on what an encoded result is. bytes and bytearray are copied directly. Any other
// object is walked item by item, so [1, 2, 255] gives three bytes and [1, 256] raises
// OverflowError at the second item.
std::optional<Bytes> result_bytes_from_host(PyObject* obj) {
  if (obj == Py_None) return std::nullopt;
  if (PyBytes_Check(obj)) {
    // The data is copied, so the returned Bytes does not depend on the host object staying alive.
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
    return Bytes(data, data + PyBytes_GET_SIZE(obj));
  }
  // A bytearray is mutable; its contents are taken as they are at this call.
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
    return Bytes(data, data + PyByteArray_GET_SIZE(obj));
  }
  Bytes out;
  for_each_sequence_item(obj, [&](PyObject* item) {
    // Each item is first converted to a 32-bit unsigned value and then range-checked, so 300
    // reaches the check below and raises OverflowError there.
    uint32_t value = 0;
    from_host(item, value);
    if (value > 255) throw HostError(PyExc_OverflowError, "out of range integral type conversion attempted");
    // After the check the narrowing cast cannot lose bits: 255 stays 255.
    out.push_back(static_cast<uint8_t>(value));
  });
  return out;
}

namespace {

// Lets a ResultArg field be bound like any other argument type, in its place in the parameter
// order.
void from_host(PyObject* obj, ResultArg& out) { out.value = result_bytes_from_host(obj); }

// The permit of the job's slot (PyJobPermit): the result speaks for the
// attempt it carries. None (no permit) speaks for the job's current attempt.
struct PermitArg {
  // Set from py_job_permit_attempt only when a permit object was given; when permit is None,
  // SuccessArgs and the others leave their PermitArg absent.
  std::optional<AttemptTag> attempt;
};

void from_host(PyObject* obj, PermitArg& out) { out.attempt = py_job_permit_attempt(obj); }

// The report's result, tagged with the permit's attempt when given.
template <class R>
JobResult tagged(R result, const std::optional<PermitArg>& permit) {
  // With a permit, its attempt overwrites the result's attempt field, even when that attempt is
  // empty; without one, the field stays as the caller built it.
  if (permit) result.attempt = permit->attempt;
  return result;
}

// Fields line up one-to-one with kSuccessParams, which fills them in that order.
struct SuccessArgs {
  std::string job_id;
  std::string task_name;
  ResultArg result;
  int64_t wall_time_ns = 0;
  std::optional<PermitArg> permit;
};

// Only permit has a default; none_ok lets None leave the optional PermitArg empty instead of
// converting it.
constexpr Param kSuccessParams[] = {
    {.name = "job_id", .field = field<&SuccessArgs::job_id>},
    {.name = "task_name", .field = field<&SuccessArgs::task_name>},
    {.name = "result", .field = field<&SuccessArgs::result>},
    {.name = "wall_time_ns", .field = field<&SuccessArgs::wall_time_ns>},
    {.name = "permit", .default_text = "None", .none_ok = true, .field = field<&SuccessArgs::permit>},
};

constexpr Callable kTryReportSuccess = {
    .class_name = "PyResultSender",
    .name = "try_report_success",
    .params = kSuccessParams,
    .doc =
        "Report a successful task execution.\n\n"
        "False means the result channel is full: retry the call later.",
};

// A None result argument reaches JobSucceeded as an empty optional, not as empty bytes.
Ref try_report_success(PyObject* self, const SuccessArgs& a) {
  return report(self,
                tagged(JobSucceeded{a.job_id, a.task_name, a.result.value, a.wall_time_ns, std::nullopt}, a.permit));
}

struct FailureArgs {
  std::string job_id;
  std::string task_name;
  std::string error;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  int64_t wall_time_ns = 0;
  bool should_retry = true;
  std::optional<PermitArg> permit;
};

constexpr Param kFailureParams[] = {
    {.name = "job_id", .field = field<&FailureArgs::job_id>},
    {.name = "task_name", .field = field<&FailureArgs::task_name>},
    {.name = "error", .field = field<&FailureArgs::error>},
    {.name = "retry_count", .field = field<&FailureArgs::retry_count>},
    {.name = "max_retries", .field = field<&FailureArgs::max_retries>},
    {.name = "wall_time_ns", .field = field<&FailureArgs::wall_time_ns>},
    {.name = "should_retry", .field = field<&FailureArgs::should_retry>},
    {.name = "permit", .default_text = "None", .none_ok = true, .field = field<&FailureArgs::permit>},
};

constexpr Callable kTryReportFailure = {
    .class_name = "PyResultSender",
    .name = "try_report_failure",
    .params = kFailureParams,
    .doc =
        "Report a failed task execution.\n\n"
        "False means the result channel is full: retry the call later.",
};

Ref try_report_failure(PyObject* self, const FailureArgs& a) {
  // Built with the same literal false in the eighth position that classify_task_exception uses for
  // synchronous failures.
  return report(self, tagged(JobFailed{a.job_id, a.task_name, a.error, a.retry_count, a.max_retries,
                                       a.wall_time_ns, a.should_retry, false, std::nullopt},
                             a.permit));
}

struct CancelledArgs {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<PermitArg> permit;
};

constexpr Param kCancelledParams[] = {
    {.name = "job_id", .field = field<&CancelledArgs::job_id>},
    {.name = "task_name", .field = field<&CancelledArgs::task_name>},
    {.name = "wall_time_ns", .field = field<&CancelledArgs::wall_time_ns>},
    {.name = "permit", .default_text = "None", .none_ok = true, .field = field<&CancelledArgs::permit>},
};

constexpr Callable kTryReportCancelled = {
    .class_name = "PyResultSender",
    .name = "try_report_cancelled",
    .params = kCancelledParams,
    .doc =
        "Report a cancelled task.\n\n"
        "False means the result channel is full: retry the call later.",
};

Ref try_report_cancelled(PyObject* self, const CancelledArgs& a) {
  // A cancelled report carries no error text or retry fields, only identity and wall time.
  return report(self, tagged(JobCancelled{a.job_id, a.task_name, a.wall_time_ns, std::nullopt}, a.permit));
}

struct SleptArgs {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;
  int64_t wall_time_ns = 0;
  std::optional<PermitArg> permit;
};

constexpr Param kSleptParams[] = {
    {.name = "job_id", .field = field<&SleptArgs::job_id>},
    {.name = "task_name", .field = field<&SleptArgs::task_name>},
    {.name = "wake_at", .field = field<&SleptArgs::wake_at>},
    {.name = "wall_time_ns", .field = field<&SleptArgs::wall_time_ns>},
    {.name = "permit", .default_text = "None", .none_ok = true, .field = field<&SleptArgs::permit>},
};

constexpr Callable kTryReportSlept = {
    .class_name = "PyResultSender",
    .name = "try_report_slept",
    .params = kSleptParams,
    .doc =
        "Report an attempt that ended in a `step.sleep`.\n\n"
        "Neither a success nor a failure: when this is sent the sleep row is\n"
        "committed, the claim released and the job already `Pending` at `wake_at`.\n"
        "`wake_at` is the deadline storage settled on, which on a replay is not the\n"
        "one the attempt proposed. False means the result channel is full: retry.",
};

Ref try_report_slept(PyObject* self, const SleptArgs& a) {
  // wake_at is passed through unchanged; the host supplies the deadline storage settled on.
  return report(self, tagged(JobSlept{a.job_id, a.task_name, a.wake_at, a.wall_time_ns, std::nullopt}, a.permit));
}

// Four methods and the null sentinel that ends the host's method table.
PyMethodDef g_methods[] = {
    fast_method<kTryReportSuccess, &try_report_success>(),
    fast_method<kTryReportFailure, &try_report_failure>(),
    fast_method<kTryReportCancelled, &try_report_cancelled>(),
    fast_method<kTryReportSlept, &try_report_slept>(),
    {nullptr, nullptr, 0, nullptr},
};

// No constructor is set here; new_py_result_sender is the way this file creates an instance.
const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyResultSender",
    .doc =
        "Sends the results of tasks run by the host's async executor into a worker's result "
        "channel.\n\n"
        "The host's AsyncTaskExecutor pushes its JobResult values through it into the\n"
        "same channel that synchronous tasks use.\n\n"
        "Asynchronous callers must use the try_report_* methods, which never wait.\n"
        "There is no blocking report: it would park the executor's single event-loop\n"
        "thread while it holds the interpreter lock, and the result loop, which takes\n"
        "the interpreter lock on every iteration, could then never drain the channel\n"
        "the reporter waits on.",
    .basicsize = basicsize_of<PyResultSenderState>(),
    .dealloc = &dealloc_instance<PyResultSenderState>,
    .methods = g_methods,
};

}  // namespace

// A function-local static, so the class is built from g_spec on the first call and shared after.
ClassSlot& py_result_sender_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

// The sender is moved into the new instance's state; the caller's Sender is left moved-from.
Ref new_py_result_sender(Sender<JobResult> sender) {
  return new_instance(py_result_sender_class(), PyResultSenderState{std::move(sender)});
}

}  // namespace tarvel::py
