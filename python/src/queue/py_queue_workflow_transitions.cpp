// PyQueue's methods that move workflow nodes and runs: node transitions,
// gates, results and the fail-fast skip, fan-out and deferred jobs, run
// cancellation and finalization, and the compensation records.
//
// Every method first obtains the workflow store (workflow_storage), then
// does all storage work with the interpreter lock released. The engine's
// and the store's failures are RuntimeError with their text
// ("node '{}' not found in workflow run {}", "workflow run not found: {}");
// the caller's own mistakes (a fan-out of unequal or too many lists, an
// unknown job) are ValueError.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "common/time.h"
#include "model/workflow_records.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"
#include "workflows/fan_out.h"
#include "workflows/run_lifecycle.h"
#include "workflows/transitions.h"

namespace tarvel::py {

namespace {

// Runs `work` on the queue's workflow store with the lock released.
template <typename Fn>
auto on_workflow_store(PyObject* self, Fn&& work) {
  // The borrow lasts until this helper returns, so it covers the lock-free work. The store is
  // taken as a local value before the lock is released, and the lambda hands work that value,
  // never self.
  SharedBorrow borrow(self);
  const WorkflowStore store = queue_workflow_store(self);
  // The return type follows work, so callers that return nothing and callers that return a value
  // share this helper.
  return without_gil([&] { return work(store); });
}

// ---- node setters -----------------------------------------------------------------------

struct NodeArgs {
  std::string run_id;
  std::string node_name;
};

constexpr Param kNodeParams[] = {{.name = "run_id", .field = field<&NodeArgs::run_id>},
                                 {.name = "node_name", .field = field<&NodeArgs::node_name>}};

constexpr Callable kSetRunning = {
    .class_name = "PyQueue",
    .name = "set_workflow_node_running",
    .params = kNodeParams,
    .doc = "Set a node running, started now.",
};

// now_millis is read with the lock released, inside the store call, and becomes the node's start
// time.
Ref set_workflow_node_running(PyObject* self, const NodeArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_set_workflow_node_running(store, a.run_id, a.node_name, now_millis());
  });
  return none();
}

struct NodesArgs {
  std::string run_id;
  std::vector<std::string> node_names;
};

constexpr Param kNodesParams[] = {{.name = "run_id", .field = field<&NodesArgs::run_id>},
                                  {.name = "node_names", .field = field<&NodesArgs::node_names>}};

constexpr Callable kSetNodesRunning = {
    .class_name = "PyQueue",
    .name = "set_workflow_nodes_running",
    .params = kNodesParams,
    .doc = "Set many nodes of one run running, started now, in one write.",
};

// All names share one now, so nodes started together carry the same start time.
Ref set_workflow_nodes_running(PyObject* self, const NodesArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_set_workflow_nodes_running(store, a.run_id, a.node_names, now_millis());
  });
  return none();
}

constexpr Callable kSetWaitingApproval = {
    .class_name = "PyQueue",
    .name = "set_workflow_node_waiting_approval",
    .params = kNodeParams,
    .doc = "Set a gate node waiting for approval.",
};

// Uses the generic status setter, so no timestamp is written, unlike the running setters above.
Ref set_workflow_node_waiting_approval(PyObject* self, const NodeArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_set_workflow_node_status(store, a.run_id, a.node_name, NodeStatus::WaitingApproval);
  });
  return none();
}

constexpr Callable kSkipNode = {
    .class_name = "PyQueue",
    .name = "skip_workflow_node",
    .params = kNodeParams,
    .doc = "Skip a node whatever its status, cancelling its job if it has one; nothing for an unknown node.",
};

Ref skip_workflow_node(PyObject* self, const NodeArgs& a) {
  // Name lookup sees both this wrapper and the engine's skip_workflow_node; the WorkflowStore
  // argument selects the engine one, and whatever it returns is dropped. The other wrappers here
  // that share an engine function's name rely on the same lookup.
  on_workflow_store(self, [&](const WorkflowStore& store) { return skip_workflow_node(store, a.run_id, a.node_name); });
  return none();
}

struct FanOutCountArgs {
  std::string run_id;
  std::string node_name;
  // No range check here; the count goes to storage as given, zero or negative included.
  int32_t count = 0;
};

