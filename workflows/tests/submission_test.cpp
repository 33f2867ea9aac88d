// Submitting a workflow on every store: the run and nodes it leaves (read
// back through the store's own reads), the jobs it enqueues and their
// dependencies, the steps that get no job, definitions reused or refused,
// the refusals that write nothing, and two processes submitting the same
// new definition at once. A node insert failing half-way is made with a
// trigger, on the SQL stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "ops/workflow_fixture.h"
#include "support/processes.h"
#include "support/sql_only.h"
#include "workflows/run_lifecycle.h"
#include "workflows/submission.h"
#include "workflows/submit_error.h"

namespace tarvel {
namespace {

using ::tarvel::testing::WorkflowStoreTest;

// Copies the text's bytes as they are, with no terminator added.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The graph text of named nodes and (from, to) edges, in the given order.
Bytes graph(const std::vector<std::string>& nodes,
            const std::vector<std::pair<std::string, std::string>>& edges) {
  // Names go in unescaped, each node with a null payload and each edge with weight 1.0; a name
  // holding a quote has to be written as raw JSON, as the quoted-name test does.
  std::string out = "{\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"name\":\"") + nodes[i] + "\",\"payload\":null}";
  }
  out += "],\"edges\":[";
  for (size_t i = 0; i < edges.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"from\":\"") + edges[i].first + "\",\"to\":\"" + edges[i].second +
           "\",\"weight\":1.0}";
  }
  return bytes_of(out + "]}");
}

// a -> b -> c, every step with a task and a payload of its own.
WorkflowSubmission linear(std::string name = "w") {
  WorkflowSubmission s;
  s.name = std::move(name);
  s.dag_bytes = graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}});
  // Each step gets a task name and a payload, since a step missing from either map is refused (see
  // RefusalsWriteNothing).
  for (const char* step : {"a", "b", "c"}) {
    s.step_metadata[step].task_name = std::string("task_") + step;
    s.node_payloads[step] = bytes_of(std::string("payload ") + step);
  }
  return s;
}

// What a call throws: the text, and whether it was the submission's own
// refusal (the host's value error) rather than a QueueError.
struct Thrown {
  std::string text;
  bool own = false;
  bool operator==(const Thrown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Thrown& t) {
  return os << (t.own ? "own: " : "queue error: ") << t.text;
}
// Returns the empty Thrown (no text, own false) when the call returns, so tests compare with
// Thrown{} to mean success; exceptions of any other type pass through.
Thrown thrown_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const SubmitMessageError& e) {
    return {e.text(), true};
  } catch (const QueueError& e) {
    return {e.what(), false};
  }
  return {};
}

using ::tarvel::testing::JobPlace;

