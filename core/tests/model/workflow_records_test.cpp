// Workflow records: state and status names, terminal sets, row conversions,
// the step-metadata text and the workflow errors.
#include "model/workflow_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"

namespace tarvel {
namespace {

// The error a call throws; fails the test when it throws none.
template <class F>
QueueError thrown(F&& f) {
  // Returns a copy of the caught error so the caller can check its kind and message; when f
  // returns normally, the failure is recorded and a config error is returned only to satisfy the
  // return type.
  try {
    f();
  } catch (const QueueError& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return QueueError::config("none");
}

// The list order must be the enum order: index i has to parse to the value whose underlying code
// is i and print back as the same name, so reordering either enum breaks this test.
TEST(WorkflowStates, NamesAreExactAndCarryTheirCodes) {
  const std::vector<std::string> states = {
      "pending", "running",   "paused",       "completed",   "completed_with_failures",
      "failed",  "cancelled", "compensating", "compensated", "compensation_failed"};
  const std::vector<std::string> statuses = {
      "pending",          "running",   "completed",    "failed",      "skipped",
      "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed"};
  for (size_t code = 0; code < states.size(); ++code) {
    SCOPED_TRACE(states[code]);
    const auto state = parse_workflow_state(states[code]);
    ASSERT_TRUE(state);
    EXPECT_EQ(static_cast<size_t>(*state), code);
    EXPECT_EQ(workflow_state_name(*state), states[code]);
  }
  for (size_t code = 0; code < statuses.size(); ++code) {
    SCOPED_TRACE(statuses[code]);
    const auto status = parse_node_status(statuses[code]);
    ASSERT_TRUE(status);
    EXPECT_EQ(static_cast<size_t>(*status), code);
    EXPECT_EQ(node_status_name(*status), statuses[code]);
  }
  // The two multi-word names are also checked against named enumerators, not only against their
  // codes.
  EXPECT_EQ(parse_workflow_state("completed_with_failures"), WorkflowState::CompletedWithFailures);
  EXPECT_EQ(parse_node_status("waiting_approval"), NodeStatus::WaitingApproval);

  // Byte for byte: no case folding, no trimming, no prefixes.
  for (const char* text : {"Running", " running", "running ", "", "RUNNING", "run", "completed_with"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_workflow_state(text));
    EXPECT_FALSE(parse_node_status(text));
  }
  // Each enumeration has names the other lacks.
  EXPECT_FALSE(parse_node_status("paused"));
  EXPECT_FALSE(parse_node_status("cancelled"));
  EXPECT_FALSE(parse_workflow_state("skipped"));
  EXPECT_FALSE(parse_workflow_state("cache_hit"));
}

// Builds a mask with bit c set when code c is terminal and compares it with a constant, so any
// change to either terminal set, or to the enum order, changes the mask.
TEST(WorkflowStates, TerminalSetsMatchTheirMasks) {
  uint32_t nodes = 0;
  uint32_t runs = 0;
  // Ten codes per enumeration, matching the ten names in each list of the test above.
  for (uint32_t code = 0; code < 10; ++code) {
    if (node_status_is_terminal(static_cast<NodeStatus>(code))) nodes |= 1u << code;
    if (workflow_state_is_terminal(static_cast<WorkflowState>(code))) runs |= 1u << code;
  }
  EXPECT_EQ(nodes, 0x35Cu);
  EXPECT_EQ(runs, 0x378u);
}

TEST(WorkflowRows, ConvertFieldForFieldAndReadUnknownNamesAsPending) {
  const WorkflowRunRow run_row{"r1", "d1", R"({"x":1})", "compensation_failed", 10, 20, "boom",
                               "p1", "fan", 5};
  // Only the state text changes type; every other field passes through unchanged and in the same
  // position.
  const WorkflowRun run = workflow_run_from_row(run_row);
  EXPECT_EQ(run, (WorkflowRun{"r1", "d1", R"({"x":1})", WorkflowState::CompensationFailed, 10, 20, "boom",
                              "p1", "fan", 5}));
  // The node row's fourteen fields map one to one onto WorkflowNode in the same order, and only
  // the status text becomes an enum value (NodeStatus::CacheHit).
  const WorkflowNodeRow node_row{"n1", "r1", "a[0]", "j1", "cache_hit", "h", 3, 1, 2, "e", "cj", 4, 6, "ce"};
  EXPECT_EQ(workflow_node_from_row(node_row),
            (WorkflowNode{"n1", "r1", "a[0]", "j1", NodeStatus::CacheHit, "h", 3, 1, 2, "e", "cj", 4, 6, "ce"}));

  // A stored name that names nothing reads as pending; absent fields stay
  // absent.
  for (const char* stored : {"archived", "Running", ""}) {
    SCOPED_TRACE(stored);
    // A default row leaves params, started_at, error and parent_run_id unset, and the conversion
    // keeps them unset rather than filling in values.
    WorkflowRunRow r;
    r.state = stored;
    const WorkflowRun read = workflow_run_from_row(r);
    EXPECT_EQ(read.state, WorkflowState::Pending);
    EXPECT_FALSE(read.params || read.started_at || read.error || read.parent_run_id);
  }
  WorkflowNodeRow n;
  n.status = "done";
  EXPECT_EQ(workflow_node_from_row(n).status, NodeStatus::Pending);
}

TEST(WorkflowRows, DefinitionReadsItsStepMetadataOrFailsAsSerialization) {
  // The step_metadata column is JSON text keyed by step name; the conversion parses it into a map,
  // while the other fields, including the byte vector, are copied as they are.
  const WorkflowDefinitionRow row{"d1", "etl", 3, {'{', '}'}, R"({"s":{"task_name":"t","priority":2}})", 9};
  const WorkflowDefinition def = workflow_definition_from_row(row);
  StepMetadata s;
  s.task_name = "t";
  s.priority = 2;
  EXPECT_EQ(def, (WorkflowDefinition{"d1", "etl", 3, {'{', '}'}, {{"s", s}}, 9}));

  WorkflowDefinitionRow bad = row;
  // A step without task_name is refused: the field is required while the others may be absent, and
  // the parser's position (column 18 is the inner closing brace) appears in the message.
  bad.step_metadata = R"({"s":{"queue":"q"}})";
  const QueueError e = thrown([&] { workflow_definition_from_row(bad); });
  EXPECT_EQ(e.kind(), QueueErrorKind::Serialization);
  EXPECT_EQ(e.message(),
            "serialization error: failed to deserialize step_metadata: missing field `task_name` at line 1 "
            "column 18");
}

// A step that has only its required task name, with every other field left absent.
StepMetadata task(std::string name) {
  StepMetadata m;
  m.task_name = std::move(name);
  return m;
}

TEST(StepMetadataText, WritesPresentFieldsInFieldOrderWithStandardEscapes) {
  // Priority is set before timeout_ms, yet the expected text lists timeout_ms first, so the output
  // follows field order, not assignment order.
  StepMetadata timed = task("t");
  timed.priority = -1;
  timed.timeout_ms = 30000;
  StepMetadata full = task("t");
  full.queue = "q";
  full.args_template = "[1]";
  full.kwargs_template = "{}";
  full.max_retries = 3;
  // The int64 minimum, written as -max - 1 because the literal 9223372036854775808 does not fit in
  // a signed 64-bit type before it is negated.
  full.timeout_ms = -9223372036854775807 - 1;
  // The int32 maximum for priority; together with the line above, this checks that extreme integer
  // values print exactly.
  full.priority = 2147483647;
  full.fan_out = "fo";
  full.fan_in = "fi";
  full.condition = "c";
  full.gate = "g";
  full.sub_workflow = "sw";
  full.compensate = "cp";
  full.cache = "ca";
  struct Case {
    const char* what;
    StepMetadataMap map;
    std::string text;
  };
  // Each case is checked both ways: writing the map must give exactly this text, and parsing the
  // text must give back the same map.
  const std::vector<Case> cases = {
      {"empty", {}, "{}"},
      {"task only", {{"s", task("t")}}, R"({"s":{"task_name":"t"}})"},
      {"absent fields left out", {{"s", timed}}, R"({"s":{"task_name":"t","timeout_ms":30000,"priority":-1}})"},
      {"every field",
       {{"s", full}},
       R"({"s":{"task_name":"t","queue":"q","args_template":"[1]","kwargs_template":"{}","max_retries":3,)"
       R"("timeout_ms":-9223372036854775808,"priority":2147483647,"fan_out":"fo","fan_in":"fi",)"
       R"("condition":"c","gate":"g","sub_workflow":"sw","compensate":"cp","cache":"ca"}})"},
      {"escapes",
       {{"a\"b\\c\n", task("x\b\f\r\t\x01\x1f/\xc3\xa9")}},
       R"({"a\"b\\c\n":{"task_name":"x\b\f\r\t\u0001\u001f/)"
       "\xc3\xa9"
       R"("}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write_step_metadata(c.map), c.text);
    EXPECT_EQ(parse_step_metadata_map(c.text), c.map);
  }

  // A lone 0xff byte is not valid UTF-8, so writing fails with a serialization error.
  const QueueError e = thrown([] { write_step_metadata({{"s", task("\xff")}}); });
  EXPECT_EQ(e.kind(), QueueErrorKind::Serialization);
  EXPECT_EQ(e.message(), "serialization error: failed to serialize step_metadata: invalid UTF-8 in string");
}

TEST(StepMetadataText, ReadsBackEqualWhateverTheOrderOfSteps) {
  StepMetadataMap map;
  // Forty steps whose optional fields appear on different modular patterns, with values that hold
  // quotes and backslashes, so a single round trip covers many shapes of step.
  for (int i = 0; i < 40; ++i) {
    StepMetadata m = task("task" + std::to_string(i));
    if (i % 2) m.queue = "q\"" + std::to_string(i);
    if (i % 3) m.max_retries = -i;
    if (i % 5) m.cache = "\\";
    map.emplace("step " + std::to_string(i), m);
  }
  const std::string text = write_step_metadata(map);
  // The text's step order may differ from the map's insertion order, but the result is compared as
  // a map, so equal content reads back equal.
  EXPECT_EQ(parse_step_metadata_map(text), map);

  // The same map in another member order and another step order.
  EXPECT_EQ(parse_step_metadata_map(R"({"b":{"priority":1,"task_name":"y"},"a":{"task_name":"x"}})"),
            parse_step_metadata_map(R"({"a":{"task_name":"x"},"b":{"task_name":"y","priority":1}})"));
}

// A WorkflowError's message is its bare text, with the node named before the run; converted to a
// QueueError, it keeps that exact text as what() under kind StepUnavailable.
TEST(WorkflowErrors, ShowTheirTextAloneWithTheNodeFirst) {
  struct Case {
    WorkflowError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {WorkflowError::run_not_found("r1"), "workflow run not found: r1"},
      {WorkflowError::node_not_found("r1", "load"), "node 'load' not found in workflow run r1"},
      {WorkflowError::invalid_step_metadata("bad"), "invalid step_metadata: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.message(), c.text);
    const QueueError e = workflow_error_to_queue_error(c.error);
    EXPECT_EQ(e.kind(), QueueErrorKind::StepUnavailable);
    EXPECT_EQ(std::string(e.what()), c.text);
  }

  // require_node_updated takes whether an update touched a row; false becomes the node-not-found
  // error for that run and node.
  EXPECT_NO_THROW(require_node_updated(true, "r1", "load"));
  const QueueError missing = thrown([] { require_node_updated(false, "r1", "load"); });
  EXPECT_EQ(missing.kind(), QueueErrorKind::StepUnavailable);
  EXPECT_EQ(missing.message(), "node 'load' not found in workflow run r1");

  // Submitted metadata must be one JSON value followed only by whitespace; the 'x' at column 4
  // fails, and the error kind is StepUnavailable rather than the Serialization kind used for
  // stored rows.
  const QueueError submitted = thrown([] { parse_submitted_step_metadata("{} x"); });
  EXPECT_EQ(submitted.kind(), QueueErrorKind::StepUnavailable);
  EXPECT_EQ(submitted.message(), "invalid step_metadata: invalid JSON: trailing characters at line 1 column 4");
  // Trailing space, newline, carriage return and tab all count as whitespace, and an empty object
  // yields an empty map.
  EXPECT_TRUE(parse_submitted_step_metadata("{} \n\r\t").empty());
}

}  // namespace
}  // namespace tarvel
