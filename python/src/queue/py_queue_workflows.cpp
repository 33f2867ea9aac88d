// PyQueue's workflow methods: the queue's workflow store, submission and
// the run queries (status, detail, base-run node data, listings, child runs,
// the stored graph).
//
// Every method first obtains the workflow store (workflow_storage): the one
// the queue holds, else one built now, with the workflow migrations when
// the queue auto-migrates. Building, migrating, submitting and reading all
// run with the interpreter lock released, on native copies; host objects
// are made after it is taken back. Checks of the arguments (the state
// filter, the cursor) come after the store, so a store that cannot be built
// hides them.
//
// Errors: the engine's and the store's failures are RuntimeError with their
// text; the caller's own mistakes (an unknown run, a bad state or cursor,
// invalid step metadata, the submission's refusals) are ValueError.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/gil.h"
#include "model/text_limits.h"
#include "model/workflow_records.h"
#include "queue/page_args.h"
#include "queue/py_queue.h"
#include "storage/storage_ops.h"
#include "workflow/py_workflow_records.h"
#include "workflows/submission.h"
#include "workflows/submit_error.h"

namespace tarvel::py {

// Returns a copy of the held store taken under the mutex, or none until some call has offered one.
std::optional<WorkflowStore> WorkflowStoreSlot::get() {
  std::lock_guard lock(mutex);
  return store;
}

// Keeps only the first store offered; any later offer is dropped, so every later get() sees the
// same store.
void WorkflowStoreSlot::offer(const WorkflowStore& built) {
  std::lock_guard lock(mutex);
  if (!store) store = built;
}

WorkflowStore workflow_storage(const Storage& storage, const NamespaceScope& scope, bool auto_migrate,
                               WorkflowStoreSlot& slot) {
  // Fast path: once a store is held, no building or migrating happens again for this queue.
  if (std::optional<WorkflowStore> held = slot.get()) return *std::move(held);
  // Two first calls may both build; the first to finish is kept, and each
  // goes on with the one it built (they share the queue's pools).
  WorkflowStore built = auto_migrate ? open_workflow_store(storage, scope) : WorkflowStore{storage, scope};
  slot.offer(built);
  return built;
}

// The queue's workflow store, for a method holding its own shared borrow of
// the queue.
WorkflowStore queue_workflow_store(PyObject* self) {
  // Every field the closure needs is copied out of the queue state while the interpreter lock is
  // still held. The lambda below then reads only these locals and never the host object.
  const PyQueueState& state = queue_state(self);
  Storage storage = state.storage;
  const NamespaceScope scope = state.scope;
  const bool auto_migrate = state.auto_migrate;
  // Holding a shared_ptr copy keeps the slot alive for the whole off-lock call, even if the queue
  // state drops its own pointer meanwhile.
  std::shared_ptr<WorkflowStoreSlot> slot = state.workflow_store;
  return without_gil([&] { return workflow_storage(storage, scope, auto_migrate, *slot); });
}

namespace {

// The listings' page size: 1 to 500.
int64_t clamp_run_limit(int64_t limit) {
  // For example, 0 or a negative limit becomes 1, 1000 becomes 500, and the default 50 is kept.
  return std::clamp<int64_t>(limit, 1, 500);
}

// None means no state filter. Any text that parse_workflow_state rejects raises ValueError quoting
// that text, before the listing query runs.
std::optional<WorkflowState> parse_state_arg(const std::optional<std::string>& state) {
  if (!state) return std::nullopt;
  std::optional<WorkflowState> parsed = parse_workflow_state(*state);
  if (!parsed) throw HostError(PyExc_ValueError, fmt::format("invalid workflow state: {}", *state));
  return parsed;
}

// ---- submission -------------------------------------------------------------------------

struct SubmitArgs {
  // Keyword arguments of submit_workflow, filled through kSubmitParams; the optional fields stay
  // empty when the caller passes None or omits them.
  std::string name;
  int32_t version = 1;
  Bytes dag_bytes;
  std::string step_metadata_json;
  std::unordered_map<std::string, Bytes> node_payloads;
  std::string queue_default = "default";
  std::optional<std::string> params_json;
  // Kept as a list here; submit_workflow copies it into the submission's set, so a name given
  // twice counts once.
  std::optional<std::vector<std::string>> deferred_node_names;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::optional<std::unordered_map<std::string, std::string>> cache_hit_nodes;
};

// Binds each keyword to its SubmitArgs field. Entries marked none_ok accept None and leave the
// optional field empty.
constexpr Param kSubmitParams[] = {
    {.name = "name", .field = field<&SubmitArgs::name>},
    {.name = "version", .field = field<&SubmitArgs::version>},
    {.name = "dag_bytes", .field = field<&SubmitArgs::dag_bytes>},
    {.name = "step_metadata_json", .field = field<&SubmitArgs::step_metadata_json>},
    {.name = "node_payloads", .field = field<&SubmitArgs::node_payloads>},
    {.name = "queue_default", .default_text = "'default'", .field = field<&SubmitArgs::queue_default>},
    {.name = "params_json", .default_text = "None", .none_ok = true, .field = field<&SubmitArgs::params_json>},
    {.name = "deferred_node_names",
     .default_text = "None",
     .none_ok = true,
     .field = field<&SubmitArgs::deferred_node_names>},
    {.name = "parent_run_id", .default_text = "None", .none_ok = true, .field = field<&SubmitArgs::parent_run_id>},
    {.name = "parent_node_name",
     .default_text = "None",
     .none_ok = true,
     .field = field<&SubmitArgs::parent_node_name>},
    {.name = "cache_hit_nodes",
     .default_text = "None",
     .none_ok = true,
     .field = field<&SubmitArgs::cache_hit_nodes>},
};

// Name, parameters and docstring of the method entry that queue_method_submit_workflow builds.
constexpr Callable kSubmit = {
    .class_name = "PyQueue",
    .name = "submit_workflow",
    .params = kSubmitParams,
    .doc =
        "Submit a workflow run: store (or reuse) the definition, create the run and its\n"
        "nodes, and enqueue every ordinary step's job with dependencies on its\n"
        "predecessors' jobs. Returns a PyWorkflowHandle.",
};

// Builds a WorkflowSubmission from the arguments and the queue's defaults, submits it with the
// lock released, and wraps the result in a handle.
Ref submit_workflow(PyObject* self, SubmitArgs&& a) {
  // The borrow lasts for the whole call, so the state reference taken below stays valid while it
  // is read.
  SharedBorrow borrow(self);
  const WorkflowStore store = queue_workflow_store(self);
  const PyQueueState& state = queue_state(self);

  WorkflowSubmission submission;
  // Step metadata is parsed first, with the lock held. Invalid metadata therefore raises
  // ValueError before anything is written to storage.
  submission.step_metadata =
      refusals_as_value_error([&] { return parse_submitted_step_metadata(a.step_metadata_json); });
  // The name is copied, not moved, because the handle built at the end still needs it.
  submission.name = a.name;
  submission.version = a.version;
  submission.dag_bytes = std::move(a.dag_bytes);
  submission.node_payloads = std::move(a.node_payloads);
  submission.queue_default = std::move(a.queue_default);
  submission.params = std::move(a.params_json);
  // Moves each name into the submission's set. When the argument is None, the set stays empty.
  if (a.deferred_node_names) {
    submission.deferred_node_names.insert(std::make_move_iterator(a.deferred_node_names->begin()),
                                          std::make_move_iterator(a.deferred_node_names->end()));
  }
  submission.parent_run_id = std::move(a.parent_run_id);
  submission.parent_node_name = std::move(a.parent_node_name);
  // Without the argument, the submission keeps its own empty default for cache hits.
  if (a.cache_hit_nodes) submission.cache_hit_nodes = std::move(*a.cache_hit_nodes);
  // These queue-level settings are copied into the submission with the lock held, because the
  // state cannot be read once the lock is released.
  submission.default_timeout_seconds = state.default_timeout;
  submission.default_priority = state.default_priority;
  submission.default_max_retries = state.default_retry;
  submission.result_ttl_ms = state.result_ttl_ms;
  // The running workers take the first steps while the nodes are written.
  submission.jobs_written = [wakes = state.run_wakes] { wakes->wake(); };

  SubmittedWorkflow submitted = without_gil([&] {
    // Only the submission's refusals become ValueError here. Any other exception leaves the lambda
    // unchanged.
    try {
      return submit_workflow_run(store, submission);
    } catch (const SubmitMessageError& refusal) {
      throw HostError(PyExc_ValueError, refusal.text());
    }
  });
  // The handle carries the new run id, the submitted name, and the definition id returned by the
  // store.
  return new_workflow_handle_object(
      WorkflowHandleRecord{std::move(submitted.run_id), std::move(a.name), std::move(submitted.definition_id)});
}

// ---- one run ----------------------------------------------------------------------------

struct RunIdArgs {
  // The single run identifier that the status, detail and DAG methods take.
  std::string run_id;
};

constexpr Param kRunIdParams[] = {{.name = "run_id", .field = field<&RunIdArgs::run_id>}};

// The run (within the namespace) and all its nodes; none when no such run.
std::optional<WorkflowRunStatusRecord> read_run_with_nodes(PyObject* self, const std::string& run_id) {
  SharedBorrow borrow(self);
  const WorkflowStore store = queue_workflow_store(self);
  // An id that job_id_can_exist rejects is reported as no such run, and no storage query is made.
  if (!job_id_can_exist(run_id)) return std::nullopt;
  return without_gil([&]() -> std::optional<WorkflowRunStatusRecord> {
    std::optional<WorkflowRun> run = storage_get_workflow_run(store, run_id);
    if (!run) return std::nullopt;
    // Nodes are fetched only after the run is found, so an unknown run costs one query.
    std::vector<WorkflowNode> nodes = storage_get_workflow_nodes(store, run_id);
    return WorkflowRunStatusRecord{*std::move(run), std::move(nodes)};
  });
}

// Marked noreturn so that callers can dereference the optional right after calling it.
[[noreturn]] void run_not_found(const std::string& run_id) {
  throw HostError(PyExc_ValueError, fmt::format("workflow run '{}' not found", run_id));
}

constexpr Callable kRunStatus = {
    .class_name = "PyQueue",
    .name = "get_workflow_run_status",
    .params = kRunIdParams,
    .doc = "A snapshot of a workflow run's state and its nodes' statuses.",
};

Ref get_workflow_run_status(PyObject* self, const RunIdArgs& a) {
  std::optional<WorkflowRunStatusRecord> found = read_run_with_nodes(self, a.run_id);
  // An unknown run raises ValueError here, unlike get_base_run_node_data, which returns an empty
  // list.
  if (!found) run_not_found(a.run_id);
  return new_workflow_run_status_object(*std::move(found));
}

constexpr Callable kRunDetail = {
    .class_name = "PyQueue",
    .name = "get_workflow_run_detail",
    .params = kRunIdParams,
    .doc = "A workflow run and its nodes: `(PyWorkflowRun, [PyWorkflowRunNode, ...])`.",
};

Ref get_workflow_run_detail(PyObject* self, const RunIdArgs& a) {
  std::optional<WorkflowRunStatusRecord> found = read_run_with_nodes(self, a.run_id);
  if (!found) run_not_found(a.run_id);
  // Run and nodes are moved into the result tuple, so the record is not used after this call.
  return workflow_run_detail_to_pytuple(std::move(found->run), std::move(found->nodes));
}

struct BaseRunArgs {
  std::string base_run_id;
};

constexpr Param kBaseRunParams[] = {{.name = "base_run_id", .field = field<&BaseRunArgs::base_run_id>}};

constexpr Callable kBaseRunNodeData = {
    .class_name = "PyQueue",
    .name = "get_base_run_node_data",
    .params = kBaseRunParams,
    .doc = "The nodes of a run as `(node_name, status, result_hash)` tuples; [] for an unknown run.",
};

// Returns one tuple per node of the given run. An impossible or unknown run id yields an empty
// list, not an error.
Ref get_base_run_node_data(PyObject* self, const BaseRunArgs& a) {
  SharedBorrow borrow(self);
  const WorkflowStore store = queue_workflow_store(self);
  std::vector<WorkflowNode> nodes;
  if (job_id_can_exist(a.base_run_id)) {
    nodes = without_gil([&] { return storage_get_workflow_nodes(store, a.base_run_id); });
  }
  // Each status is turned into its text name through node_status_name before it is converted.
  // PyTuple_Pack takes its own references to the three items.
  return new_list(nodes.size(), [&](size_t i) {
    Ref name = to_host(nodes[i].node_name);
    Ref status = to_host(node_status_name(nodes[i].status));
    Ref hash = to_host(nodes[i].result_hash);
    return Ref::check(PyTuple_Pack(3, name.get(), status.get(), hash.get()));
  });
}

struct ParentRunArgs {
  std::string parent_run_id;
};

constexpr Param kParentRunParams[] = {{.name = "parent_run_id", .field = field<&ParentRunArgs::parent_run_id>}};

constexpr Callable kChildRuns = {
    .class_name = "PyQueue",
    .name = "get_child_workflow_runs",
    .params = kParentRunParams,
    .doc = "The sub-workflow runs whose parent is the given run.",
};

// Lists the runs whose parent is the given run. An impossible id skips the query and returns an
// empty list.
Ref get_child_workflow_runs(PyObject* self, const ParentRunArgs& a) {
  SharedBorrow borrow(self);
  const WorkflowStore store = queue_workflow_store(self);
  std::vector<WorkflowRun> runs;
  if (job_id_can_exist(a.parent_run_id)) {
    runs = without_gil([&] { return storage_get_child_workflow_runs(store, a.parent_run_id); });
  }
  return workflow_runs_to_pylist(std::move(runs));
}

constexpr Callable kDefinitionDag = {
    .class_name = "PyQueue",
    .name = "get_workflow_definition_dag",
    .params = kRunIdParams,
    .doc = "The DAG bytes of the definition a run belongs to, exactly as submitted.",
};

// Follows the run to its definition and returns the stored DAG bytes unchanged.
Ref get_workflow_definition_dag(PyObject* self, const RunIdArgs& a) {
  SharedBorrow borrow(self);
  const WorkflowStore store = queue_workflow_store(self);
  // An impossible id raises the same ValueError text as a run that is absent from storage.
  if (!job_id_can_exist(a.run_id)) throw HostError(PyExc_ValueError, fmt::format("run '{}' not found", a.run_id));
  Bytes dag = without_gil([&] {
    std::optional<WorkflowRun> run = storage_get_workflow_run(store, a.run_id);
    if (!run) throw HostError(PyExc_ValueError, fmt::format("run '{}' not found", a.run_id));
    std::optional<WorkflowDefinition> definition = storage_get_workflow_definition(store, run->definition_id);
    // The run exists but its definition is missing, which is a store inconsistency rather than a
    // caller's mistake, so the error is RuntimeError.
    if (!definition) {
      throw HostError(PyExc_RuntimeError, fmt::format("definition '{}' not found", run->definition_id));
    }
    // The bytes are moved out of the definition record and are not copied before conversion.
    return std::move(definition->dag_data);
  });
  return to_host(dag);
}

// ---- listings ---------------------------------------------------------------------------

struct ListRunsArgs {
  // One argument struct serves both listings. Only list_workflow_runs reads offset, and only
  // list_workflow_runs_after reads after and owned_only.
  std::optional<std::string> definition_name;
  std::optional<std::string> state;
  int64_t limit = 50;
  int64_t offset = 0;
  std::optional<std::string> after;
  bool owned_only = false;
};

// These parameters are shared by both listing signatures, so their names and defaults cannot drift
// apart.
constexpr Param kDefinitionName = {
    .name = "definition_name", .default_text = "None", .none_ok = true, .field = field<&ListRunsArgs::definition_name>};
constexpr Param kState = {.name = "state", .default_text = "None", .none_ok = true, .field = field<&ListRunsArgs::state>};
constexpr Param kLimit = {.name = "limit", .default_text = "50", .field = field<&ListRunsArgs::limit>};

constexpr Param kListRunsParams[] = {
    kDefinitionName, kState, kLimit, {.name = "offset", .default_text = "0", .field = field<&ListRunsArgs::offset>}};
constexpr Param kListRunsAfterParams[] = {
    kDefinitionName,
    kState,
    kLimit,
    {.name = "after", .default_text = "None", .none_ok = true, .field = field<&ListRunsArgs::after>},
    {.name = "owned_only", .default_text = "False", .field = field<&ListRunsArgs::owned_only>}};

constexpr Callable kListRuns = {
    .class_name = "PyQueue",
    .name = "list_workflow_runs",
    .params = kListRunsParams,
    .doc = "Workflow runs of the queue's namespace, newest first (limit clamped to 1..500).",
};

constexpr Callable kListRunsAfter = {
    .class_name = "PyQueue",
    .name = "list_workflow_runs_after",
    .params = kListRunsAfterParams,
    .doc =
        "Keyset-paginated `list_workflow_runs`. Returns `(runs, next_cursor)`; pass\n"
        "`next_cursor` back as `after` for the following page (`None` when the page was the last).\n"
        "`owned_only`: a queue without a namespace lists only the runs stored without one, not every\n"
        "namespace's.",
};

// Offset paging: after clamping, runs are read in the store's order, starting at the given offset.
Ref list_workflow_runs(PyObject* self, const ListRunsArgs& a) {
  SharedBorrow borrow(self);
  const WorkflowStore store = queue_workflow_store(self);
  const int64_t limit = clamp_run_limit(a.limit);
  // A negative offset is treated as 0; for example, -5 starts at the first run.
  const int64_t offset = std::max<int64_t>(a.offset, 0);
  const WorkflowRunFilter filter{a.definition_name, parse_state_arg(a.state)};
  return workflow_runs_to_pylist(
      without_gil([&] { return storage_list_workflow_runs(store, filter, limit, offset); }));
}

// Keyset paging: the cursor marks the last run already seen, and the next page is computed from
// the same filter.
Ref list_workflow_runs_after(PyObject* self, const ListRunsArgs& a) {
  SharedBorrow borrow(self);
  const WorkflowStore store = queue_workflow_store(self);
  const int64_t limit = clamp_run_limit(a.limit);
  const WorkflowRunFilter filter{a.definition_name, parse_state_arg(a.state), a.owned_only};
  // The cursor is checked after the state filter. If both are bad, the state error is the one
  // reported.
  const std::optional<KeysetCursor> cursor = parse_cursor_arg(a.after);
  std::vector<WorkflowRun> runs =
      without_gil([&] { return storage_list_workflow_runs_after(store, filter, limit, cursor); });
  std::optional<std::string> next;
  // The cursor is built from the last run's created_at and id, which is the keyset position.
  // next_cursor gets the page size and limit to decide whether another page may follow. An empty
  // page never yields a cursor.
  if (!runs.empty()) next = next_cursor(runs.size(), limit, runs.back().created_at, runs.back().id);
  return page_to_pytuple(workflow_runs_to_pylist(std::move(runs)), next);
}

}  // namespace

// Each factory pairs a Callable description with its implementation to produce the queue's
// method-table entry.
PyMethodDef queue_method_submit_workflow() {
  return fast_method<kSubmit, &submit_workflow>();
}
PyMethodDef queue_method_get_workflow_run_status() {
  return fast_method<kRunStatus, &get_workflow_run_status>();
}
PyMethodDef queue_method_get_workflow_run_detail() {
  return fast_method<kRunDetail, &get_workflow_run_detail>();
}
PyMethodDef queue_method_get_base_run_node_data() {
  return fast_method<kBaseRunNodeData, &get_base_run_node_data>();
}
PyMethodDef queue_method_list_workflow_runs() {
  return fast_method<kListRuns, &list_workflow_runs>();
}
PyMethodDef queue_method_list_workflow_runs_after() {
  return fast_method<kListRunsAfter, &list_workflow_runs_after>();
}
PyMethodDef queue_method_get_child_workflow_runs() {
  return fast_method<kChildRuns, &get_child_workflow_runs>();
}
PyMethodDef queue_method_get_workflow_definition_dag() {
  return fast_method<kDefinitionDag, &get_workflow_definition_dag>();
}

}  // namespace tarvel::py
