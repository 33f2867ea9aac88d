// PyWorkflowBuilder: the host class and its native state.
//
// The builder holds the step graph, the step names in the order they were
// added and each step's settings; serialize() writes the two texts that
// PyQueue.submit_workflow takes. A predecessor must be added before the step
// that names it, so the graph is always acyclic. A refused add_step may
// leave its node (and the edges added before the refusal) in the graph, but
// records no name and no settings for it.
#include <optional>
#include <string>
#include <vector>

#include "binding/class.h"
#include "binding/convert.h"
#include "binding/frame.h"
#include "dag/graph.h"
#include "dag/serialization.h"
#include "dag/step_metadata.h"
#include "model/workflow_records.h"
#include "module/classes.h"

namespace tarvel::py {

namespace {

// step_names and step_metadata gain an entry only after the graph has taken the node and every
// edge, so step_count and step_names report accepted steps only.
struct PyWorkflowBuilderState {
  Dag graph;
  std::vector<std::string> step_names;
  StepMetadataMap step_metadata;
};
using State = PyWorkflowBuilderState;

// The constructor takes no arguments: a builder always starts empty.
struct NewArgs {};

constexpr Callable kNew = {.class_name = "PyWorkflowBuilder", .name = "__new__"};

// The new instance has the requested type, so a host subclass also gets a builder state made of an
// empty graph from dag_new and no names or settings.
Ref construct(PyTypeObject* type, NewArgs&& /*args*/) {
  State state{dag_new(), {}, {}};
  return new_instance(py_workflow_builder_class(), std::move(state), type);
}

// Only name and task_name are required; every optional member left unset by the caller, or passed
// as None, stays nullopt.
struct AddStepArgs {
  std::string name;
  std::string task_name;
  std::optional<std::vector<std::string>> after;
  std::optional<std::string> queue;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  std::optional<int32_t> priority;
  std::optional<std::string> args_template;
  std::optional<std::string> kwargs_template;
  std::optional<std::string> fan_out;
  std::optional<std::string> fan_in;
  std::optional<std::string> condition;
};

// An optional keyword parameter whose signature shows the default None and which accepts an
// explicit None.
#define TARVEL_OPT(NAME, MEMBER) \
  { .name = NAME, .default_text = "None", .none_ok = true, .field = field<&AddStepArgs::MEMBER> }
// name and task_name have no default, so a call without either is refused before add_step runs.
constexpr Param kAddStepParams[] = {
    {.name = "name", .field = field<&AddStepArgs::name>},
    {.name = "task_name", .field = field<&AddStepArgs::task_name>},
    TARVEL_OPT("after", after),
    TARVEL_OPT("queue", queue),
    TARVEL_OPT("max_retries", max_retries),
    TARVEL_OPT("timeout_ms", timeout_ms),
    TARVEL_OPT("priority", priority),
    TARVEL_OPT("args_template", args_template),
    TARVEL_OPT("kwargs_template", kwargs_template),
    TARVEL_OPT("fan_out", fan_out),
    TARVEL_OPT("fan_in", fan_in),
    TARVEL_OPT("condition", condition),
};
#undef TARVEL_OPT

constexpr Callable kAddStep = {
    .class_name = "PyWorkflowBuilder",
    .name = "add_step",
    .params = kAddStepParams,
    .doc =
        "Add a step. `after` lists the names of predecessor steps that must complete\n"
        "before this step runs; all predecessors must already have been added.",
};

// Holds the object exclusively while it changes, then adds the node before its edges, so each edge
// names a node that exists. Any graph refusal, whether at the node or at one of the edges, becomes
// ValueError with the graph's message.
Ref add_step(PyObject* self, AddStepArgs&& a) {
  ExclusiveBorrow borrow(self);
  State& state = state_of<State>(self);
  try {
    dag_add_node(state.graph, a.name);
  } catch (const GraphError& err) {
    throw HostError(PyExc_ValueError, "add_node failed: " + fmt_graph_error(err));
  }
  // When after is None or empty there are no edges. Each edge runs from the predecessor to the new
  // step, so a predecessor that was not added yet makes dag_add_edge refuse.
  for (const std::string& before : a.after.value_or(std::vector<std::string>{})) {
    try {
      dag_add_edge(state.graph, before, a.name);
    } catch (const GraphError& err) {
      throw HostError(PyExc_ValueError, "add_edge failed: " + fmt_graph_error(err));
    }
  }
  // Copies each setting as given; unset settings stay unset rather than taking defaults here.
  StepMetadata meta;
  meta.task_name = std::move(a.task_name);
  meta.queue = std::move(a.queue);
  meta.args_template = std::move(a.args_template);
  meta.kwargs_template = std::move(a.kwargs_template);
  meta.max_retries = a.max_retries;
  meta.timeout_ms = a.timeout_ms;
  meta.priority = a.priority;
  meta.fan_out = std::move(a.fan_out);
  meta.fan_in = std::move(a.fan_in);
  meta.condition = std::move(a.condition);
  // Keyed by a copy of a.name; insert_or_assign replaces the settings if the same key is already
  // present.
  state.step_metadata.insert_or_assign(a.name, std::move(meta));
  // a.name is moved only here, after its last use as the settings key; moving it earlier would
  // store the settings under an empty name.
  state.step_names.push_back(std::move(a.name));
  return none();
}

constexpr Callable kSerialize = {
    .class_name = "PyWorkflowBuilder",
    .name = "serialize",
    .doc =
        "Serialize the DAG and its step metadata for storage: returns\n"
        "`(dag_json_bytes, step_metadata_json)`, the graph's UTF-8 JSON (without payloads)\n"
        "and the JSON map of step name to step metadata.",
};

// Read-only, so a shared borrow is enough. Graph errors and QueueError from writing the settings
// both become RuntimeError, and nothing is returned unless both texts were written.
Ref serialize(PyObject* self) {
  SharedBorrow borrow(self);
  const State& state = state_of<State>(self);
  std::string dag;
  try {
    dag = dag_to_json(state.graph);
  } catch (const GraphError& err) {
    throw HostError(PyExc_RuntimeError, "DAG to_json failed: " + fmt_graph_error(err));
  }
  std::string metadata;
  try {
    metadata = write_step_metadata(state.step_metadata);
  } catch (const QueueError& err) {
    throw HostError(PyExc_RuntimeError, std::string("step_metadata serialize failed: ") + err.what());
  }
  // The graph text is handed over as bytes of its exact length, while the settings text becomes a
  // str.
  Ref bytes = Ref::check(PyBytes_FromStringAndSize(dag.data(), static_cast<Py_ssize_t>(dag.size())));
  Ref text = to_host(metadata);
  // The tuple order is (graph bytes, settings text).
  return Ref::check(PyTuple_Pack(2, bytes.get(), text.get()));
}

constexpr Callable kStepCount = {
    .class_name = "PyWorkflowBuilder",
    .name = "step_count",
    .doc = "Return the number of steps added.",
};

// Counts recorded names, so a refused add_step whose node stayed in the graph is not counted.
Ref step_count(PyObject* self) {
  SharedBorrow borrow(self);
  return to_host(static_cast<uint64_t>(state_of<State>(self).step_names.size()));
}

constexpr Callable kStepNames = {
    .class_name = "PyWorkflowBuilder",
    .name = "step_names",
    .doc = "Return the names of steps in insertion order.",
};

// Returns a new host list of the names in the order add_step accepted them.
Ref step_names(PyObject* self) {
  SharedBorrow borrow(self);
  return to_host(state_of<State>(self).step_names);
}

// add_step takes arguments, and the other three take none; the all-null entry ends the table.
PyMethodDef g_methods[] = {
    fast_method<kAddStep, &add_step>(),
    noargs_method<kSerialize, &serialize>(),
    noargs_method<kStepCount, &step_count>(),
    noargs_method<kStepNames, &step_names>(),
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec g_spec = {
    .module = "builtins",
    .name = "PyWorkflowBuilder",
    .doc =
        "Builder for a workflow DAG.\n\n"
        "Construct it in Python, add steps, then call `serialize()` to produce\n"
        "`(dag_json_bytes, step_metadata_json)` for submission.",
    .basicsize = basicsize_of<State>(),
    .dealloc = &dealloc_instance<State>,
    .constructor = constructor_of<kNew, &construct>(),
    .methods = g_methods,
};

}  // namespace

// The function-local static builds the class slot on the first call and returns that same slot on
// every later call.
ClassSlot& py_workflow_builder_class() {
  static ClassSlot slot(g_spec);
  return slot;
}

}  // namespace tarvel::py