// Each test runs once per store kind; ws() takes an optional namespace, and probe() reads the
// store's jobs and dependency edges directly.
class Submission : public WorkflowStoreTest {
 protected:
  // Every run of the store, of any namespace; with a name, that name's runs.
  std::vector<WorkflowRun> runs(std::optional<std::string> name = std::nullopt) const {
    // A limit of 1000 from offset 0 is far above what any test here writes, so the list is whole.
    return storage_list_workflow_runs(ws(), WorkflowRunFilter{std::move(name), std::nullopt}, 1000, 0);
  }
  WorkflowRun stored(const std::string& run_id) const {
    auto found = storage_get_workflow_run(ws(), run_id);
    EXPECT_TRUE(found.has_value()) << run_id;
    // A missing run records a failure and yields a default run, so the test goes on to its other
    // checks.
    return found.value_or(WorkflowRun{});
  }
  std::optional<std::string> definition_id(const std::string& name) const {
    auto found = storage_get_workflow_definition_by_name(ws(), name, std::nullopt);
    return found ? std::optional(found->id) : std::nullopt;
  }
  // Counts the live jobs of the whole store, of every run and namespace.
  int64_t live_jobs() const { return probe().count_jobs(JobPlace::Live); }
  // The dependencies of the run's jobs as "job>depends_on", sorted.
  std::vector<std::string> dependencies(const std::string& run_id) const {
    // Keeps only edges whose dependent job belongs to one of this run's nodes, so jobs of other
    // runs in the same store don't show; sorting makes the result independent of the store's read
    // order.
    std::set<std::string> jobs;
    for (const WorkflowNode& n : storage_get_workflow_nodes(ws(), run_id)) {
      if (n.job_id) jobs.insert(*n.job_id);
    }
    std::vector<std::string> out;
    for (const auto& edge : probe().dependency_edges()) {
      if (jobs.count(edge.job_id)) out.push_back(edge.job_id + ">" + edge.depends_on);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Job job(const std::optional<std::string>& id) const {
    EXPECT_TRUE(id.has_value());
    // Any namespace, so jobs enqueued under "ns" are found from the default store handle.
    auto found = storage_get_job(storage(), id.value_or(""), NamespaceScope::any());
    EXPECT_TRUE(found.has_value()) << id.value_or("");
    return found.value_or(Job{});
  }
  WorkflowNode node_of(const std::string& run, const std::string& name) const {
    auto found = storage_get_workflow_node(ws(), run, name);
    EXPECT_TRUE(found.has_value()) << name;
    return found.value_or(WorkflowNode{});
  }
};

TEST_P(Submission, LinearGraphStoresRunNodesAndChainedJobs) {
  WorkflowSubmission s = linear();
  s.step_metadata["a"].queue = "fast";
  s.step_metadata["a"].priority = 7;
  s.step_metadata["a"].max_retries = 9;
  s.step_metadata["a"].timeout_ms = 1234;
  s.queue_default = "slow";
  s.default_timeout_seconds = 60;
  s.default_priority = -2;
  s.default_max_retries = 4;
  s.result_ttl_ms = 5000;
  s.params = "{\"k\":1}";
  // Submitted under namespace "ns"; the later reads check that the run is visible there and not
  // from "other".
  const SubmittedWorkflow done = submit_workflow_run(ws("ns"), s);

  const WorkflowRun run = stored(done.run_id);
  EXPECT_EQ(run.state, WorkflowState::Running);
  EXPECT_EQ(run.definition_id, done.definition_id);
  // A run starts running at its creation instant, not at a later write.
  EXPECT_EQ(run.started_at, run.created_at);
  EXPECT_EQ(run.completed_at, std::nullopt);
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.params, "{\"k\":1}");
  // Stored under the caller's namespace.
  EXPECT_TRUE(storage_get_workflow_run(ws("ns"), done.run_id).has_value());
  EXPECT_FALSE(storage_get_workflow_run(ws("other"), done.run_id).has_value());

  std::map<std::string, Job> jobs;
  for (const char* step : {"a", "b", "c"}) {
    const WorkflowNode node = node_of(done.run_id, step);
    EXPECT_EQ(node.status, NodeStatus::Pending) << step;
    jobs[step] = job(node.job_id);
    EXPECT_EQ(jobs[step].task_name, std::string("task_") + step);
    EXPECT_EQ(jobs[step].payload, bytes_of(std::string("payload ") + step));
    // Every job is scheduled at the run's creation instant, so none waits for a later time of its
    // own.
    EXPECT_EQ(jobs[step].scheduled_at, run.created_at);
    EXPECT_EQ(jobs[step].namespace_, "ns");
    EXPECT_EQ(jobs[step].result_ttl_ms, 5000);
  }
  // Node name first, then run id; this exact text is what read_workflow_job_link parses back.
  EXPECT_EQ(jobs["b"].metadata, "{\"workflow_node_name\":\"b\",\"workflow_run_id\":\"" + done.run_id + "\"}");
  EXPECT_EQ(dependencies(done.run_id), (std::vector<std::string>{jobs["b"].id + ">" + jobs["a"].id,
                                                                  jobs["c"].id + ">" + jobs["b"].id}));
  // From the step's settings, else the queue's.
  EXPECT_EQ(std::tie(jobs["a"].queue, jobs["a"].priority, jobs["a"].max_retries, jobs["a"].timeout_ms),
            std::make_tuple("fast", 7, 9, 1234));
  // b has no settings of its own, so it takes the defaults: queue "slow", priority -2, 4 retries,
  // and 60 seconds becoming 60000 ms.
  EXPECT_EQ(std::tie(jobs["b"].queue, jobs["b"].priority, jobs["b"].max_retries, jobs["b"].timeout_ms),
            std::make_tuple("slow", -2, 4, 60000));
  // a has no predecessor and gets no dependency; c waits on b's job.
  EXPECT_FALSE(jobs["a"].has_deps);
  EXPECT_TRUE(jobs["c"].has_deps);
}

// The jobs are enqueued together, each naming its predecessors' jobs of the
// same batch: in a diamond with a side step every job waits on exactly its
// predecessors' jobs.
TEST_P(Submission, JobsOfOneBatchDependOnTheirPredecessors) {
  WorkflowSubmission s;
  s.name = "diamond";
  // e is connected to nothing: it gets a job with no dependency, so the run has four edges and
  // five live jobs.
  s.dag_bytes = graph({"a", "b", "c", "d", "e"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}});
  for (const char* step : {"a", "b", "c", "d", "e"}) {
    s.step_metadata[step].task_name = "t";
    s.node_payloads[step] = bytes_of(step);
  }
  const SubmittedWorkflow done = submit_workflow_run(ws(), s);
  std::map<std::string, std::string> id;
  for (const char* step : {"a", "b", "c", "d", "e"}) id[step] = job(node_of(done.run_id, step).job_id).id;
  std::vector<std::string> want = {id["b"] + ">" + id["a"], id["c"] + ">" + id["a"], id["d"] + ">" + id["b"],
                                   id["d"] + ">" + id["c"]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dependencies(done.run_id), want);
  EXPECT_EQ(live_jobs(), 5);
}