constexpr Param kFanOutCountParams[] = {{.name = "run_id", .field = field<&FanOutCountArgs::run_id>},
                                        {.name = "node_name", .field = field<&FanOutCountArgs::node_name>},
                                        {.name = "count", .field = field<&FanOutCountArgs::count>}};

constexpr Callable kSetFanOutCount = {
    .class_name = "PyQueue",
    .name = "set_workflow_node_fan_out_count",
    .params = kFanOutCountParams,
    .doc = "Record a fan-out node's child count and set it running.",
};

// One engine call both records the count and sets the node running; no time is passed, unlike the
// running setters.
Ref set_workflow_node_fan_out_count(PyObject* self, const FanOutCountArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_set_workflow_node_fan_out_count(store, a.run_id, a.node_name, a.count);
  });
  return none();
}

struct FailNodeArgs {
  std::string run_id;
  std::string node_name;
  std::string error;
};

constexpr Param kFailNodeParams[] = {{.name = "run_id", .field = field<&FailNodeArgs::run_id>},
                                     {.name = "node_name", .field = field<&FailNodeArgs::node_name>},
                                     {.name = "error", .field = field<&FailNodeArgs::error>}};

constexpr Callable kFailNode = {
    .class_name = "PyQueue",
    .name = "fail_workflow_node",
    .params = kFailNodeParams,
    .doc = "Set a node failed with the given error.",
};

// Writes no timestamp and stores the error text as given; a rejected gate takes this same path.
Ref fail_workflow_node(PyObject* self, const FailNodeArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_fail_workflow_node(store, a.run_id, a.node_name, a.error);
  });
  return none();
}

struct GateArgs {
  std::string run_id;
  std::string node_name;
  bool approved = false;
  // Read only on rejection; an approval ignores it.
  std::optional<std::string> error;
};

constexpr Param kGateParams[] = {
    {.name = "run_id", .field = field<&GateArgs::run_id>},
    {.name = "node_name", .field = field<&GateArgs::node_name>},
    {.name = "approved", .field = field<&GateArgs::approved>},
    {.name = "error", .default_text = "None", .none_ok = true, .field = field<&GateArgs::error>}};

constexpr Callable kResolveGate = {
    .class_name = "PyQueue",
    .name = "resolve_workflow_gate",
    .params = kGateParams,
    .doc = "Approve a gate (completed) or reject it (failed with `error`, \"rejected\" without one).",
};

Ref resolve_workflow_gate(PyObject* self, const GateArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    // An approval passes the current time and an empty string as the last argument of the
    // completion.
    if (a.approved) {
      storage_complete_workflow_node(store, a.run_id, a.node_name, now_millis(), std::string());
    } else {
      storage_fail_workflow_node(store, a.run_id, a.node_name, a.error.value_or("rejected"));
    }
  });
  return none();
}

// ---- results ----------------------------------------------------------------------------

struct MarkResultArgs {
  std::string job_id;
  // Defaults to false in C++ but has no default_text, so the host must pass it.
  bool succeeded = false;
  std::optional<std::string> error;
  bool skip_cascade = false;
  // Handed to the engine along with the job's outcome; it is empty when the host gives None.
  std::optional<std::string> result_hash;
};

constexpr Param kMarkResultParams[] = {
    {.name = "job_id", .field = field<&MarkResultArgs::job_id>},
    {.name = "succeeded", .field = field<&MarkResultArgs::succeeded>},
    {.name = "error", .default_text = "None", .none_ok = true, .field = field<&MarkResultArgs::error>},
    {.name = "skip_cascade", .default_text = "False", .field = field<&MarkResultArgs::skip_cascade>},
    {.name = "result_hash", .default_text = "None", .none_ok = true, .field = field<&MarkResultArgs::result_hash>}};

constexpr Callable kMarkResult = {
    .class_name = "PyQueue",
    .name = "mark_workflow_node_result",
    .params = kMarkResultParams,
    .doc =
        "Record the outcome of a node's job on its node; after a failure skip the run's pending\n"
        "nodes unless `skip_cascade`. Returns `(run_id, node_name, final_state)`, the final state\n"
        "\"completed\" or \"failed\" when this call ended the run, else None; None for a job of no\n"
        "workflow.",
};

