// PyQueue's worker control: the stop request that reaches every run of the
// queue with the calls that bracket each run, and the worker registry calls
// a running worker makes (heartbeat with the reaper's sweep, status).
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "common/time.h"
#include "queue/on_storage.h"
#include "queue/py_queue.h"
#include "scheduler/election.h"
#include "steps/step_classes.h"
#include "storage/storage_ops.h"

namespace tarvel::py {

namespace {

constexpr Callable kRequestShutdown = {
    .class_name = "PyQueue",
    .name = "request_shutdown",
    .doc =
        "Signal the worker to shut down gracefully.\n\n"
        "The request is held until the runs it was aimed at have finished, so it is\n"
        "safe to call at any point of a worker's life, including while a run is\n"
        "still starting (the host registers periodic schedules and builds its task\n"
        "registry before the loop exists).",
};

// Goes straight to the queue's run_state rather than through on_storage; the pending request stays
// there until end_run clears it.
Ref request_shutdown(PyObject* self) {
  SharedBorrow borrow(self);
  queue_state(self).run_state->request_shutdown();
  return none();
}

constexpr Callable kBeginRun = {
    .class_name = "PyQueue",
    .name = "begin_run",
    .doc =
        "Register a `run_worker` call as live.\n\n"
        "The host calls it at the top of `run_worker`, not from the loop, so that a\n"
        "run still in its host start-up is visible and a sibling cannot clear the\n"
        "request as the apparent last run.",
};

// Each begin_run needs a matching end_run; a run left counted as live keeps the last run out from
// ever clearing the request.
Ref begin_run(PyObject* self) {
  SharedBorrow borrow(self);
  queue_state(self).run_state->begin_run();
  return none();
}

constexpr Callable kEndRun = {
    .class_name = "PyQueue",
    .name = "end_run",
    .doc =
        "Retire a `run_worker` call, clearing the request once the last one ends.\n\n"
        "Only the last run out clears the request: while siblings are live the\n"
        "request is still theirs to act on. Clearing it means the next `run_worker`\n"
        "starts unstopped.",
};

// Pairs with begin_run; the request is cleared only when this call retires the last live run.
Ref end_run(PyObject* self) {
  SharedBorrow borrow(self);
  queue_state(self).run_state->end_run();
  return none();
}

constexpr Callable kSupportsSteps = {
    .class_name = "PyQueue",
    .name = "supports_steps",
    .doc =
        "Whether this backend implements a step store at all.\n\n"
        "It lets the host answer whether a task can use steps without opening a\n"
        "session, which costs a job read.",
};

// Answers true without touching storage or the step store; the borrow is still taken, as in the
// other handlers.
Ref supports_steps(PyObject* self) {
  SharedBorrow borrow(self);
  return to_host(true);
}

constexpr Callable kInheritedWorkerSteps = {
    .class_name = "PyQueue",
    .name = "inherited_worker_steps",
    .doc =
        "The step handle this process was spawned with, if it holds a claim.\n\n"
        "A prefork child's only route to a step handle: its parent won the claim and\n"
        "passed the owner (TARVEL_CLAIM_OWNER) when spawning it. None in every other\n"
        "process (a plain enqueue-side queue or an attached executor); durable steps\n"
        "then refuse rather than run without memoization.",
};

// Passes the queue's storage and scope name to worker_steps_from_env and returns its result as is;
// the environment is read there, not here.
Ref inherited_worker_steps(PyObject* self) {
  SharedBorrow borrow(self);
  const PyQueueState& q = queue_state(self);
  return worker_steps_from_env(q.storage, q.scope.name());
}

struct HeartbeatArgs {
  std::string worker_id;
  // Passed through as given, None included, to whichever heartbeat path runs.
  std::optional<std::string> resource_health;
};

// worker_id is required; resource_health may be omitted or given as None.
constexpr Param kHeartbeatParams[] = {
    {.name = "worker_id", .field = field<&HeartbeatArgs::worker_id>},
    {.name = "resource_health",
     .default_text = "None",
     .none_ok = true,
     .field = field<&HeartbeatArgs::resource_health>},
};

constexpr Callable kWorkerHeartbeat = {
    .class_name = "PyQueue",
    .name = "worker_heartbeat",
    .params = kHeartbeatParams,
    .doc =
        "Update the heartbeat for a running worker. Called from Python every 5s.\n\n"
        "Returns the ids of the dead workers this call reaped. Only the worker that\n"
        "holds the reaper lock scans for dead workers: each heartbeating worker\n"
        "running the scan would make it O(N) per cluster and make every worker\n"
        "return the same dead ids, firing the worker-offline notification N times\n"
        "per death.\n\n"
        "For a worker this queue runs, a heartbeat that finds the record gone\n"
        "registers the worker again, and a worker that lost contact with the store\n"
        "reaps nobody until the liveness window has passed since it regained it.",
};

Ref worker_heartbeat(PyObject* self, const HeartbeatArgs& a) {
  SharedBorrow borrow(self);
  // Looked up before storage is entered; the shared_ptr keeps the presence alive through the
  // storage call even if presences drops it meanwhile.
  const std::shared_ptr<WorkerPresence> presence = queue_state(self).presences->find(a.worker_id);
  const std::vector<std::string> reaped = on_storage(self, [&](const Storage& storage) {
    // One now serves both the heartbeat and the reap, so dead workers are judged against the same
    // instant at which this worker's own heartbeat was written.
    const int64_t now = now_millis();
    // A presence means this queue runs the worker, so its own heartbeat logic covers the
    // record-gone and lost-contact cases; any other id gets a plain storage heartbeat.
    if (presence) {
      presence->heartbeat(storage, a.resource_health, now);
    } else {
      storage_worker_heartbeat(storage, a.worker_id, a.resource_health, now);
    }
    // presence.get() is null for a worker this queue does not run; the returned ids are the
    // workers this call reaped, and the list may be empty.
    return reap_dead_workers(storage, a.worker_id, now, presence.get());
  });
  return to_host(reaped);
}

struct StatusArgs {
  std::string worker_id;
  std::string status;
};

constexpr Param kStatusParams[] = {
    {.name = "worker_id", .field = field<&StatusArgs::worker_id>},
    {.name = "status", .field = field<&StatusArgs::status>},
};

constexpr Callable kSetWorkerStatus = {
    .class_name = "PyQueue",
    .name = "set_worker_status",
    .params = kStatusParams,
    .doc =
        "Update the status of a worker.\n\n"
        "status is \"active\" or \"draining\". Any other text is a caller error:\n"
        "coercing it would silently un-drain a worker.",
};

Ref set_worker_status(PyObject* self, const StatusArgs& a) {
  SharedBorrow borrow(self);
  // Only the exact texts draining and active pass; the comparison is case-sensitive, so Active is
  // refused before storage is reached.
  bool draining = false;
  if (a.status == "draining") {
    draining = true;
  } else if (a.status != "active") {
    throw HostError(PyExc_ValueError,
                    "unknown worker status '" + a.status + "' (expected 'active' or 'draining')");
  }
  // By this point the host's text has become a bool, and storage is given only draining.
  on_storage(self,
             [&](const Storage& storage) { storage_set_worker_status(storage, a.worker_id, draining); });
  return none();
}

}  // namespace

// Five of the seven descriptors go to noargs_method; the two with params tables, worker_heartbeat
// and set_worker_status, use fast_method.
PyMethodDef queue_method_request_shutdown() {
  return noargs_method<kRequestShutdown, &request_shutdown>();
}
PyMethodDef queue_method_begin_run() {
  return noargs_method<kBeginRun, &begin_run>();
}
PyMethodDef queue_method_end_run() {
  return noargs_method<kEndRun, &end_run>();
}
PyMethodDef queue_method_supports_steps() {
  return noargs_method<kSupportsSteps, &supports_steps>();
}
PyMethodDef queue_method_inherited_worker_steps() {
  return noargs_method<kInheritedWorkerSteps, &inherited_worker_steps>();
}
PyMethodDef queue_method_worker_heartbeat() {
  return fast_method<kWorkerHeartbeat, &worker_heartbeat>();
}
PyMethodDef queue_method_set_worker_status() {
  return fast_method<kSetWorkerStatus, &set_worker_status>();
}

}  // namespace tarvel::py