TEST_P(Submission, DeferredAndCachedStepsGetNoJobAndNoDependents) {
  // Each case changes a fresh linear a -> b -> c submission, then checks the nodes and jobs it
  // left.
  struct Case {
    const char* what;
    std::function<void(WorkflowSubmission&)> arrange;
    std::function<void(const std::string& run)> check;
  };
  const std::vector<Case> cases = {
      {"b deferred, without payload or settings",
       [](WorkflowSubmission& s) {
         // A deferred step needs neither payload nor settings; it is stored pending with no job,
         // and c, whose only predecessor has no job, is enqueued with no dependency at all.
         s.deferred_node_names = {"b"};
         s.node_payloads.erase("b");
         s.step_metadata.erase("b");
       },
       [&](const std::string& run) {
         const WorkflowNode b = node_of(run, "b");
         EXPECT_EQ(std::tie(b.status, b.job_id), std::make_tuple(NodeStatus::Pending, std::nullopt));
         EXPECT_TRUE(node_of(run, "a").job_id.has_value());
         EXPECT_FALSE(job(node_of(run, "c").job_id).has_deps);
         EXPECT_EQ(dependencies(run), std::vector<std::string>{});
       }},
      {"a cached", [](WorkflowSubmission& s) { s.cache_hit_nodes = {{"a", "h"}}; },
       [&](const std::string& run) {
         // A cache hit is stored as CacheHit with its hash, no job, and completed_at at the run's
         // creation; b then waits on nothing, leaving c>b as the only edge.
         const WorkflowNode a = node_of(run, "a");
         EXPECT_EQ(std::tie(a.status, a.result_hash, a.job_id),
                   std::make_tuple(NodeStatus::CacheHit, "h", std::nullopt));
         EXPECT_EQ(a.completed_at, stored(run).created_at);
         const Job b = job(node_of(run, "b").job_id);
         EXPECT_FALSE(b.has_deps);
         EXPECT_EQ(dependencies(run), std::vector<std::string>{job(node_of(run, "c").job_id).id + ">" + b.id});
       }},
      {"a both deferred and cached",
       [](WorkflowSubmission& s) {
         // When a step is both deferred and cached, the cache hit wins: the node is CacheHit with
         // the hash.
         s.deferred_node_names = {"a"};
         s.cache_hit_nodes = {{"a", "h2"}};
       },
       [&](const std::string& run) {
         const WorkflowNode a = node_of(run, "a");
         EXPECT_EQ(std::tie(a.status, a.result_hash), std::make_tuple(NodeStatus::CacheHit, "h2"));
       }},
      {"names outside the graph are ignored",
       [](WorkflowSubmission& s) {
         // Deferred, cached and payload names that aren't steps change nothing, so both edges of
         // the linear graph remain.
         s.deferred_node_names = {"zz"};
         s.cache_hit_nodes = {{"yy", "h"}};
         s.node_payloads["xx"] = {};
       },
       [&](const std::string& run) { EXPECT_EQ(dependencies(run).size(), 2u); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Each case uses its own name ("w0", "w1", ...), since changed settings under "w" version 1
    // would be refused as a different graph.
    WorkflowSubmission s = linear("w" + std::to_string(i));
    cases[i].arrange(s);
    const SubmittedWorkflow done = submit_workflow_run(ws(), s);
    EXPECT_EQ(stored(done.run_id).state, WorkflowState::Running);
    cases[i].check(done.run_id);
  }
}

TEST_P(Submission, EmptyGraphQuotedStepNameAndSaturatedDefaultTimeout) {
  WorkflowSubmission empty;
  empty.name = "empty";
  empty.dag_bytes = graph({}, {});
  const SubmittedWorkflow none = submit_workflow_run(ws(), empty);
  // A run with no nodes stays Running after submit; nothing here finalizes it.
  EXPECT_EQ(stored(none.run_id).state, WorkflowState::Running);
  EXPECT_EQ(storage_get_workflow_nodes(ws(), none.run_id), std::vector<WorkflowNode>{});

  WorkflowSubmission quoted;
  quoted.name = "quoted";
  // Raw JSON, because graph() doesn't escape the quotes in the name.
  quoted.dag_bytes = bytes_of(R"({"nodes":[{"name":"say \"hi\"","payload":null}],"edges":[]})");
  quoted.step_metadata["say \"hi\""].task_name = "t";
  quoted.node_payloads["say \"hi\""] = {};
  // This many seconds overflows int64 when turned into milliseconds; the job's timeout saturates
  // at int64 max instead of wrapping.
  quoted.default_timeout_seconds = std::numeric_limits<int64_t>::max() / 1000 + 1;
  const SubmittedWorkflow done = submit_workflow_run(ws(), quoted);
  const Job j = job(node_of(done.run_id, "say \"hi\"").job_id);
  // The quotes in the node name are escaped inside the job's metadata JSON.
  EXPECT_EQ(j.metadata,
            "{\"workflow_node_name\":\"say \\\"hi\\\"\",\"workflow_run_id\":\"" + done.run_id + "\"}");
  EXPECT_EQ(j.timeout_ms, std::numeric_limits<int64_t>::max());
}