// Takes its arguments by rvalue so job_id, error and result_hash move into NodeResultArgs; later
// reads use args, because a's strings have been moved from.
Ref mark_workflow_node_result(PyObject* self, MarkResultArgs&& a) {
  NodeResultArgs args{std::move(a.job_id), a.succeeded, std::move(a.error), a.skip_cascade,
                      std::move(a.result_hash)};
  NodeResult result =
      on_workflow_store(self, [&](const WorkflowStore& store) { return mark_workflow_node_result(store, args); });
  // The outcome decides the reply. An unknown job becomes ValueError only after the store call has
  // returned, a job outside any workflow gives None, and only Recorded goes on to build the tuple.
  switch (result.outcome) {
    case NodeResult::Outcome::JobNotFound:
      // Formats args.job_id, not a.job_id, because the latter was moved into args.
      throw HostError(PyExc_ValueError, fmt::format("job '{}' not found", args.job_id));
    case NodeResult::Outcome::NotWorkflowJob:
      return none();
    case NodeResult::Outcome::Recorded:
      break;
  }
  // The run and node come from the job's link that the engine found, since the caller passes only
  // a job id.
  Ref run = to_host(result.link.run_id);
  Ref node = to_host(result.link.node_name);
  // Without a final state the third element is None, so a Recorded reply always unpacks into three
  // values.
  Ref state = result.final_state ? to_host(workflow_state_name(*result.final_state)) : none();
  // PyTuple_Pack takes its own references to the three objects, so the Refs' references are not
  // handed over to the tuple.
  return Ref::check(PyTuple_Pack(3, run.get(), node.get(), state.get()));
}

struct CompletionsArgs {
  std::string run_id;
  std::vector<std::string> node_names;
  // One entry per node name at the same index; None means that node has no result hash.
  std::vector<std::optional<std::string>> result_hashes;
};

constexpr Param kCompletionsParams[] = {
    {.name = "run_id", .field = field<&CompletionsArgs::run_id>},
    {.name = "node_names", .field = field<&CompletionsArgs::node_names>},
    {.name = "result_hashes", .field = field<&CompletionsArgs::result_hashes>}};

constexpr Callable kRecordCompletions = {
    .class_name = "PyQueue",
    .name = "record_workflow_node_completions",
    .params = kCompletionsParams,
    .doc =
        "Record the successes of many nodes of one run whose jobs completed, each with its result\n"
        "hash (None for none), in one write; then end the run as mark_workflow_node_result does.\n"
        "Returns the final state when this call ended the run, else None.",
};

Ref record_workflow_node_completions(PyObject* self, CompletionsArgs&& a) {
  // Checked before anything is moved or written. For example, three names with two hashes raise
  // ValueError and leave the run untouched.
  if (a.node_names.size() != a.result_hashes.size()) {
    throw HostError(PyExc_ValueError, "node_names and result_hashes must have the same length");
  }
  std::vector<NodeCompletion> completions;
  completions.reserve(a.node_names.size());
  // Pairs by index, the i-th name with the i-th hash; a None hash stays an empty optional.
  for (size_t i = 0; i < a.node_names.size(); ++i) {
    completions.push_back(NodeCompletion{std::move(a.node_names[i]), std::move(a.result_hashes[i])});
  }
  std::optional<WorkflowState> final_state = on_workflow_store(self, [&](const WorkflowStore& store) {
    // completions is moved into the engine call, which writes all successes together and then
    // tries to end the run.
    return record_workflow_node_completions(store, a.run_id, std::move(completions));
  });
  // Only the state name is returned, not the tuple mark_workflow_node_result builds, because the
  // caller supplied run_id itself.
  return final_state ? to_host(workflow_state_name(*final_state)) : none();
}

// ---- fan-out and deferred jobs ----------------------------------------------------------

struct FanOutArgs {
  std::string run_id;
  std::string parent_node_name;
  std::vector<std::string> child_names;
  // One payload per child name, matched by index.
  std::vector<Bytes> child_payloads;
  std::string task_name;
  std::string queue;
  // These three have no default_text and are taken exactly as the caller gives them; no queue
  // default fills them in here.
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  int32_t priority = 0;
};

