// Executor: the host class over AttachedExecutor, a running attachment to a
// remote scheduler whose jobs run in prefork children of this interpreter
// (TARVEL_PYTHON wins when set).
//
// Everything that blocks runs with the interpreter lock released: the
// attach in the constructor, and wait, stop, is_running and shutdown, which
// also wait for the attachment's handle lock that a running wait holds. A
// caller blocked there therefore never keeps the interpreter lock a
// finishing wait needs to return. The getters read copies kept here.
#include <Python.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "module/classes.h"
#include "worker/executor/executor.h"
#include "worker_run/host_executable.h"

namespace tarvel::py {

namespace {

// Methods copy the shared_ptr out, so a call keeps the attachment alive for its whole length. The
// three strings are copied once at construction so the getters never touch the attachment.
struct ExecutorState {
  std::shared_ptr<AttachedExecutor> attached;
  std::string scheduler_id;
  std::string executor_id;
  std::string peer;
};

// Filled from the Python call by kNewParams; token and executor_id accept None and default to it.
struct NewArgs {
  std::string address;
  std::string app_path;
  std::vector<std::string> tasks;
  uint32_t slots = 0;
  std::optional<std::string> token;
  std::optional<std::string> executor_id;
};

constexpr Param kNewParams[] = {
    {.name = "address", .field = field<&NewArgs::address>},
    {.name = "app_path", .field = field<&NewArgs::app_path>},
    {.name = "tasks", .field = field<&NewArgs::tasks>},
    {.name = "slots", .field = field<&NewArgs::slots>},
    {.name = "token", .default_text = "None", .none_ok = true, .field = field<&NewArgs::token>},
    {.name = "executor_id", .default_text = "None", .none_ok = true, .field = field<&NewArgs::executor_id>},
};

constexpr Callable kNew = {.class_name = "Executor", .name = "__new__", .params = kNewParams};

Ref construct(PyTypeObject* type, NewArgs&& a) {
  // These checks run before any connection: zero slots or an empty task list raise ValueError
  // without attaching.
  if (a.slots == 0) throw HostError(PyExc_ValueError, "slots must be at least 1");
  if (a.tasks.empty()) {
    throw HostError(PyExc_ValueError,
                    "no tasks are registered on this app, so the executor would never be sent any work");
  }
  ExecutorAttachOptions options{std::move(a.address), std::move(a.tasks), a.slots, std::move(a.token),
                                std::move(a.executor_id)};
  // Read while the interpreter lock is still held, because it reads sys. It is nullopt when no
  // usable executable is found.
  const std::optional<std::string> interpreter = host_executable();
  std::shared_ptr<AttachedExecutor> attached;
  try {
    // The attach handshake runs here with the lock released; the options and app_path are moved
    // into the attachment.
    attached = without_gil([&] {
      return std::make_shared<AttachedExecutor>(std::move(options), std::move(a.app_path), interpreter);
    });
  } catch (const ExecutorAttachError& e) {
    throw HostError(PyExc_RuntimeError, e.what());
  } catch (const std::invalid_argument& e) {
    throw HostError(PyExc_ValueError, e.what());
  }
  // The identity strings are read once here, and the getters serve these copies from then on.
  ExecutorState state{attached, attached->scheduler_id(), attached->executor_id(), attached->peer()};
  try {
    // The instance is allocated for the type that __new__ was called on.
    return new_instance(executor_class(), std::move(state), type);
  } catch (...) {
    // The attachment runs already: end it rather than leave it serving.
    without_gil([&] { attached->shutdown(); });
    throw;
  }
}

// The shared borrow lasts only while the pointer is copied, so the blocking call that follows
// holds no borrow of self.
std::shared_ptr<AttachedExecutor> attachment(PyObject* self) {
  SharedBorrow borrow(self);
  return state_of<ExecutorState>(self).attached;
}

struct WaitArgs {
  uint64_t timeout_ms = 0;
};

constexpr Param kWaitParams[] = {
    {.name = "timeout_ms", .field = field<&WaitArgs::timeout_ms>},
};

constexpr Callable kWait = {
    .class_name = "Executor",
    .name = "wait",
    .params = kWaitParams,
    .doc =
        "Block for at most `timeout_ms`, returning whether the session has ended.\n\n"
        "Call it in a loop with a short timeout: each return hands the interpreter lock\n"
        "back, the only moment a pending signal handler (one that calls stop) can run.",
};

// The lock stays released for the whole wait, so other threads, and a signal handler between two
// waits, can run Python.
Ref wait(PyObject* self, const WaitArgs& a) {
  std::shared_ptr<AttachedExecutor> attached = attachment(self);
  return to_host(without_gil([&] { return attached->wait(a.timeout_ms); }));
}

constexpr Callable kStop = {
    .class_name = "Executor",
    .name = "stop",
    .doc =
        "Ask the scheduler to stop sending work and finish what is in flight.\n\n"
        "It takes the attachment's handle lock, which a wait on another thread holds\n"
        "until it returns (at most its timeout); called from a signal handler between\n"
        "two waits it returns at once.",
};

// stop may wait for the handle lock that a running wait holds, and that wait needs the interpreter
// lock to return, so stop runs with the lock released.
Ref stop(PyObject* self) {
  std::shared_ptr<AttachedExecutor> attached = attachment(self);
  without_gil([&] { attached->stop(); });
  return none();
}

constexpr Callable kShutdown = {
    .class_name = "Executor",
    .name = "shutdown",
    .doc = "Drain in-flight work, disconnect, and join. Idempotent.",
};

// Same pattern as stop. The getters still work afterwards because they read the copies.
Ref shutdown(PyObject* self) {
  std::shared_ptr<AttachedExecutor> attached = attachment(self);
  without_gil([&] { attached->shutdown(); });
  return none();
}

constexpr Callable kIsRunning = {
    .class_name = "Executor",
    .name = "is_running",
    .doc = "Whether the scheduler session is still open.",
};

// Even this read runs with the lock released, because is_running can wait for the handle lock that
// a wait holds.
Ref is_running(PyObject* self) {
  std::shared_ptr<AttachedExecutor> attached = attachment(self);
  return to_host(without_gil([&] { return attached->is_running(); }));
}

// Only wait takes arguments; stop, shutdown and is_running take none.
PyMethodDef g_methods[] = {
    fast_method<kWait, &wait>(),
    noargs_method<kStop, &stop>(),
    noargs_method<kShutdown, &shutdown>(),
    noargs_method<kIsRunning, &is_running>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    readonly_member<ExecutorState, &ExecutorState::peer>("peer", "Peer label of the scheduler connection."),
    readonly_member<ExecutorState, &ExecutorState::executor_id>("executor_id",
                                                                "Identity this executor attached under."),
    readonly_member<ExecutorState, &ExecutorState::scheduler_id>(
        "scheduler_id", "Identity the scheduler announced when it accepted this attach."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// constructor_of ties __new__ to construct, so argument parsing, validation and the attach all
// happen in __new__.
const ClassSpec g_spec = {
    .module = "tarvel._tarvel",
    .name = "Executor",
    .doc =
        "A running attachment to a scheduler.\n\n"
        "The handshake happens in the constructor, so a bad token or an unreachable\n"
        "scheduler raises here rather than after the pool has been built.",
    .basicsize = basicsize_of<ExecutorState>(),
    .dealloc = &dealloc_instance<ExecutorState>,
    .constructor = constructor_of<kNew, &construct>(),
    .methods = g_methods,
    .getset = g_getset,
};

}  // namespace

// The class is built once on first use; construct gets it through executor_class() for
// new_instance.
ClassSlot& executor_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