TEST_P(Submission, DefinitionIsReusedForEqualSettingsAndRefusedForAnotherGraph) {
  WorkflowSubmission first = linear();
  first.step_metadata = parse_submitted_step_metadata(
      R"({"a":{"task_name":"task_a","priority":1},"b":{"task_name":"task_b"},"c":{"task_name":"task_c"}})");
  WorkflowSubmission again = first;
  // The second form differs in key order, whitespace and an explicit null queue, yet reuses the
  // definition, so settings are compared after parsing, not as text.
  again.step_metadata = parse_submitted_step_metadata(
      "{ \"c\": {\"task_name\": \"task_c\"},\n \"b\": {\"task_name\": \"task_b\", \"queue\": null},"
      " \"a\": {\"priority\": 1, \"task_name\": \"task_a\"} }");
  const SubmittedWorkflow one = submit_workflow_run(ws(), first);
  const SubmittedWorkflow two = submit_workflow_run(ws(), again);
  EXPECT_EQ(one.definition_id, two.definition_id);
  EXPECT_NE(one.run_id, two.run_id);
  EXPECT_EQ(definition_id("w"), one.definition_id);
  // Two runs exist: each accepted submission makes its own run, even on one definition.
  EXPECT_EQ(runs().size(), 2u);

  // The same text is thrown for a different graph and for different step settings, both counting
  // as a different definition.
  const std::string refusal =
      "workflow 'w' version 1 already exists with a different graph; submit under a new version instead of "
      "reusing this one";
  WorkflowSubmission longer = first;
  // A single trailing space is enough for a refusal: the graph text is compared byte for byte.
  longer.dag_bytes.push_back(' ');
  WorkflowSubmission other_settings = first;
  other_settings.step_metadata["b"].timeout_ms = 1;
  for (const WorkflowSubmission* s : {&longer, &other_settings}) {
    EXPECT_EQ(thrown_by([&] { submit_workflow_run(ws(), *s); }), (Thrown{refusal, true}));
  }
  // The refusals added no run; the 6 live jobs are the three of each accepted run.
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_EQ(live_jobs(), 6);
  EXPECT_EQ(storage_get_workflow_definition_by_name(ws(), "w", 1)->id, one.definition_id);
  // Another version is another definition, and the latest.
  longer.version = 2;
  // Version 2 makes a new definition, and a lookup by name without a version now returns it.
  const std::string second = submit_workflow_run(ws(), longer).definition_id;
  EXPECT_NE(second, one.definition_id);
  EXPECT_EQ(definition_id("w"), second);
}