constexpr Param kFanOutParams[] = {
    {.name = "run_id", .field = field<&FanOutArgs::run_id>},
    {.name = "parent_node_name", .field = field<&FanOutArgs::parent_node_name>},
    {.name = "child_names", .field = field<&FanOutArgs::child_names>},
    {.name = "child_payloads", .field = field<&FanOutArgs::child_payloads>},
    {.name = "task_name", .field = field<&FanOutArgs::task_name>},
    {.name = "queue", .field = field<&FanOutArgs::queue>},
    {.name = "max_retries", .field = field<&FanOutArgs::max_retries>},
    {.name = "timeout_ms", .field = field<&FanOutArgs::timeout_ms>},
    {.name = "priority", .field = field<&FanOutArgs::priority>}};

constexpr Callable kExpandFanOut = {
    .class_name = "PyQueue",
    .name = "expand_fan_out",
    .params = kFanOutParams,
    .doc =
        "Expand a fan-out node into one child node and job per name (at most 10000): the\n"
        "children's nodes first, then each child's job, then the parent's count. Returns the\n"
        "children's job ids in order.",
};

// Attaches the queue's result_ttl_ms to the caller's settings. It reads queue_state, and both
// callers create their SharedBorrow before calling it.
NodeJobSettings job_settings(PyObject* self, std::string task_name, std::string queue, int32_t max_retries,
                             int64_t timeout_ms, int32_t priority) {
  return NodeJobSettings{std::move(task_name), std::move(queue), max_retries, timeout_ms, priority,
                         queue_state(self).result_ttl_ms};
}

// Takes rvalue args so task_name and queue can move into the settings; the child lists stay in a
// and are read by reference.
Ref expand_fan_out(PyObject* self, FanOutArgs&& a) {
  // Both checks run before the borrow and the store, the length check first and then the limit, so
  // unequal lists are reported even when both are over the limit.
  if (a.child_names.size() != a.child_payloads.size()) {
    throw HostError(PyExc_ValueError, "child_names and child_payloads must have the same length");
  }
  // The test is strictly greater, so exactly kMaxFanOutChildren children are accepted and one more
  // is refused.
  if (a.child_names.size() > kMaxFanOutChildren) {
    throw HostError(PyExc_ValueError, fmt::format("fan-out of {} children exceeds the limit of {}",
                                                  a.child_names.size(), kMaxFanOutChildren));
  }
  SharedBorrow borrow(self);
  const NodeJobSettings settings =
      job_settings(self, std::move(a.task_name), std::move(a.queue), a.max_retries, a.timeout_ms, a.priority);
  // Ids come back in child order, so the i-th id is the job of child_names[i].
  std::vector<std::string> ids = on_workflow_store(self, [&](const WorkflowStore& store) {
    return expand_fan_out(store, a.run_id, a.parent_node_name, a.child_names, a.child_payloads, settings);
  });
  // Runs only after the store call has returned, with the lock held again; an exception from the
  // expansion skips it.
  wake_running_workers(self);
  return to_host(ids);
}

struct DeferredJobArgs {
  std::string run_id;
  std::string node_name;
  Bytes payload;
  std::string task_name;
  std::string queue;
  int32_t max_retries = 0;
  int64_t timeout_ms = 0;
  int32_t priority = 0;
};

constexpr Param kDeferredJobParams[] = {
    {.name = "run_id", .field = field<&DeferredJobArgs::run_id>},
    {.name = "node_name", .field = field<&DeferredJobArgs::node_name>},
    {.name = "payload", .field = field<&DeferredJobArgs::payload>},
    {.name = "task_name", .field = field<&DeferredJobArgs::task_name>},
    {.name = "queue", .field = field<&DeferredJobArgs::queue>},
    {.name = "max_retries", .field = field<&DeferredJobArgs::max_retries>},
    {.name = "timeout_ms", .field = field<&DeferredJobArgs::timeout_ms>},
    {.name = "priority", .field = field<&DeferredJobArgs::priority>}};

constexpr Callable kCreateDeferredJob = {
    .class_name = "PyQueue",
    .name = "create_deferred_job",
    .params = kDeferredJobParams,
    .doc = "Enqueue the job of a deferred node of a running run and record its id on the node. Returns the "
           "job id; None, making no job, when the run is not running.",
};

