// The workflow store through storage_ops.h, on every store: every
// operation, the records it leaves (read back past the operations: NULL or
// a missing field for absent values, the run's namespace), the namespace
// rules by kind of operation, the fan-out guard, the listings' pages,
// prefix reads, the batch insert, rows an older writer left (SQL), the
// Redis key layout, and the table of what the Redis store answers
// otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "ops/workflow_fixture.h"

namespace tarvel {
namespace {

using sql::SqlValue;
using ::tarvel::testing::WorkflowStoreTest;

// An empty subclass that gives the parameterized suite its own name; the instantiation at the end
// of the first namespace block runs every test of this suite once per kind in kStoreKinds, and
// each test reaches the store only through the fixture's helpers such as ws, run, node and
// stored_run.
class WorkflowStore_ : public WorkflowStoreTest {};

// The text of what `call` throws; empty when it throws nothing.
std::string error_of(const std::function<void()>& call) {
  // Only QueueError is caught; any other exception escapes to gtest and fails the test there.
  // Returning an empty string when nothing throws means a check such as rfind("storage error: ",
  // 0) == 0 fails on "", so a call that should throw but does not is still caught.
  try {
    call();
  } catch (const QueueError& e) {
    return e.what();
  }
  return "";
}

// The names are sorted so the checks never depend on the order in which a store hands back a run's
// nodes; callers compare against sorted literals such as {"m", "n"}.
std::vector<std::string> names_of(const std::vector<WorkflowNode>& nodes) {
  std::vector<std::string> out;
  for (const WorkflowNode& n : nodes) out.push_back(n.node_name);
  std::sort(out.begin(), out.end());
  return out;
}

// Unlike names_of, the store's order is kept, because the listing tests compare that order against
// created_at descending, then id descending.
std::vector<std::string> ids_of(const std::vector<WorkflowRun>& runs) {
  std::vector<std::string> out;
  for (const WorkflowRun& r : runs) out.push_back(r.id);
  return out;
}

// One run has every optional field set and goes to the store without a namespace; the other has
// only the helper's defaults and goes to namespace a. Each must read back equal to what was
// written, and the raw rows must show NULL for what was never set.
TEST_P(WorkflowStore_, RunsAndNodesAreStoredAsGivenWithNullForAbsentValues) {
  WorkflowRun full = run("r1", 1000);
  full.params = "{\"x\":1}";
  full.started_at = 900;
  full.completed_at = 1100;
  full.error = "boom";
  full.parent_run_id = "p";
  full.parent_node_name = "spawn";
  storage_insert_workflow_run(ws(), full);
  const WorkflowRun bare = run("r2", 1000);
  storage_insert_workflow_run(ws("a"), bare);

  EXPECT_EQ(storage_get_workflow_run(ws(), "r1"), full);
  EXPECT_EQ(storage_get_workflow_run(ws("a"), "r2"), bare);
  // The row's fields in order are id, definition_id, params, state, started_at, completed_at,
  // error, parent_run_id, parent_node_name, created_at. The run helper's defaults show up here as
  // definition d1 and state running.
  const WorkflowRunRow r2{"r2",         "d1",         std::nullopt, "running",    std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1000};
  EXPECT_EQ(stored_run("r2"), r2);
  // A run stored without a namespace leaves the namespace column absent rather than holding an
  // empty name.
  EXPECT_EQ(stored_namespace("r1"), std::nullopt);
  EXPECT_EQ(stored_namespace("r2"), "a");
  // The child lookup goes by parent id alone: no run "p" exists, yet the run naming it as parent
  // is returned.
  EXPECT_EQ(storage_get_child_workflow_runs(ws(), "p"), std::vector<WorkflowRun>{full});

  WorkflowNode sparse = node("r1", "n");
  storage_insert_workflow_node(ws(), sparse);
  EXPECT_EQ(stored_node("r1", "n"), row_of(sparse));
  // Every optional field is set, some to zero or the empty string. This tells a value written as
  // zero apart from one never written.
  WorkflowNode rich = node("r1", "m", NodeStatus::CacheHit);
  rich.job_id = "j";
  rich.result_hash = "h";
  rich.fan_out_count = 0;
  rich.started_at = 0;
  rich.completed_at = 5;
  rich.error = "";
  rich.compensation_job_id = "cj";
  rich.compensation_started_at = 6;
  rich.compensation_completed_at = 7;
  rich.compensation_error = "ce";
  storage_insert_workflow_node(ws(), rich);
  EXPECT_EQ(stored_node("r1", "m"), row_of(rich));  // 0 and "" kept as given
  EXPECT_EQ(storage_get_workflow_node(ws(), "r1", "m"), rich);
  // Both nodes of r1 are listed, whatever their status. The store's order is removed by sorting.
  EXPECT_EQ(names_of(storage_get_workflow_nodes(ws(), "r1")), (std::vector<std::string>{"m", "n"}));

  // Run updates write their columns; an absent error clears the stored one.
  storage_update_workflow_run_state(ws(), "r1", WorkflowState::Compensating, std::nullopt);
  // This overwrites the completed_at of 1100 given at insert. The state update just above passed
  // no error, so the stored "boom" is cleared, as the expected row's error field shows.
  storage_set_workflow_run_completed_at(ws(), "r1", 2000);
  WorkflowRunRow expected{"r1", "d1",         "{\"x\":1}", "compensating", 900,
                          2000, std::nullopt, "p",         "spawn",        1000};
  EXPECT_EQ(stored_run("r1"), expected);
  // The state is stored as its snake_case text, so CompensationFailed reads back as
  // "compensation_failed" in the raw row.
  storage_update_workflow_run_state(ws(), "r1", WorkflowState::CompensationFailed, std::string("why"));
  expected.state = "compensation_failed";
  expected.error = "why";
  EXPECT_EQ(stored_run("r1"), expected);

  // A second run or node of a stored key fails with the store's error (on
  // Redis it writes over the first: see KeptDifferencesOfTheRedisStore).
  if (on_redis()) return;
  const std::string dup_run = error_of([&] { storage_insert_workflow_run(ws(), bare); });
  // Only the prefix is pinned, because the text after "storage error: " comes from the database
  // and differs from one store to another.
  EXPECT_EQ(dup_run.rfind("storage error: ", 0), 0u) << dup_run;
  const std::string dup_node = error_of([&] { storage_insert_workflow_node(ws(), node("r1", "n")); });
  EXPECT_EQ(dup_node.rfind("storage error: ", 0), 0u) << dup_node;
}

// Each setter writes exactly its columns, whatever the status was.
TEST_P(WorkflowStore_, NodeSettersWriteTheirColumns) {
  storage_insert_workflow_run(ws(), run("r"));
  // The fourth case's lambda captures this by reference, so the expected model keeps result_hash
  // on Redis and clears it elsewhere.
  const bool keeps_result_hash = on_redis();
  // In each case, call runs the setter against the store and change applies the same edit to the
  // expected node. The two must agree field for field after every step.
  struct Case {
    const char* what;
    std::function<void(const WorkflowStore&)> call;
    std::function<void(WorkflowNode&)> change;
  };
  // The cases run in order on one node, and each change builds on the ones before it. For example,
  // by "fail" the expected node already holds job j1, started_at 10 and completed_at 21. Inside
  // the lambdas, the comma operator joins several assignments into one statement.
  const std::vector<Case> cases = {
      {"job id", [](auto& s) { storage_set_workflow_node_job_id(s, "r", "n", "j1"); },
       [](WorkflowNode& n) { n.job_id = "j1"; }},
      {"running", [](auto& s) { storage_set_workflow_node_running(s, "r", "n", 10); },
       [](WorkflowNode& n) { n.status = NodeStatus::Running, n.started_at = 10; }},
      {"complete with hash",
       [](auto& s) { storage_complete_workflow_node(s, "r", "n", 20, std::string("h")); },
       [](WorkflowNode& n) { n.status = NodeStatus::Completed, n.completed_at = 20, n.result_hash = "h"; }},
      {"complete without hash clears it (Redis: keeps it)",
       [](auto& s) { storage_complete_workflow_node(s, "r", "n", 21, std::nullopt); },
       [&](WorkflowNode& n) {
         n.completed_at = 21;
         if (!keeps_result_hash) n.result_hash.reset();
       }},
      {"fail", [](auto& s) { storage_fail_workflow_node(s, "r", "n", "bad"); },
       [](WorkflowNode& n) { n.status = NodeStatus::Failed, n.error = "bad"; }},
      {"status", [](auto& s) { storage_set_workflow_node_status(s, "r", "n", NodeStatus::WaitingApproval); },
       [](WorkflowNode& n) { n.status = NodeStatus::WaitingApproval; }},
      {"fan-out count", [](auto& s) { storage_set_workflow_node_fan_out_count(s, "r", "n", 3); },
       [](WorkflowNode& n) { n.status = NodeStatus::Running, n.fan_out_count = 3; }},
      {"compensating", [](auto& s) { storage_set_workflow_node_compensating(s, "r", "n", "cj", 30); },
       [](WorkflowNode& n) {
         n.status = NodeStatus::Compensating, n.compensation_job_id = "cj", n.compensation_started_at = 30;
       }},
      {"compensation failed",
       [](auto& s) { storage_set_workflow_node_compensation_failed(s, "r", "n", "oops", 40); },
       [](WorkflowNode& n) {
         n.status = NodeStatus::CompensationFailed, n.compensation_completed_at = 40,
         n.compensation_error = "oops";
       }},
      {"compensated", [](auto& s) { storage_set_workflow_node_compensated(s, "r", "n", 50); },
       [](WorkflowNode& n) { n.status = NodeStatus::Compensated, n.compensation_completed_at = 50; }},
  };
  // The node starts from the helper's defaults and is the single record that every case changes.
  WorkflowNode expected = node("r", "n");
  storage_insert_workflow_node(ws(), expected);
  // After checking the setter's effect, each step deletes the node, calls the setter again to see
  // the not-found error and that no row appears, and then reinserts the accumulated expected node
  // so the next case starts from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.call(ws());
    c.change(expected);
    EXPECT_EQ(stored_node("r", "n"), row_of(expected));
    // The same setter on a node that does not exist finds none, and makes
    // none.
    delete_nodes();
    // The message names both the node and the run, and the run id is not quoted.
    EXPECT_EQ(error_of([&] { c.call(ws()); }), "node 'n' not found in workflow run r");
    EXPECT_EQ(stored_node("r", "n"), std::nullopt);
    // Reinserting expected with every field set so far puts back the exact state the next case's
    // comparison assumes.
    storage_insert_workflow_node(ws(), expected);
  }
}

// Stores with namespace a, b and none over runs stored under a and under
// none: the store without a namespace sees both, a sees its own, b neither.
TEST_P(WorkflowStore_, NamespaceVisibilityByKindOfOperation) {
  // ra is stored under namespace a at 2000 and rn under no namespace at 1000. Each gets a child
  // created at 500 in its parent's namespace, and two nodes, "p" and "p[0]".
  storage_insert_workflow_run(ws("a"), run("ra", 2000));
  storage_insert_workflow_run(ws(), run("rn", 1000));
  for (const char* r : {"ra", "rn"}) {
    WorkflowRun child = run(std::string("child-") + r, 500);
    child.parent_run_id = r;
    storage_insert_workflow_run(std::string(r) == "ra" ? ws("a") : ws(), child);
    // The nodes go through the store without a namespace, which checks nothing, as the end of this
    // test shows, so they are written whatever the run's namespace.
    storage_insert_workflow_node(ws(), node(r, "p"));
    storage_insert_workflow_node(ws(), node(r, "p[0]"));
  }
  struct Case {
    const char* store;
    NamespaceScope scope;
    const char* run;
    bool visible;
  };
  // These are the six pairs of store and run named in the comment above the test. The
  // namespace-less store sees both runs, store a sees only ra, and store b sees neither.
  const std::vector<Case> cases = {
      {"none", NamespaceScope(), "ra", true},
      {"none", NamespaceScope(), "rn", true},
      {"a", "a", "ra", true},
      {"a", "a", "rn", false},
      {"b", "b", "ra", false},
      {"b", "b", "rn", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("store ") + c.store + ", run " + c.run);
    // A plain string such as "a" in the table becomes a NamespaceScope, and ws builds the store
    // for that scope.
    const WorkflowStore s = ws(c.scope);
    const std::string id = c.run;
    // The snapshots are dereferenced without a check. This relies on each earlier iteration
    // leaving the run and its node p in place.
    const WorkflowRunRow before = *stored_run(id);
    const WorkflowNodeRow node_before = *stored_node(id, "p");

    // Readers: the run and its nodes, or none.
    EXPECT_EQ(storage_get_workflow_run(s, id).has_value(), c.visible);
    // Each parent has exactly one child, inserted above, so a visible run shows 1 and a hidden one
    // 0.
    EXPECT_EQ(storage_get_child_workflow_runs(s, id).size(), c.visible ? 1u : 0u);
    // A limit of 10 holds every run stored here: two parents, two children, and at most three
    // sub-runs added by earlier visible cases. The count of the id is therefore exact.
    const std::vector<std::string> listed = ids_of(storage_list_workflow_runs(s, {}, 10, 0));
    EXPECT_EQ(std::count(listed.begin(), listed.end(), id), c.visible ? 1 : 0);
    const std::vector<std::string> after = ids_of(storage_list_workflow_runs_after(s, {}, 10, std::nullopt));
    EXPECT_EQ(std::count(after.begin(), after.end(), id), c.visible ? 1 : 0);
    EXPECT_EQ(storage_get_workflow_node(s, id, "p").has_value(), c.visible);
    // The count of 2 holds only if no earlier case left the new- or batch- nodes behind. The
    // cleanup at the end of each iteration is what keeps this true.
    EXPECT_EQ(storage_get_workflow_nodes(s, id).size(), c.visible ? 2u : 0u);
    // The prefix "p[" matches "p[0]" but not "p", so a visible run yields exactly one node.
    EXPECT_EQ(storage_get_workflow_nodes_with_prefix(s, id, "p[").size(), c.visible ? 1u : 0u);

    // Run updates succeed either way and change only a visible run.
    storage_update_workflow_run_state(s, id, WorkflowState::Cancelled, std::string("x"));
    storage_set_workflow_run_completed_at(s, id, 77);
    const WorkflowRunRow now = *stored_run(id);
    EXPECT_EQ(now.state == "cancelled" && now.completed_at == 77, c.visible);
    if (!c.visible) {
      EXPECT_EQ(now, before);
    }
    // The state is set back to Running through the namespace-less store so the transition below
    // has its expected state, whether or not the update above landed.
    storage_update_workflow_run_state(ws(), id, WorkflowState::Running, std::nullopt);
    const WorkflowRunRow running = *stored_run(id);
    // The transition answers true only when it wrote something, so its result equals the run's
    // visibility.
    EXPECT_EQ(storage_transition_workflow_run(
                  s, id, {{WorkflowState::Running}, WorkflowState::Completed, std::nullopt, 78}),
              c.visible);
    if (!c.visible) EXPECT_EQ(stored_run(id), running);
    // The run goes back to Running so the next case's snapshot and checks start from the same
    // state.
    storage_update_workflow_run_state(ws(), id, WorkflowState::Running, std::nullopt);

    if (c.visible) {
      storage_set_workflow_node_running(s, id, "p", 5);
      EXPECT_EQ(stored_node(id, "p")->status, "running");
      // A running node is unfinished, so finalizing it succeeds and moves it to completed.
      EXPECT_TRUE(storage_finalize_fan_out_node(s, id, "p", true, std::nullopt, 6));
      storage_insert_workflow_node(s, node(id, std::string("new-") + c.store));
      storage_insert_workflow_node_batch(s, {node(id, std::string("batch-") + c.store)});
      WorkflowRun sub = run(id + "-sub-" + c.store);
      sub.parent_run_id = id;
      storage_insert_workflow_run(s, sub);
      // The sub-run takes the store's namespace. For the namespace-less store, name() is nullopt,
      // which matches the absent namespace column.
      EXPECT_EQ(stored_namespace(sub.id), c.scope.name());
      delete_nodes(id, {"p", "p[0]"});
    } else {
      // Node updates: node-not-found, exactly as for a missing node.
      EXPECT_EQ(error_of([&] { storage_set_workflow_node_running(s, id, "p", 5); }),
                "node 'p' not found in workflow run " + id);
      EXPECT_EQ(error_of([&] { storage_fail_workflow_node(s, id, "p", "e"); }),
                "node 'p' not found in workflow run " + id);
      // Finalizing a hidden node answers false instead of throwing, just as for a missing node.
      EXPECT_FALSE(storage_finalize_fan_out_node(s, id, "p", true, std::nullopt, 6));
      EXPECT_EQ(stored_node(id, "p"), node_before);
      // Inserts: nothing written.
      EXPECT_EQ(error_of([&] { storage_insert_workflow_node(s, node(id, "q")); }),
                "workflow run not found: " + id);
      EXPECT_EQ(error_of([&] { storage_insert_workflow_node_batch(s, {node(id, "q")}); }),
                "workflow run not found: " + id);
      EXPECT_FALSE(stored_node(id, "q"));
      WorkflowRun sub = run(id + "-sub");
      sub.parent_run_id = id;
      EXPECT_EQ(error_of([&] { storage_insert_workflow_run(s, sub); }),
                "parent workflow run not found: " + id);
      EXPECT_FALSE(stored_run(sub.id));
    }
    // Cleanup for the next case, which dereferences stored_node(id, "p") and expects exactly two
    // nodes under the run.
    reset_nodes(id);
  }

  // A run id stored under another namespace is not taken over: on Redis
  // the insert says so, on SQL the key is the store's error.
  const std::string taken = error_of([&] { storage_insert_workflow_run(ws("b"), run("ra", 1)); });
  if (on_redis()) {
    EXPECT_EQ(taken, "workflow run id already taken: ra");
  } else {
    EXPECT_EQ(taken.rfind("storage error: ", 0), 0u) << taken;
  }
  EXPECT_EQ(stored_run("ra")->created_at, 2000);

  // Without a namespace nothing is checked: a missing run takes nodes and
  // parents, and a node update of it finds no node.
  storage_insert_workflow_node(ws(), node("ghost", "n"));
  WorkflowRun orphan = run("orphan");
  orphan.parent_run_id = "ghost";
  storage_insert_workflow_run(ws(), orphan);
  EXPECT_EQ(error_of([&] { storage_set_workflow_node_status(ws(), "nowhere", "n", NodeStatus::Skipped); }),
            "node 'n' not found in workflow run nowhere");
}

// For each status, a node named after that status is finalized. Only a node that has not finished
// (completed, failed, skipped or cache hit) changes.
TEST_P(WorkflowStore_, FinalizeFanOutNodeChangesAnUnfinishedNodeOnce) {
  storage_insert_workflow_run(ws(), run("r"));
  struct Case {
    NodeStatus from;
    bool changes;
  };
  const std::vector<Case> cases = {
      {NodeStatus::Pending, true},         {NodeStatus::Running, true},
      {NodeStatus::WaitingApproval, true}, {NodeStatus::Compensating, true},
      {NodeStatus::Compensated, true},     {NodeStatus::CompensationFailed, true},
      {NodeStatus::Completed, false},      {NodeStatus::Failed, false},
      {NodeStatus::Skipped, false},        {NodeStatus::CacheHit, false},
  };
  for (const Case& c : cases) {
    const std::string name(node_status_name(c.from));
    SCOPED_TRACE(name);
    storage_insert_workflow_node(ws(), node("r", name, c.from));
    const WorkflowNodeRow before = *stored_node("r", name);
    // The call passes success true, no error and time 500, so a changed node must end as completed
    // at 500.
    EXPECT_EQ(storage_finalize_fan_out_node(ws(), "r", name, true, std::nullopt, 500), c.changes);
    if (!c.changes) {
      EXPECT_EQ(stored_node("r", name), before);
      continue;
    }
    // Only status and completed_at may differ from the snapshot. Every other field stays as
    // stored.
    WorkflowNodeRow done = before;
    done.status = "completed";
    done.completed_at = 500;
    EXPECT_EQ(stored_node("r", name), done);
    // The second call finds it finished and changes nothing.
    EXPECT_FALSE(storage_finalize_fan_out_node(ws(), "r", name, false, std::nullopt, 600));
    EXPECT_EQ(stored_node("r", name), done);
  }

  // A failure writes the default error and no completed_at.
  storage_insert_workflow_node(ws(), node("r", "f", NodeStatus::Running));
  // The time 700 is passed, yet the expected row built from the node helper carries no
  // completed_at, because a failure writes none.
  EXPECT_TRUE(storage_finalize_fan_out_node(ws(), "r", "f", false, std::nullopt, 700));
  WorkflowNode failed = node("r", "f", NodeStatus::Failed);
  failed.error = "fan-out child failed";
  EXPECT_EQ(stored_node("r", "f"), row_of(failed));
  storage_insert_workflow_node(ws(), node("r", "g", NodeStatus::Running));
  // A given error replaces the default text "fan-out child failed".
  EXPECT_TRUE(storage_finalize_fan_out_node(ws(), "r", "g", false, std::string("child 3"), 700));
  EXPECT_EQ(stored_node("r", "g")->error, "child 3");
  // A missing node answers false, not an error, and no node is created for it.
  EXPECT_FALSE(storage_finalize_fan_out_node(ws(), "r", "missing", true, std::nullopt, 700));
  EXPECT_EQ(stored_node("r", "missing"), std::nullopt);
}

// A run leaves a state once: the transition writes state, error and
// completed_at together only from an expected state, so an end decided
// before a cancellation does not write over it, and of two ends only the
// first lands. The run moves between the state listings with it.
TEST_P(WorkflowStore_, TransitionChangesARunOnlyFromAnExpectedState) {
  // The stored error "old" must be replaced by the transition's "boom".
  WorkflowRun r = run("r");
  r.error = "old";
  storage_insert_workflow_run(ws(), r);
  const WorkflowRunTransition end{{WorkflowState::Running}, WorkflowState::Failed, std::string("boom"), 500};
  EXPECT_TRUE(storage_transition_workflow_run(ws(), "r", end));
  // Since the run never recorded a start, started_at stays NULL. completed_at is the transition's
  // 500.
  WorkflowRunRow expected{"r", "d1", std::nullopt, "failed", std::nullopt, 500, "boom", std::nullopt, std::nullopt,
                          1000};
  EXPECT_EQ(stored_run("r"), expected);
  // The second end finds the run ended and changes nothing.
  EXPECT_FALSE(storage_transition_workflow_run(
      ws(), "r", {{WorkflowState::Running}, WorkflowState::Completed, std::nullopt, 600}));
  EXPECT_EQ(stored_run("r"), expected);
  // The filter holds the definition name first and the state second, so this lists runs by state
  // alone.
  const auto listed = [&](WorkflowState state) {
    return ids_of(storage_list_workflow_runs(ws(), {std::nullopt, state}, 10, 0));
  };
  EXPECT_EQ(listed(WorkflowState::Failed), std::vector<std::string>{"r"});
  EXPECT_TRUE(listed(WorkflowState::Running).empty());

  // Any of several states; without completed_at the stored one stays; an
  // absent error clears the stored one.
  EXPECT_TRUE(storage_transition_workflow_run(
      ws(), "r",
      {{WorkflowState::Failed, WorkflowState::CompletedWithFailures}, WorkflowState::Compensating, std::nullopt,
       std::nullopt}));
  expected.state = "compensating";
  expected.error = std::nullopt;
  EXPECT_EQ(stored_run("r"), expected);
  EXPECT_EQ(listed(WorkflowState::Compensating), std::vector<std::string>{"r"});

  // A cancelled run stays cancelled; a missing run and an empty list of
  // states change nothing.
  storage_update_workflow_run_state(ws(), "r", WorkflowState::Cancelled, std::nullopt);
  expected.state = "cancelled";
  // Cancelled is in none of the expected lists, so no end state can replace it.
  for (WorkflowState to : {WorkflowState::Completed, WorkflowState::Failed, WorkflowState::Compensated}) {
    EXPECT_FALSE(storage_transition_workflow_run(
        ws(), "r", {{WorkflowState::Running, WorkflowState::Compensating}, to, std::nullopt, 700}));
  }
  // An empty list of expected states matches no run.
  EXPECT_FALSE(storage_transition_workflow_run(ws(), "r", {{}, WorkflowState::Completed, std::nullopt, 700}));
  EXPECT_EQ(stored_run("r"), expected);
  EXPECT_FALSE(storage_transition_workflow_run(
      ws(), "missing", {{WorkflowState::Running}, WorkflowState::Completed, std::nullopt, 700}));
  EXPECT_EQ(stored_run("missing"), std::nullopt);
}

// The prefix is matched exactly: no wildcard, case counts, a backslash is
// a backslash.
TEST_P(WorkflowStore_, PrefixReadsMatchTheNameExactly) {
  // The names hold an underscore, a percent sign and a backslash, which act as wildcard and escape
  // characters in SQL LIKE patterns, along with an uppercase variant and a non-ASCII letter. If
  // the wildcards worked, "a_b[" would also match "axb[0]" and "p%[" would match "pq[0]".
  storage_insert_workflow_run(ws(), run("r"));
  const std::vector<std::string> names = {"a_b[0]", "a_b[1]",  "axb[0]",  "A_b[0]",  "a_b",   "p%[0]",
                                          "pq[0]",  "p%",      "q\\[0]",  "q\\[1]",  "qx[0]", "q[0]",
                                          "é[0]",   "child_0", "child_1", "Child_2", "childX"};
  for (const std::string& n : names) storage_insert_workflow_node(ws(), node("r", n));
  struct Case {
    std::string prefix;
    std::vector<std::string> found;
  };
  // In each case only the listed names may match. For example, "child_" must leave out "childX"
  // (underscore taken literally) and "Child_2" (case counts).
  const std::vector<Case> cases = {
      {"a_b[", {"a_b[0]", "a_b[1]"}},
      {"p%[", {"p%[0]"}},
      {"q\\[", {"q\\[0]", "q\\[1]"}},
      {"é[", {"é[0]"}},
      {"a_b[0]", {"a_b[0]"}},
      {"a_b[0]x", {}},
      {"child_", {"child_0", "child_1"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_of(storage_get_workflow_nodes_with_prefix(ws(), "r", c.prefix)), c.found) << c.prefix;
  }
  // The empty prefix matches all 17 names.
  EXPECT_EQ(storage_get_workflow_nodes_with_prefix(ws(), "r", "").size(), names.size());
  // A run with no nodes gives an empty result instead of an error.
  EXPECT_TRUE(storage_get_workflow_nodes_with_prefix(ws(), "other", "a").empty());
}

TEST_P(WorkflowStore_, BatchInsertStoresAllOrNothing) {
  // Run r lives in namespace a and run rb in namespace b, so a batch through store a can reach
  // only r.
  storage_insert_workflow_run(ws("a"), run("r"));
  storage_insert_workflow_run(ws("b"), run("rb"));
  storage_insert_workflow_node(ws("a"), node("r", "stored"));

  // An empty batch is accepted and writes nothing.
  storage_insert_workflow_node_batch(ws("a"), {});
  EXPECT_EQ(count_nodes(), 1);

  // The second node repeats a stored (run, name): the first is not kept
  // (on Redis both are written: see KeptDifferencesOfTheRedisStore).
  if (!on_redis()) {
    // The batch is written as a unit on the SQL stores: the new c[0] is rolled back along with the
    // duplicate, leaving one node.
    const std::string dup = error_of(
        [&] { storage_insert_workflow_node_batch(ws("a"), {node("r", "c[0]"), node("r", "stored")}); });
    EXPECT_EQ(dup.rfind("storage error: ", 0), 0u) << dup;
    EXPECT_EQ(count_nodes(), 1);
  }

  // A node of a run in another namespace fails the batch before it writes.
  EXPECT_EQ(
      error_of([&] { storage_insert_workflow_node_batch(ws("a"), {node("r", "c[0]"), node("rb", "c[1]")}); }),
      "workflow run not found: rb");
  EXPECT_EQ(count_nodes(), 1);

  std::vector<WorkflowNode> children;
  // Fifty children, c[0] to c[49], plus the one stored node make 51.
  for (int i = 0; i < 50; ++i) children.push_back(node("r", "c[" + std::to_string(i) + "]"));
  storage_insert_workflow_node_batch(ws("a"), children);
  EXPECT_EQ(count_nodes(), 51);
  EXPECT_EQ(stored_node("r", "c[49]"), row_of(children.back()));
}

// The batch setters write every node that exists, whatever happens to the
// others, and name the first that does not; a run hidden from the store's
// namespace changes nothing.
TEST_P(WorkflowStore_, BatchSettersWriteEveryNodeThatExists) {
  storage_insert_workflow_run(ws("a"), run("r"));
  storage_insert_workflow_node_batch(ws("a"), {node("r", "c[0]"), node("r", "c[1]"), node("r", "c[2]")});
  // The read goes through the store without a namespace, which sees run r whatever store wrote it.
  const auto job_of = [&](const std::string& name) { return storage_get_workflow_node(ws(), "r", name)->job_id; };

  // Store b cannot see r, so the first named node is reported as missing and neither job id is
  // written.
  EXPECT_EQ(error_of([&] {
              storage_set_workflow_node_job_ids(ws("b"), "r", {{"c[0]", "hidden"}, {"c[1]", "hidden"}});
            }),
            "node 'c[0]' not found in workflow run r");
  EXPECT_EQ(job_of("c[0]"), std::nullopt);

  // c[0] and c[2] are written on either side of the missing "gone". Only the first missing name,
  // "gone", is reported, not "also gone". c[1] is not in the list and keeps no job.
  EXPECT_EQ(error_of([&] {
              storage_set_workflow_node_job_ids(
                  ws("a"), "r", {{"c[0]", "j0"}, {"gone", "jx"}, {"c[2]", "j2"}, {"also gone", "jy"}});
            }),
            "node 'gone' not found in workflow run r");
  EXPECT_EQ(job_of("c[0]"), "j0");
  EXPECT_EQ(job_of("c[1]"), std::nullopt);
  EXPECT_EQ(job_of("c[2]"), "j2");
  EXPECT_EQ(count_nodes(), 3);  // a missing node is not made

  // c[2]'s job j2 is overwritten with j2b, and setting job ids leaves the status at Pending.
  storage_set_workflow_node_job_ids(ws("a"), "r", {{"c[1]", "j1"}, {"c[2]", "j2b"}});
  EXPECT_EQ(job_of("c[1]"), "j1");
  EXPECT_EQ(job_of("c[2]"), "j2b");
  EXPECT_EQ(storage_get_workflow_node(ws(), "r", "c[1]")->status, NodeStatus::Pending);

  // Completions: each as complete_workflow_node writes it.
  EXPECT_EQ(error_of([&] { storage_complete_workflow_nodes(ws("b"), "r", {{"c[0]", "h"}}, 70); }),
            "node 'c[0]' not found in workflow run r");
  EXPECT_EQ(storage_get_workflow_node(ws(), "r", "c[0]")->status, NodeStatus::Pending);
  // "gone" comes first, yet c[0] and c[1] after it are still completed at 80.
  EXPECT_EQ(error_of([&] {
              storage_complete_workflow_nodes(ws("a"), "r", {{"gone", "hx"}, {"c[0]", "h0"}, {"c[1]", "h1"}}, 80);
            }),
            "node 'gone' not found in workflow run r");
  // The still-pending c[2] serves as a template. For each completed node, the template takes that
  // node's name, id and job, and name[2] picks the digit from "c[0]" or "c[1]" to build the hashes
  // "h0" and "h1".
  for (const char* name : {"c[0]", "c[1]"}) {
    WorkflowNode expected = *storage_get_workflow_node(ws(), "r", "c[2]");
    expected.node_name = name;
    expected.status = NodeStatus::Completed;
    expected.completed_at = 80;
    expected.result_hash = std::string("h") + name[2];
    expected.job_id = job_of(name);
    expected.id = storage_get_workflow_node(ws(), "r", name)->id;
    EXPECT_EQ(stored_node("r", name), row_of(expected)) << name;
  }
  // c[2] was not in the completion list, so it stays Pending.
  EXPECT_EQ(storage_get_workflow_node(ws(), "r", "c[2]")->status, NodeStatus::Pending);

  // Running: as set_workflow_node_running writes it.
  EXPECT_EQ(error_of([&] { storage_set_workflow_nodes_running(ws("b"), "r", {"c[2]"}, 60); }),
            "node 'c[2]' not found in workflow run r");
  // The snapshot confirms that the hidden call left c[2] Pending with its job j2b. It is also the
  // base for the expected running node.
  WorkflowNode expected = *storage_get_workflow_node(ws(), "r", "c[2]");
  EXPECT_EQ(expected.status, NodeStatus::Pending);
  // With the missing name first, c[2] is still set running at 60 and only started_at changes.
  EXPECT_EQ(error_of([&] { storage_set_workflow_nodes_running(ws("a"), "r", {"gone", "c[2]"}, 60); }),
            "node 'gone' not found in workflow run r");
  expected.status = NodeStatus::Running;
  expected.started_at = 60;
  EXPECT_EQ(stored_node("r", "c[2]"), row_of(expected));
}

TEST_P(WorkflowStore_, DefinitionsByIdNameAndVersion) {
  // The definition carries a NUL byte in dag_data, plus a quote, a backslash and a newline in the
  // task name and a quoted step key. All of these must round-trip exactly. Its created_at equals
  // its version.
  auto definition = [](std::string id, std::string name, int32_t version) {
    WorkflowDefinition d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.version = version;
    d.dag_data = Bytes{'{', '\0', '}'};
    StepMetadata step;
    step.task_name = "t\"\\\n";
    step.priority = -1;
    step.timeout_ms = 30000;
    d.step_metadata["s \"1\""] = step;
    d.created_at = version;
    return d;
  };
  // Versions are inserted in the order 1, 10, 2 so that the latest lookup must compare
  // numerically: 10 beats 2, although as text "10" sorts before "2".
  for (int32_t v : {1, 10, 2})
    storage_insert_workflow_definition(ws("a"), definition("d" + std::to_string(v), "etl", v));
  storage_insert_workflow_definition(ws(), definition("other", "etl2", 99));

  // Lookups through the namespace-less store and through store b both find definitions stored
  // under a, so definition reads are not limited by namespace.
  EXPECT_EQ(storage_get_workflow_definition_by_name(ws(), "etl", std::nullopt), definition("d10", "etl", 10));
  EXPECT_EQ(storage_get_workflow_definition_by_name(ws("b"), "etl", 2), definition("d2", "etl", 2));
  EXPECT_EQ(storage_get_workflow_definition_by_name(ws(), "etl", 3), std::nullopt);
  EXPECT_EQ(storage_get_workflow_definition_by_name(ws(), "nope", std::nullopt), std::nullopt);
  EXPECT_EQ(storage_get_workflow_definition(ws("b"), "d1"), definition("d1", "etl", 1));
  EXPECT_EQ(storage_get_workflow_definition(ws(), "d3"), std::nullopt);

  // A second definition of a stored name and version is answered, not
  // thrown, and leaves the first; a stored id with another pair is the
  // store's error.
  EXPECT_FALSE(storage_insert_workflow_definition(ws(), definition("d11", "etl", 10)));
  EXPECT_EQ(storage_get_workflow_definition_by_name(ws(), "etl", 10), definition("d10", "etl", 10));
  EXPECT_EQ(storage_get_workflow_definition(ws(), "d11"), std::nullopt);
  // Only the SQL stores are checked for a duplicate id here.
  if (!on_redis()) {
    const std::string dup_id =
        error_of([&] { storage_insert_workflow_definition(ws(), definition("d10", "etl", 11)); });
    EXPECT_EQ(dup_id.rfind("storage error: ", 0), 0u) << dup_id;
  }
}

// Rows written by hand, as an older writer or another tool would leave
// them, with the columns' defaults (the Redis read rules:
// RedisWorkflowFields).
class WorkflowSqlRows : public WorkflowStoreTest {};

// These rows are written with raw SQL through exec, so this suite runs only on the SQL kinds,
// leaving out every column that has a default.
TEST_P(WorkflowSqlRows, RowsLeftByOtherWritersReadBack) {
  exec(
      "INSERT INTO workflow_definitions (id, name, dag_data, step_metadata, created_at) VALUES ('d', 'n', "
      "$1, "
      "'{}', 1)",
      {SqlValue::bytes(Bytes{'{', '}'})});
  // A definition row without a version reads back as version 1.
  EXPECT_EQ(storage_get_workflow_definition(ws(), "d")->version, 1);
  exec("INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ('plain', 'd', 1)");
  // A run row without a state, and one whose state text is not a known state ("archived"), both
  // read back as Pending.
  EXPECT_EQ(storage_get_workflow_run(ws(), "plain")->state, WorkflowState::Pending);
  exec("INSERT INTO workflow_runs (id, definition_id, state, created_at) VALUES ('old', 'd', 'archived', 1)");
  EXPECT_EQ(storage_get_workflow_run(ws(), "old")->state, WorkflowState::Pending);
  // Node rows without a status, or with unknown status text such as "done", read back as Pending
  // through both the full listing and the prefix read.
  exec("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n1', 'old', 'a')");
  exec("INSERT INTO workflow_nodes (id, run_id, node_name, status) VALUES ('n2', 'old', 'b', 'done')");
  for (const WorkflowNode& n : storage_get_workflow_nodes(ws(), "old"))
    EXPECT_EQ(n.status, NodeStatus::Pending);
  EXPECT_EQ(storage_get_workflow_nodes_with_prefix(ws(), "old", "b")[0].status, NodeStatus::Pending);

  exec(
      "INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) VALUES "
      "('bad', "
      "'n', 2, $1, $2, 1)",
      {SqlValue::bytes(Bytes{'{', '}'}), SqlValue::text("{\"s\":{\"queue\":\"q\"}}")});
  // Every definition read path (by id, by name latest and by name and version) must fail the same
  // way on the bad step_metadata.
  for (const auto& read : std::vector<std::function<void()>>{
           [&] { storage_get_workflow_definition(ws(), "bad"); },
           [&] { storage_get_workflow_definition_by_name(ws(), "n", std::nullopt); },
           [&] { storage_get_workflow_definition_by_name(ws(), "n", 2); }}) {
    const std::string e = error_of(read);
    EXPECT_EQ(
        e.rfind("serialization error: failed to deserialize step_metadata: missing field `task_name`", 0), 0u)
        << e;
  }
}

// Runs of several definitions and versions, many sharing created_at.
TEST_P(WorkflowStore_, ListingsPageWithoutRepeatsOrGaps) {
  // Two versions of "etl" and one of "other", so a name filter has several definitions to combine.
  put_definition("v1", "etl", 1);
  put_definition("v2", "etl", 2);
  put_definition("o", "other", 1);
  // On Redis a name lists the runs of its highest version only.
  const bool latest_version_only = on_redis();
  std::vector<WorkflowRun> all;
  for (int i = 0; i < 12; ++i) {
    // Because 7 and 12 share no factor, (i*7)%12 visits 0 to 11 once each, giving run-a to run-l
    // in scrambled order. For example, i=1 gives run-h at 1010 on v2. created_at cycles 1000,
    // 1010, 1020, so four runs share each value. Runs 0, 3, 6 and 9 use o; 2, 4, 8 and 10 use v1;
    // the rest use v2. Runs 0, 4 and 8 are Failed.
    WorkflowRun r = run("run-" + std::string(1, static_cast<char>('a' + (i * 7) % 12)), 1000 + (i % 3) * 10,
                        i % 3 == 0 ? "o" : (i % 2 == 0 ? "v1" : "v2"));
    if (i % 4 == 0) r.state = WorkflowState::Failed;
    storage_insert_workflow_run(ws("a"), r);
    all.push_back(r);
  }
  // This run sits in namespace b, so none of the namespace-a listings below may include it.
  storage_insert_workflow_run(ws("b"), run("elsewhere", 1010, "v1"));
  // Expected order: created_at descending, then id descending.
  auto sorted = [](std::vector<WorkflowRun> runs) {
    std::sort(runs.begin(), runs.end(), [](const WorkflowRun& x, const WorkflowRun& y) {
      return x.created_at != y.created_at ? x.created_at > y.created_at : x.id > y.id;
    });
    return ids_of(runs);
  };
  struct Case {
    const char* what;
    WorkflowRunFilter filter;
    std::function<bool(const WorkflowRun&)> keeps;
  };
  const std::vector<Case> cases = {
      {"all", {}, [](const WorkflowRun&) { return true; }},
      {"every version of a name",
       {"etl", std::nullopt},
       [&](const WorkflowRun& r) {
         // On Redis, "etl" means its highest version, v2. Elsewhere it means every run not of
         // definition o.
         return latest_version_only ? r.definition_id == "v2" : r.definition_id != "o";
       }},
      {"state",
       {std::nullopt, WorkflowState::Failed},
       [](const WorkflowRun& r) { return r.state == WorkflowState::Failed; }},
      {"name and state",
       {"etl", WorkflowState::Running},
       [&](const WorkflowRun& r) {
         return (latest_version_only ? r.definition_id == "v2" : r.definition_id != "o") &&
                r.state == WorkflowState::Running;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WorkflowRun> kept;
    for (const WorkflowRun& r : all) {
      if (c.keeps(r)) kept.push_back(r);
    }
    const std::vector<std::string> expected = sorted(kept);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> by_offset;
    std::vector<std::string> by_cursor;
    std::optional<KeysetCursor> cursor;
    // Ten pages of two leave room for 20 rows, more than the 12 runs, so the trailing pages must
    // come back empty. The offset and cursor listings advance in step, and the cursor keeps the
    // last row's created_at and id. An empty page leaves the cursor unchanged.
    for (int64_t offset = 0; offset < 20; offset += 2) {
      for (const WorkflowRun& r : storage_list_workflow_runs(ws("a"), c.filter, 2, offset))
        by_offset.push_back(r.id);
      const std::vector<WorkflowRun> page = storage_list_workflow_runs_after(ws("a"), c.filter, 2, cursor);
      for (const WorkflowRun& r : page) by_cursor.push_back(r.id);
      if (!page.empty()) cursor = KeysetCursor{page.back().created_at, page.back().id};
    }
    EXPECT_EQ(by_offset, expected);
    EXPECT_EQ(by_cursor, expected);
  }
  // A page hands back whole runs.
  EXPECT_EQ(storage_list_workflow_runs(ws("b"), {}, 5, 0),
            std::vector<WorkflowRun>{run("elsewhere", 1010, "v1")});
}

// Filter first, then page: a page before the last is never short, whatever
// the index holds that the filters drop (runs of another namespace or
// state, a run whose record is gone).
TEST_P(WorkflowStore_, RunPagesAreFullUntilTheLast) {
  put_definition("w1", "w", 1);
  std::vector<WorkflowRun> runs;
  for (int i = 0; i < 40; ++i) {
    // Every fourth run elsewhere; states alternate; pairs share created_at.
    WorkflowRun r = run(fmt::format("run-{:02}", i), 1000 + i / 2, "w1");
    r.state = i % 2 == 0 ? WorkflowState::Running : WorkflowState::Failed;
    // Runs with i%4==3 are odd, so all ten runs in b are Failed and the thirty in a alternate
    // between Running and Failed.
    storage_insert_workflow_run(i % 4 == 3 ? ws("b") : ws("a"), r);
    runs.push_back(r);
  }
  // A run of definition zz, which is not yet stored, created at 5000 so it would sort first. Name
  // filters cannot match it until zz is put below.
  storage_insert_workflow_run(ws("a"), run("other-def", 5000, "zz"));
  struct Case {
    const char* what;
    NamespaceScope scope;
    WorkflowRunFilter filter;
  };
  const std::vector<Case> cases = {
      {"name and state, namespace a", "a", {"w", WorkflowState::Running}},
      {"name and state, no namespace", NamespaceScope(), {"w", WorkflowState::Failed}},
      {"state, namespace a", "a", {std::nullopt, WorkflowState::Failed}},
      {"name, namespace b", "b", {"w", std::nullopt}},
      {"everything, namespace a", "a", {}},
  };
  // The filters are mirrored in memory: namespace by the same i%4 rule, then state, then removed
  // records. All 40 runs are of w1, so the name filter "w" drops none of them.
  auto expected_for = [&](const Case& c, const std::set<std::string>& gone) {
    std::vector<WorkflowRun> kept;
    for (size_t i = 0; i < runs.size(); ++i) {
      const WorkflowRun& r = runs[i];
      const std::string ns = i % 4 == 3 ? "b" : "a";
      if (c.scope.name() && *c.scope.name() != ns) continue;
      if (c.filter.state && r.state != *c.filter.state) continue;
      if (gone.count(r.id) != 0) continue;
      kept.push_back(r);
    }
    const WorkflowRun other = run("other-def", 5000, "zz");
    // The extra run counts only without a name filter, in scope a or no scope (value_or maps no
    // namespace to "a"), and when any state filter equals its state.
    if (!c.filter.definition_name && c.scope.name().value_or("a") == "a" &&
        (!c.filter.state || *c.filter.state == other.state))
      kept.push_back(other);
    std::sort(kept.begin(), kept.end(), [](const WorkflowRun& x, const WorkflowRun& y) {
      return x.created_at != y.created_at ? x.created_at > y.created_at : x.id > y.id;
    });
    return kept;
  };
  auto check = [&](const std::set<std::string>& gone) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<WorkflowRun> expected = expected_for(c, gone);
      std::vector<WorkflowRun> paged;
      // Pages of five are read until one is short. That short page must sit at offset (size/5)*5.
      // For example, Running in namespace a gives the 20 even runs: pages at 0, 5, 10 and 15 are
      // full, and the empty page at 20 gives 20/5 = 4 on both sides.
      for (int64_t offset = 0;; offset += 5) {
        const std::vector<WorkflowRun> page = storage_list_workflow_runs(ws(c.scope), c.filter, 5, offset);
        paged.insert(paged.end(), page.begin(), page.end());
        if (page.size() < 5) {
          EXPECT_EQ(offset / 5, static_cast<int64_t>(expected.size()) / 5) << "short page at " << offset;
          break;
        }
      }
      EXPECT_EQ(ids_of(paged), ids_of(expected));
      // Comparing whole records, not just ids, checks that each listed run carries every field as
      // written.
      EXPECT_EQ(paged, expected);
      // Offset 100 is past every filtered set, so the listing is empty instead of failing.
      EXPECT_TRUE(storage_list_workflow_runs(ws(c.scope), c.filter, 5, 100).empty());
    }
  };
  check({});
  // Records gone from under the index (on Redis the index keeps the ids).
  delete_run_record("run-20");
  delete_run_record("run-05");
  // The removed records must be skipped while pages still fill to five. Offsets count filtered
  // rows, not index entries.
  check({"run-20", "run-05"});
  // A name with no definition lists nothing.
  EXPECT_TRUE(storage_list_workflow_runs(ws(), {"nope", std::nullopt}, 5, 0).empty());
  // A name whose runs are fewer than those of the state: read through the
  // name's runs, the state still holds.
  put_definition("zz", "z", 1);
  for (const auto& [state, expected] : std::vector<std::pair<WorkflowState, std::vector<std::string>>>{
           {WorkflowState::Running, {"other-def"}}, {WorkflowState::Failed, {}}}) {
    SCOPED_TRACE(workflow_state_name(state));
    EXPECT_EQ(ids_of(storage_list_workflow_runs(ws("a"), {"z", state}, 5, 0)), expected);
    EXPECT_EQ(ids_of(storage_list_workflow_runs_after(ws("a"), {"z", state}, 5, std::nullopt)), expected);
  }
}

// What the Redis store answers otherwise than the SQL stores, case by case,
// each seen through the operations and the records left.
TEST_P(WorkflowStore_, KeptDifferencesOfTheRedisStore) {
  put_definition("v1", "etl", 1);
  put_definition("v2", "etl", 2);
  storage_insert_workflow_run(ws(), run("old-version", 1000, "v1"));
  storage_insert_workflow_run(ws(), run("new-version", 1001, "v2"));
  storage_insert_workflow_run(ws(), run("r"));
  // Each node is rendered as one line of status, job, hash, error and completed_at, with "-" for
  // an absent field and "none" for a missing node, so SQL and Redis results compare as plain text.
  auto row_text = [&](const std::string& name) {
    const std::optional<WorkflowNodeRow> n = stored_node("r", name);
    if (!n) return std::string("none");
    return fmt::format("{} job={} hash={} error={} at={}", n->status, n->job_id.value_or("-"),
                       n->result_hash.value_or("-"), n->error.value_or("-"),
                       n->completed_at ? std::to_string(*n->completed_at) : "-");
  };
  // Any storage error becomes the bare text "storage error", because the database's own wording
  // differs between SQL stores. Other QueueErrors come back whole.
  auto failure_or = [](const std::function<std::string()>& observe) {
    try {
      return observe();
    } catch (const QueueError& e) {
      const std::string text = e.what();
      return text.rfind("storage error: ", 0) == 0 ? std::string("storage error") : text;
    }
  };
  struct Case {
    const char* what;
    std::function<std::string()> observe;
    std::string sql;
    std::string redis;
  };
  const std::vector<Case> cases = {
      {"a name lists the runs of every version (Redis: the highest only)",
       [&] {
         std::string ids;
         for (const WorkflowRun& r : storage_list_workflow_runs(ws(), {"etl", std::nullopt}, 10, 0))
           ids += r.id + " ";
         for (const WorkflowRun& r :
              storage_list_workflow_runs_after(ws(), {"etl", std::nullopt}, 10, std::nullopt))
           ids += r.id + " ";
         return ids;
       },
       "new-version old-version new-version old-version ", "new-version new-version "},
      {"completing without a result hash clears it (Redis: keeps it)",
       [&] {
         WorkflowNode n = node("r", "done");
         n.result_hash = "h0";
         storage_insert_workflow_node(ws(), n);
         storage_complete_workflow_node(ws(), "r", "done", 5, std::nullopt);
         return row_text("done");
       },
       "completed job=- hash=- error=- at=5", "completed job=- hash=h0 error=- at=5"},
      {"finishing a succeeded fan-out keeps its error (Redis: deletes it)",
       [&] {
         WorkflowNode n = node("r", "fan", NodeStatus::Running);
         n.error = "earlier";
         storage_insert_workflow_node(ws(), n);
         storage_finalize_fan_out_node(ws(), "r", "fan", true, std::nullopt, 6);
         return row_text("fan");
       },
       "completed job=- hash=- error=earlier at=6", "completed job=- hash=- error=- at=6"},
      {"a node over a stored one is the store's error (Redis: writes over it)",
       [&] {
         WorkflowNode n = node("r", "twice");
         n.job_id = "j1";
         n.result_hash = "h1";
         storage_insert_workflow_node(ws(), n);
         return failure_or([&] {
           WorkflowNode again = node("r", "twice", NodeStatus::Running);
           again.job_id = "j2";
           storage_insert_workflow_node(ws(), again);
           return row_text("twice");
         });
       },
       "storage error", "running job=j2 hash=h1 error=- at=-"},
      {"a run over a stored id is the store's error (Redis: writes over it)",
       [&] {
         return failure_or([&] {
           // The same id is reinserted with another definition, time and state. On Redis all three
           // replace the first record's values.
           WorkflowRun again = run("r", 2000, "v2");
           again.state = WorkflowState::Failed;
           storage_insert_workflow_run(ws(), again);
           const WorkflowRunRow stored = *stored_run("r");
           return fmt::format("{} {} {}", stored.state, stored.definition_id, stored.created_at);
         });
       },
       "storage error", "failed v2 2000"},
      {"stored step metadata that does not read names the field its own way",
       [&] {
         // The bad metadata is written raw past the store, into the Redis hash field or the SQL
         // column. Only the message up to the field name is compared.
         put_definition("bad", "bad", 1);
         const std::string text = "{\"s\":{\"queue\":\"q\"}}";
         if (on_redis()) {
           redis_conn().command({"HSET", wf_keys().wf_definition("bad"), "step_metadata", text});
         } else {
           exec("UPDATE workflow_definitions SET step_metadata = $1 WHERE id = 'bad'", {SqlValue::text(text)});
         }
         const std::string e = error_of([&] { storage_get_workflow_definition(ws(), "bad"); });
         return e.substr(0, e.find(" `task_name`"));  // the reader's position may follow
       },
       "serialization error: failed to deserialize step_metadata: missing field",
       "serialization error: invalid workflow_definitions.step_metadata: missing field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.observe(), on_redis() ? c.redis : c.sql);
  }
}

// The batch records of jobs' starts and ends change a node only while it
// waits on its job: one that ended meanwhile (skipped by a cancellation)
// keeps what it has, and only a missing node is an error.
TEST_P(WorkflowStore_, BatchRecordsOfJobsChangeOnlyOpenNodes) {
  storage_insert_workflow_run(ws(), run("r"));
  // All ten node statuses, so every status is tried against every batch record.
  const std::vector<NodeStatus> statuses = {
      NodeStatus::Pending,         NodeStatus::Running,      NodeStatus::Completed,   NodeStatus::Failed,
      NodeStatus::Skipped,         NodeStatus::WaitingApproval, NodeStatus::CacheHit, NodeStatus::Compensating,
      NodeStatus::Compensated,     NodeStatus::CompensationFailed};
  const std::vector<std::pair<std::string, std::function<void(const std::vector<std::string>&)>>> records = {
      {"running", [&](const auto& names) { storage_set_workflow_nodes_running(ws(), "r", names, 5); }},
      {"completed",
       [&](const auto& names) {
         std::vector<NodeCompletion> completions;
         for (const std::string& name : names) completions.push_back({name, std::string("h")});
         storage_complete_workflow_nodes(ws(), "r", completions, 6);
       }},
      {"failed",
       [&](const auto& names) {
         std::vector<NodeFailure> failures;
         for (const std::string& name : names) failures.push_back({name, "boom"});
         storage_fail_workflow_nodes(ws(), "r", failures);
       }},
  };
  // For each batch operation, one node per status is inserted, named like "running-pending". The
  // operation is applied to all of them, and then only Pending and Running nodes may take the
  // written status; every other node must match its snapshot exactly.
  for (const auto& [written, record] : records) {
    SCOPED_TRACE(written);
    std::vector<std::string> names;
    for (NodeStatus status : statuses) {
      names.push_back(written + "-" + std::string(node_status_name(status)));
      storage_insert_workflow_node(ws(), node("r", names.back(), status));
    }
    std::vector<std::optional<WorkflowNodeRow>> before;
    for (const std::string& name : names) before.push_back(stored_node("r", name));
    record(names);
    for (size_t i = 0; i < names.size(); ++i) {
      const bool open = statuses[i] == NodeStatus::Pending || statuses[i] == NodeStatus::Running;
      EXPECT_EQ(stored_node("r", names[i])->status, open ? written : before[i]->status) << names[i];
      if (!open) EXPECT_EQ(stored_node("r", names[i]), before[i]) << names[i];
    }
    // A missing node is named even beside ended ones.
    EXPECT_EQ(error_of([&] { record({names[4], "gone"}); }), "node 'gone' not found in workflow run r");
  }
}

// WorkflowStore_ runs on every store kind. WorkflowSqlRows runs only on the SQL kinds, because it
// writes rows with SQL through exec.
INSTANTIATE_TEST_SUITE_P(Stores, WorkflowStore_, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);
INSTANTIATE_TEST_SUITE_P(Stores, WorkflowSqlRows, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

using ::tarvel::testing::StoreKind;

// The keys a linear workflow (definition w, run r1 of nodes a, b and c, then
// running) leaves, read raw.
class WorkflowRedisLayout : public ::tarvel::testing::WorkflowStoreTest {};

TEST_P(WorkflowRedisLayout, KeysOfALinearWorkflow) {
  // These are the fixture's Redis key builders. Every key checked below is named through them, not
  // spelled out, except the raw node key checked at the end.
  const RedisKeys k = wf_keys();
  // Created_at is a large thirteen-digit integer, so the sorted-set score must come back as
  // exactly those digits, with no rounding or exponent form.
  WorkflowRun r1 = run("r1", 1700000000123, "d");
  r1.state = WorkflowState::Pending;
  storage_insert_workflow_run(ws(), r1);
  WorkflowRun r2 = run("r2", 1700000000200, "d");
  r2.parent_run_id = "r1";
  r2.parent_node_name = "b";
  r2.params = "{}";
  storage_insert_workflow_run(ws(), r2);
  storage_insert_workflow_run(ws("t"), run("r3"));

  // The hash holds only the four fields that were set. Absent optional values are written as no
  // field at all.
  EXPECT_EQ(
      redis_hash(k.wf_run("r1")),
      (std::map<std::string, std::string>{
          {"id", "r1"}, {"definition_id", "d"}, {"state", "pending"}, {"created_at", "1700000000123"}}));
  // At insert, a run enters three sorted sets: all runs, its state and its definition. Each uses
  // created_at as the score.
  for (const std::string& index :
       {k.wf_runs_all(), k.wf_runs_by_state("pending"), k.wf_runs_by_definition("d")})
    EXPECT_EQ(zscore(index, "r1"), "1700000000123") << index;
  EXPECT_EQ(redis_hash(k.wf_run("r2")).at("params"), "{}");
  // A namespaced run records its namespace as a hash field. r1, stored without one, has no such
  // field, as checked after the update below.
  EXPECT_EQ(redis_hash(k.wf_run("r3")).at("namespace"), "t");
  EXPECT_EQ(zscore(k.wf_runs_by_state("running"), "r2"), "1700000000200");
  // The parent's children set holds the child's id, written when the child is inserted.
  EXPECT_EQ(smembers(k.wf_children("r1")), std::vector<std::string>{"r2"});
  // The run id and node name are joined with colons and no escaping, so the node name "a:b" shows
  // up unchanged at the end of the key.
  EXPECT_EQ(k.wf_node("r1", "a:b"), k.prefix() + "wf:node:r1:a:b");

  WorkflowDefinition w;
  w.id = "d";
  w.name = "w";
  w.version = 1;
  w.created_at = 1;
  storage_insert_workflow_definition(ws(), w);
  for (const char* name : {"a", "b", "c"}) storage_insert_workflow_node(ws(), node("r1", name));
  storage_update_workflow_run_state(ws(), "r1", WorkflowState::Running, std::nullopt);

  EXPECT_EQ(redis_hash(k.wf_run("r1")).at("state"), "running");
  EXPECT_EQ(redis_hash(k.wf_run("r1")).count("namespace"), 0u);
  EXPECT_EQ(redis_hash(k.wf_run("r1")).count("params"), 0u);
  // The state update moves r1 from the pending set to the running set and keeps created_at as its
  // score.
  EXPECT_EQ(zscore(k.wf_runs_by_state("running"), "r1"), "1700000000123");
  EXPECT_EQ(zscore(k.wf_runs_by_state("pending"), "r1"), std::nullopt);
  EXPECT_EQ(smembers(k.wf_run_nodes("r1")), (std::vector<std::string>{"a", "b", "c"}));
  const std::map<std::string, std::string> b = redis_hash(k.wf_node("r1", "b"));
  EXPECT_EQ(b.at("status"), "pending");
  EXPECT_EQ(b.count("result_hash"), 0u);
  // The definitions-by-name set scores each definition id by its version, here 1.
  EXPECT_EQ(zscore(k.wf_definitions_by_name("w"), "d"), "1");

  // A member whose hash is gone is left out.
  redis_conn().command({"DEL", k.wf_node("r1", "c")});
  std::vector<std::string> names;
  for (const WorkflowNode& n : storage_get_workflow_nodes(ws(), "r1")) names.push_back(n.node_name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  storage_insert_workflow_node(ws(), node("r1", "a:b"));
  // The node stored under the colon key keeps its full name in the node_name field.
  EXPECT_EQ(redis_hash(k.prefix() + "wf:node:r1:a:b").at("node_name"), "a:b");
}

// The layout test runs on the Redis store only.
INSTANTIATE_TEST_SUITE_P(Stores, WorkflowRedisLayout, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