// Each refusal comes before anything is written.
TEST_P(Submission, RefusalsWriteNothing) {
  // A run in namespace "other", used later as a parent that namespace "mine" can't see.
  storage_insert_workflow_run(ws("other"), run("foreign"));
  // 256 bytes, one past the 255-byte limit on names and step names.
  const std::string long_name(256, 'n');
  struct Case {
    std::function<void(WorkflowSubmission&)> arrange;
    Thrown expected;
    bool prefix_only = false;
  };
  // Cases marked prefix_only compare only the fixed start of the text, since the rest comes from
  // the parser; a failed DAG build reports, in one of its cases, a missing edge endpoint as the
  // full text "Node not found: x".
  const std::vector<Case> cases = {
      {[](auto& s) { s.node_payloads.erase("b"); }, {"step 'b' missing from node_payloads", true}},
      {[](auto& s) { s.step_metadata.erase("c"); }, {"step 'c' missing from step_metadata", true}},
      {[](auto& s) { s.dag_bytes = {0xff}; },
       {"serialization error: workflow DAG is not valid UTF-8: ", false}, true},
      {[](auto& s) { s.dag_bytes = bytes_of("[1"); },
       {"serialization error: failed to deserialize workflow DAG: ", false}, true},
      {[](auto& s) { s.dag_bytes = graph({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}); },
       {"serialization error: failed to build DAG: ", false}, true},
      {[](auto& s) { s.dag_bytes = graph({"a", "b", "c"}, {{"a", "x"}}); },
       {"serialization error: failed to build DAG: Node not found: x", false}},
      {[&](auto& s) { s.name = long_name; }, {"name must be at most 255 bytes (got 256)", true}},
      {[](auto& s) { s.name = std::string("w\0x", 3); }, {"name must not contain a NUL character", true}},
      {[&](auto& s) {
         // The long name is also given a task and a payload, so the step-name length check is what
         // refuses it.
         s.dag_bytes = graph({long_name}, {});
         s.step_metadata[long_name].task_name = "t";
         s.node_payloads[long_name] = {};
       },
       {"step name must be at most 255 bytes (got 256)", true}},
      {[](auto& s) { s.dag_bytes = bytes_of(R"({"nodes":[{"name":"a\u0000","payload":null}],"edges":[]})"); },
       {"step name must not contain a NUL character", true}},
      {[](auto& s) { s.step_metadata["a"].task_name = std::string("t\0", 2); },
       {"task_name of step 'a' must not contain a NUL character", true}},
      {[](auto& s) { s.params = std::string("{\0}", 3); }, {"params must not contain a NUL character", true}},
  };
  // Each case starts from a fresh linear submission under name "w", so nothing left by an earlier
  // refusal can be reused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.text);
    WorkflowSubmission s = linear();
    c.arrange(s);
    Thrown got = thrown_by([&] { submit_workflow_run(ws(), s); });
    // Cuts the text to the expected prefix's length before comparing.
    if (c.prefix_only) got.text = got.text.substr(0, std::min(got.text.size(), c.expected.text.size()));
    EXPECT_EQ(got, c.expected);
  }
  // No definition, for "w" or the long name, and no job was written by any refusal.
  EXPECT_EQ(definition_id("w"), std::nullopt);
  EXPECT_EQ(definition_id(long_name), std::nullopt);
  EXPECT_EQ(live_jobs(), 0);

  // A parent run the store cannot see fails at the run insert, after the
  // definition was stored.
  WorkflowSubmission child = linear();
  // The parent lives in namespace "other" while the child is submitted under "mine".
  child.parent_run_id = "foreign";
  EXPECT_EQ(thrown_by([&] { submit_workflow_run(ws("mine"), child); }),
            (Thrown{"parent workflow run not found: foreign", false}));
  // The definition written before the failed run insert stays, but no run or job is added: the
  // only run is still "foreign".
  EXPECT_TRUE(definition_id("w").has_value());
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].id, "foreign");
  EXPECT_EQ(live_jobs(), 0);
}