Ref create_deferred_job(PyObject* self, DeferredJobArgs&& a) {
  SharedBorrow borrow(self);
  // The settings are built before the store call, so the queue state is read while the lock is
  // still held.
  const NodeJobSettings settings =
      job_settings(self, std::move(a.task_name), std::move(a.queue), a.max_retries, a.timeout_ms, a.priority);
  std::optional<std::string> id = on_workflow_store(self, [&](const WorkflowStore& store) {
    return create_deferred_job(store, a.run_id, a.node_name, a.payload, settings);
  });
  // No id means no job was made, so no worker is woken.
  if (!id) return none();
  wake_running_workers(self);
  return to_host(*id);
}

struct ParentNodeArgs {
  std::string run_id;
  std::string parent_node_name;
};

constexpr Param kParentNodeParams[] = {{.name = "run_id", .field = field<&ParentNodeArgs::run_id>},
                                       {.name = "parent_node_name", .field = field<&ParentNodeArgs::parent_node_name>}};

constexpr Callable kCheckFanOut = {
    .class_name = "PyQueue",
    .name = "check_fan_out_completion",
    .params = kParentNodeParams,
    .doc =
        "Finish a fan-out parent once all its children are terminal. Returns `(all_succeeded,\n"
        "child_job_ids)` to the one caller that finished it, else None.",
};

Ref check_fan_out_completion(PyObject* self, const ParentNodeArgs& a) {
  std::optional<FanOutCompletion> done = on_workflow_store(
      self, [&](const WorkflowStore& store) { return check_fan_out_completion(store, a.run_id, a.parent_node_name); });
  // None both while children are still open and when another caller has already finished the
  // parent.
  if (!done) return none();
  Ref ok = to_host(done->all_succeeded);
  Ref ids = to_host(done->child_job_ids);
  // Packed the same way as in mark_workflow_node_result; the tuple takes its own references to the
  // bool and the list.
  return Ref::check(PyTuple_Pack(2, ok.get(), ids.get()));
}

// ---- runs -------------------------------------------------------------------------------

struct RunArgs {
  std::string run_id;
};

constexpr Param kRunParams[] = {{.name = "run_id", .field = field<&RunArgs::run_id>}};

constexpr Callable kCancelRun = {
    .class_name = "PyQueue",
    .name = "cancel_workflow_run",
    .params = kRunParams,
    .doc = "Cancel a run and every unfinished sub-workflow run below it, skipping their pending nodes.",
};

Ref cancel_workflow_run(PyObject* self, const RunArgs& a) {
  // The engine walks down to the sub-workflow runs; this handler passes only the top run id and
  // reports no count back.
  on_workflow_store(self, [&](const WorkflowStore& store) { cancel_workflow_run(store, a.run_id); });
  return none();
}

constexpr Callable kFinalizeRun = {
    .class_name = "PyQueue",
    .name = "finalize_run_if_terminal",
    .params = kRunParams,
    .doc = "Finalize a running run whose nodes are all terminal: \"completed\" or \"failed\"; None while any "
           "is open or when the run is not running.",
};

Ref finalize_run_if_terminal(PyObject* self, const RunArgs& a) {
  std::optional<WorkflowState> state =
      on_workflow_store(self, [&](const WorkflowStore& store) { return finalize_run_if_terminal(store, a.run_id); });
  // An empty state covers both an open node and a run that is not running, so the host cannot tell
  // the two apart from the None.
  if (!state) return none();
  return to_host(workflow_state_name(*state));
}

constexpr Callable kCompletedWithFailures = {
    .class_name = "PyQueue",
    .name = "set_workflow_run_completed_with_failures",
    .params = kRunParams,
    .doc = "Set a failed run completed_with_failures and clear its error (a run in another state is left).",
};

Ref set_workflow_run_completed_with_failures(PyObject* self, const RunArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    // The brace list names the states the run must be in, then the target, then the error and
    // completed_at, in the order the compensation setters below pass them; a run in any other
    // state is left as it is.
    storage_transition_workflow_run(store, a.run_id,
                                    {{WorkflowState::Failed}, WorkflowState::CompletedWithFailures, std::nullopt,
                                     std::nullopt});
  });
  return none();
}

// ---- compensation records ---------------------------------------------------------------

constexpr Callable kRunCompensating = {
    .class_name = "PyQueue",
    .name = "set_workflow_run_compensating",
    .params = kRunParams,
    .doc = "Set a failed or completed_with_failures run compensating (its error cleared).",
};

Ref set_workflow_run_compensating(PyObject* self, const RunArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_transition_workflow_run(
        store, a.run_id,
        {{WorkflowState::Failed, WorkflowState::CompletedWithFailures}, WorkflowState::Compensating, std::nullopt,
         std::nullopt});
  });
  return none();
}