// Two processes submitting one new name and version at once: both succeed,
// on one definition.
TEST_P(Submission, ProcessesRacingOnANewDefinitionBothSucceed) {
  // Repeated rounds, each with a new name, make it more likely that the two submissions overlap at
  // least once.
  constexpr int kRounds = 15;
  constexpr int kProcesses = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "race-" + std::to_string(round);
    close_store();  // no pool thread may live across the fork
    // Each process opens its own store; the shared pointer is captured by value so that store
    // lives as long as the returned call that uses it.
    const int failed = ::tarvel::testing::failed_processes_run_when_ready(kProcesses, [&] {
      auto mine = std::make_shared<Storage>(open_again());
      return std::function<void()>(
          [&, mine] { submit_workflow_run(WorkflowStore{*mine, "a"}, linear(name)); });
    });
    // The parent's store is reopened only after the children are done, since the fork must happen
    // with it closed.
    reopen_store();
    ASSERT_EQ(failed, 0);
    const std::optional<std::string> definition = definition_id(name);
    ASSERT_TRUE(definition.has_value());
    const std::vector<WorkflowRun> made = runs(name);
    // Both processes made a run, and both runs point at the one stored definition.
    EXPECT_EQ(made.size(), static_cast<size_t>(kProcesses));
    for (const WorkflowRun& r : made) {
      EXPECT_EQ(r.definition_id, *definition);
      EXPECT_EQ(r.state, WorkflowState::Running);
    }
  }
}

// The same race with two graphs: whichever definition is stored first, the
// other submission is refused with the different-graph text, never with
// the store's key error, and only the winner's run is written.
TEST_P(Submission, ProcessesRacingWithDifferentGraphsOneIsRefused) {
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "split-" + std::to_string(round);
    close_store();
    // Process 1 raises c's priority, so the two submissions define different graphs under one name
    // and version.
    const int failed = ::tarvel::testing::failed_processes_run_at_once(2, [&](int i) {
      const Storage mine = open_again();
      WorkflowSubmission s = linear(name);
      if (i == 1) s.step_metadata["c"].priority = 3;
      const Thrown got = thrown_by([&] { submit_workflow_run(WorkflowStore{mine, "a"}, s); });
      const std::string refusal = "workflow '" + name +
                                  "' version 1 already exists with a different graph; submit under a new "
                                  "version instead of reusing this one";
      // Anything but success or the different-graph refusal, a key error included, fails the
      // process.
      if (got != Thrown{} && got != Thrown{refusal, true}) throw std::runtime_error(got.text);
    });
    reopen_store();
    ASSERT_EQ(failed, 0);
    const std::optional<std::string> definition = definition_id(name);
    ASSERT_TRUE(definition.has_value());
    const std::vector<WorkflowRun> made = runs(name);
    // Only the winner's run is written; the refused one leaves nothing.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].definition_id, *definition);
  }
}

// A run cancelled while it is being submitted (a parent's cancellation
// reaches it while still pending) stays cancelled: the submission's last
// write does not set it running over the cancellation, and the jobs it made
// after the cancellation read the run are cancelled with its nodes.
TEST_P(Submission, ARunCancelledDuringItsSubmissionStaysCancelled) {
  WorkflowSubmission s = linear();
  // Called after the jobs are enqueued; it cancels every run in the store, and here that is only
  // the run being submitted.
  s.jobs_written = [&] {
    for (const WorkflowRun& r : runs()) cancel_workflow_run(ws(), r.id);
  };
  const std::string run_id = submit_workflow_run(ws(), s).run_id;
  // The cancellation holds: the submission's final write doesn't set the run running over it.
  EXPECT_EQ(stored(run_id).state, WorkflowState::Cancelled);
  const std::vector<WorkflowNode> nodes = storage_get_workflow_nodes(ws(), run_id);
  ASSERT_EQ(nodes.size(), 3u);
  // Every node, its job included, is skipped and cancelled along with the run.
  for (const WorkflowNode& n : nodes) {
    EXPECT_EQ(n.status, NodeStatus::Skipped) << n.node_name;
    EXPECT_EQ(job(n.job_id).status, JobStatus::Cancelled) << n.node_name;
  }
}