struct RunEndArgs {
  std::string run_id;
  // Supplied by the caller and passed to storage unchanged, unlike the setters above that read
  // now_millis themselves.
  int64_t completed_at = 0;
  std::optional<std::string> error;
};

// Lacks the error entry, so set_workflow_run_compensated cannot be given one; that handler passes
// nullopt regardless.
constexpr Param kRunEndParams[] = {{.name = "run_id", .field = field<&RunEndArgs::run_id>},
                                   {.name = "completed_at", .field = field<&RunEndArgs::completed_at>}};
// The same fields plus an optional error, used only by set_workflow_run_compensation_failed.
constexpr Param kRunEndErrorParams[] = {
    {.name = "run_id", .field = field<&RunEndArgs::run_id>},
    {.name = "completed_at", .field = field<&RunEndArgs::completed_at>},
    {.name = "error", .default_text = "None", .none_ok = true, .field = field<&RunEndArgs::error>}};

constexpr Callable kRunCompensated = {
    .class_name = "PyQueue",
    .name = "set_workflow_run_compensated",
    .params = kRunEndParams,
    .doc = "Set a compensating run compensated (its error cleared) with the given completed_at.",
};

Ref set_workflow_run_compensated(PyObject* self, const RunEndArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_transition_workflow_run(store, a.run_id,
                                    {{WorkflowState::Compensating}, WorkflowState::Compensated, std::nullopt,
                                     a.completed_at});
  });
  return none();
}

constexpr Callable kRunCompensationFailed = {
    .class_name = "PyQueue",
    .name = "set_workflow_run_compensation_failed",
    .params = kRunEndErrorParams,
    .doc = "Set a compensating run compensation_failed with the given error (or none) and completed_at.",
};

Ref set_workflow_run_compensation_failed(PyObject* self, const RunEndArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_transition_workflow_run(store, a.run_id,
                                    {{WorkflowState::Compensating}, WorkflowState::CompensationFailed, a.error,
                                     a.completed_at});
  });
  return none();
}

struct CompensationJobArgs {
  std::string run_id;
  std::string node_name;
  std::string compensation_job_id;
  // Taken from the caller's clock, like completed_at above.
  int64_t started_at = 0;
};

constexpr Param kCompensationJobParams[] = {
    {.name = "run_id", .field = field<&CompensationJobArgs::run_id>},
    {.name = "node_name", .field = field<&CompensationJobArgs::node_name>},
    {.name = "compensation_job_id", .field = field<&CompensationJobArgs::compensation_job_id>},
    {.name = "started_at", .field = field<&CompensationJobArgs::started_at>}};

constexpr Callable kNodeCompensationJob = {
    .class_name = "PyQueue",
    .name = "set_workflow_node_compensation_job",
    .params = kCompensationJobParams,
    .doc = "Set a node compensating with its compensation job and start time.",
};

Ref set_workflow_node_compensation_job(PyObject* self, const CompensationJobArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    // One call records both the compensation job id and its start time on the node.
    storage_set_workflow_node_compensating(store, a.run_id, a.node_name, a.compensation_job_id, a.started_at);
  });
  return none();
}

struct NodeCompensatedArgs {
  std::string run_id;
  std::string node_name;
  int64_t completed_at = 0;
};

constexpr Param kNodeCompensatedParams[] = {
    {.name = "run_id", .field = field<&NodeCompensatedArgs::run_id>},
    {.name = "node_name", .field = field<&NodeCompensatedArgs::node_name>},
    {.name = "completed_at", .field = field<&NodeCompensatedArgs::completed_at>}};

constexpr Callable kNodeCompensated = {
    .class_name = "PyQueue",
    .name = "set_workflow_node_compensated",
    .params = kNodeCompensatedParams,
    .doc = "Set a node compensated with the given completion time.",
};

// completed_at is the caller's, as is the start time of the node's compensation job.
Ref set_workflow_node_compensated(PyObject* self, const NodeCompensatedArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    storage_set_workflow_node_compensated(store, a.run_id, a.node_name, a.completed_at);
  });
  return none();
}

struct NodeCompensationFailedArgs {
  std::string run_id;
  std::string node_name;
  std::string error;
  int64_t completed_at = 0;
};