// Each test above runs on every store kind in kStoreKinds.
INSTANTIATE_TEST_SUITE_P(Stores, Submission, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

// A node insert refused by a trigger: the run ends failed with the store's
// error, the nodes are stored together or not at all, and the jobs
// enqueued before the node write stay.
class SubmissionSql : public ::tarvel::testing::SqlOnly<Submission> {};

TEST_P(SubmissionSql, FailedNodeInsertLeavesTheRunFailedNoNodeAndTheJobsInPlace) {
  // Postgres needs a trigger function; SQLite gets the condition and the RAISE inside the trigger
  // itself.
  if (pg()) {
    exec(
        "CREATE FUNCTION refuse_node_b() RETURNS trigger AS $body$ BEGIN IF NEW.node_name = 'b' THEN "
        "RAISE EXCEPTION 'node b refused'; END IF; RETURN NEW; END $body$ LANGUAGE plpgsql");
    exec(
        "CREATE TRIGGER refuse_b BEFORE INSERT ON workflow_nodes FOR EACH ROW EXECUTE FUNCTION "
        "refuse_node_b()");
  } else {
    exec(
        "CREATE TRIGGER refuse_b BEFORE INSERT ON workflow_nodes WHEN NEW.node_name = 'b' BEGIN "
        "SELECT RAISE(ABORT, 'node b refused'); END");
  }
  // Submitting reaches the node write, where b's insert is refused.
  const Thrown got = thrown_by([&] { submit_workflow_run(ws(), linear()); });
  // The trigger's failure comes back as a QueueError carrying the store's text, not as the
  // submission's own refusal.
  EXPECT_FALSE(got.own);
  EXPECT_NE(got.text.find("node b refused"), std::string::npos) << got.text;

  ASSERT_EQ(runs().size(), 1u);
  const WorkflowRun run = runs()[0];
  EXPECT_EQ(run.state, WorkflowState::Failed);
  // The run's stored error is the same text the call threw.
  EXPECT_EQ(run.error, got.text);
  EXPECT_TRUE(run.completed_at.has_value());
  // a's node, inserted before b's, is gone too: the nodes are written together or not at all.
  EXPECT_TRUE(storage_get_workflow_nodes(ws(), run.id).empty());
  // Every job was enqueued before the node write failed; nothing is rolled back.
  EXPECT_EQ(live_jobs(), 3);
}

// A run cancelled before its node write failed stays cancelled.
TEST_P(SubmissionSql, AFailedSubmissionOfACancelledRunLeavesItCancelled) {
  // This trigger refuses every node insert, whatever its name.
  if (pg()) {
    exec(
        "CREATE FUNCTION refuse_nodes() RETURNS trigger AS $body$ BEGIN RAISE EXCEPTION 'nodes refused'; END "
        "$body$ LANGUAGE plpgsql");
    exec("CREATE TRIGGER refuse BEFORE INSERT ON workflow_nodes FOR EACH ROW EXECUTE FUNCTION refuse_nodes()");
  } else {
    exec("CREATE TRIGGER refuse BEFORE INSERT ON workflow_nodes BEGIN SELECT RAISE(ABORT, 'nodes refused'); END");
  }
  WorkflowSubmission s = linear();
  // The run is cancelled after its jobs are enqueued and before its nodes are written.
  s.jobs_written = [&] {
    for (const WorkflowRun& r : runs()) cancel_workflow_run(ws(), r.id);
  };
  const Thrown got = thrown_by([&] { submit_workflow_run(ws(), s); });
  EXPECT_NE(got.text.find("nodes refused"), std::string::npos) << got.text;
  ASSERT_EQ(runs().size(), 1u);
  // The failure doesn't overwrite the cancellation: the run stays Cancelled with no error.
  EXPECT_EQ(runs()[0].state, WorkflowState::Cancelled);
  EXPECT_EQ(runs()[0].error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Stores, SubmissionSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

// ---- the graph loader and the job metadata, without a store ------------------------------

TEST(LoadWorkflowDag, StepsInTopologicalOrderWithPredecessorsInEdgeOrder) {
  // d's edges arrive c first, then a; b and c become ready together and
  // are taken by name.
  const WorkflowSteps steps =
      load_workflow_dag(graph({"d", "c", "b", "a"}, {{"c", "d"}, {"a", "b"}, {"a", "c"}, {"a", "d"}}));
  // Nodes listed d, c, b, a still come out in graph order, so input order doesn't set the step
  // order.
  const WorkflowSteps expected = {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"c", "a"}}};
  EXPECT_EQ(steps, expected);
  // An empty graph gives no steps.
  EXPECT_EQ(load_workflow_dag(graph({}, {})), WorkflowSteps{});
}

TEST(WorkflowJobMetadata, TwoMembersNodeNameFirstEscaped) {
  EXPECT_EQ(workflow_job_metadata("r1", "b"), R"({"workflow_node_name":"b","workflow_run_id":"r1"})");
  // Quotes, backslashes and newlines in either value are escaped as JSON.
  EXPECT_EQ(workflow_job_metadata("r\\1", "a\"\n"),
            R"({"workflow_node_name":"a\"\n","workflow_run_id":"r\\1"})");
  WorkflowNode with_job;
  with_job.job_id = "j";
  // Only nodes with a job id contribute one; nodes without a job are skipped.
  EXPECT_EQ(collect_child_job_ids({WorkflowNode{}, with_job, WorkflowNode{}}), std::vector<std::string>{"j"});
}

}  // namespace
}  // namespace tarvel