constexpr Param kNodeCompensationFailedParams[] = {
    {.name = "run_id", .field = field<&NodeCompensationFailedArgs::run_id>},
    {.name = "node_name", .field = field<&NodeCompensationFailedArgs::node_name>},
    {.name = "error", .field = field<&NodeCompensationFailedArgs::error>},
    {.name = "completed_at", .field = field<&NodeCompensationFailedArgs::completed_at>}};

constexpr Callable kNodeCompensationFailed = {
    .class_name = "PyQueue",
    .name = "set_workflow_node_compensation_failed",
    .params = kNodeCompensationFailedParams,
    .doc = "Set a node compensation_failed with its error and completion time.",
};

Ref set_workflow_node_compensation_failed(PyObject* self, const NodeCompensationFailedArgs& a) {
  on_workflow_store(self, [&](const WorkflowStore& store) {
    // The error here is required text, unlike the run-level setter, where it may be None.
    storage_set_workflow_node_compensation_failed(store, a.run_id, a.node_name, a.error, a.completed_at);
  });
  return none();
}

}  // namespace

// Every descriptor in this file has a params table, so each factory uses fast_method.
PyMethodDef queue_method_set_workflow_node_running() {
  return fast_method<kSetRunning, &set_workflow_node_running>();
}
PyMethodDef queue_method_set_workflow_nodes_running() {
  return fast_method<kSetNodesRunning, &set_workflow_nodes_running>();
}
PyMethodDef queue_method_set_workflow_node_waiting_approval() {
  return fast_method<kSetWaitingApproval, &set_workflow_node_waiting_approval>();
}
PyMethodDef queue_method_set_workflow_node_fan_out_count() {
  return fast_method<kSetFanOutCount, &set_workflow_node_fan_out_count>();
}
PyMethodDef queue_method_fail_workflow_node() {
  return fast_method<kFailNode, &fail_workflow_node>();
}
PyMethodDef queue_method_skip_workflow_node() {
  return fast_method<kSkipNode, &skip_workflow_node>();
}
PyMethodDef queue_method_resolve_workflow_gate() {
  return fast_method<kResolveGate, &resolve_workflow_gate>();
}
PyMethodDef queue_method_mark_workflow_node_result() {
  return fast_method<kMarkResult, &mark_workflow_node_result>();
}
PyMethodDef queue_method_record_workflow_node_completions() {
  return fast_method<kRecordCompletions, &record_workflow_node_completions>();
}
PyMethodDef queue_method_expand_fan_out() {
  return fast_method<kExpandFanOut, &expand_fan_out>();
}
PyMethodDef queue_method_create_deferred_job() {
  return fast_method<kCreateDeferredJob, &create_deferred_job>();
}
PyMethodDef queue_method_check_fan_out_completion() {
  return fast_method<kCheckFanOut, &check_fan_out_completion>();
}
PyMethodDef queue_method_cancel_workflow_run() {
  return fast_method<kCancelRun, &cancel_workflow_run>();
}
PyMethodDef queue_method_finalize_run_if_terminal() {
  return fast_method<kFinalizeRun, &finalize_run_if_terminal>();
}
PyMethodDef queue_method_set_workflow_run_completed_with_failures() {
  return fast_method<kCompletedWithFailures, &set_workflow_run_completed_with_failures>();
}
PyMethodDef queue_method_set_workflow_run_compensating() {
  return fast_method<kRunCompensating, &set_workflow_run_compensating>();
}
PyMethodDef queue_method_set_workflow_run_compensated() {
  return fast_method<kRunCompensated, &set_workflow_run_compensated>();
}
PyMethodDef queue_method_set_workflow_run_compensation_failed() {
  return fast_method<kRunCompensationFailed, &set_workflow_run_compensation_failed>();
}
PyMethodDef queue_method_set_workflow_node_compensation_job() {
  return fast_method<kNodeCompensationJob, &set_workflow_node_compensation_job>();
}
PyMethodDef queue_method_set_workflow_node_compensated() {
  return fast_method<kNodeCompensated, &set_workflow_node_compensated>();
}
PyMethodDef queue_method_set_workflow_node_compensation_failed() {
  return fast_method<kNodeCompensationFailed, &set_workflow_node_compensation_failed>();
}

}  // namespace tarvel::py
