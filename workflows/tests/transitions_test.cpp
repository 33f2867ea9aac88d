// Moving workflow nodes under load and races, on every store: a worker
// finishing fan-out children while they are being expanded, and two
// processes ending sibling nodes and fan-out children of many runs at once.
// The method-by-method cases live in the host's tests; these are the ones
// that need threads and processes. Stored nodes and runs are read back
// through the store's own reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "ops/workflow_fixture.h"
#include "support/processes.h"
#include "workflows/fan_out.h"
#include "workflows/run_lifecycle.h"
#include "workflows/submission.h"
#include "workflows/transitions.h"

namespace tarvel {
namespace {

using ::tarvel::testing::WorkflowStoreTest;

class Transitions : public WorkflowStoreTest {
 protected:
  NodeJobSettings settings(std::string queue = "default") const {
    return NodeJobSettings{"t", std::move(queue), 0, 1000, 0, std::nullopt};
  }

  int64_t count_nodes(const std::string& run_id, NodeStatus status) const {
    int64_t n = 0;
    for (const WorkflowNode& node : storage_get_workflow_nodes(ws(), run_id)) n += node.status == status;
    return n;
  }
};

// The worker takes each child's job as soon as it is due and records its
// end at once: with the child nodes stored before any job exists, no
// completion finds its node missing, and the parent is finished once.
// The run has no graph: its open parent, found by the first recorded end
// that reads the whole run, answers for it at every later end. The
// sanitizers slow every store call some tenfold, and there a tenth of the
// children still interleaves the worker with the expansion throughout.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kFanOutChildren = 500;
#else
constexpr int kFanOutChildren = 5000;
#endif

TEST_P(Transitions, AWorkerFinishingChildrenDuringTheExpansionLosesNone) {
  constexpr int kChildren = kFanOutChildren;
  const WorkflowStore store = ws();
  storage_insert_workflow_run(store, run("r"));
  storage_insert_workflow_node(store, node("r", "p"));
  std::vector<std::string> names;
  std::vector<Bytes> payloads(kChildren);
  for (int i = 0; i < kChildren; ++i) names.push_back("p[" + std::to_string(i) + "]");

  std::atomic<bool> expanded{false};
  std::atomic<int> recorded{0};
  std::vector<std::string> errors;
  std::thread worker([&] {
    while (true) {
      const bool last_look = expanded.load();
      std::optional<Job> job = storage_dequeue_next(store.storage, {"default"}, now_millis(), store.scope, {});
      if (!job) {
        if (last_look) return;
        continue;
      }
      try {
        const NodeResult r = mark_workflow_node_result(store, NodeResultArgs{job->id, true, {}, true, {}});
        if (r.outcome == NodeResult::Outcome::Recorded && !r.final_state) ++recorded;
      } catch (const QueueError& e) {
        errors.push_back(e.what());
      }
    }
  });
  std::vector<std::string> ids;
  try {
    ids = expand_fan_out(store, "r", "p", names, payloads, settings());
  } catch (...) {
    expanded = true;
    worker.join();
    throw;
  }
  expanded = true;
  worker.join();

  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(recorded.load(), kChildren);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kChildren));
  EXPECT_EQ(count_nodes("r", NodeStatus::Completed), kChildren);
  const std::optional<FanOutCompletion> done = check_fan_out_completion(store, "r", "p");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->all_succeeded);
  EXPECT_EQ(done->child_job_ids.size(), static_cast<size_t>(kChildren));
  EXPECT_FALSE(check_fan_out_completion(store, "r", "p").has_value());
  EXPECT_EQ(storage_get_workflow_node(store, "r", "p")->status, NodeStatus::Completed);
}

// A run cancelled after its end was decided on, while its last job ran:
// the cancellation skipped the node (the job, already started, ran on), and
// each way of recording that job's end then finds the run no longer
// running. The run keeps the cancellation's state, error and completed_at,
// and no call reports an end.
TEST_P(Transitions, AnEndRecordedAfterTheCancellationLeavesTheRunCancelled) {
  const WorkflowStore store = ws();
  for (const bool succeeded : {true, false}) {
    for (const std::string way : {"mark", "record", "finalize"}) {
      if (!succeeded && way != "mark") continue;
      const std::string id = way + (succeeded ? "-ok" : "-failed");
      SCOPED_TRACE(id);
      storage_insert_workflow_run(store, run(id));
      storage_insert_workflow_node(store, node(id, "done", NodeStatus::Completed));
      storage_insert_workflow_node(store, node(id, "last"));
      const std::string job = *create_deferred_job(store, id, "last", Bytes{}, settings(id));
      ASSERT_TRUE(storage_dequeue_next(store.storage, {id}, now_millis(), store.scope, {}).has_value());

      cancel_workflow_run(store, id);
      const WorkflowRunRow cancelled = *stored_run(id);
      ASSERT_EQ(cancelled.state, "cancelled");
      EXPECT_EQ(storage_get_job(store.storage, job, store.scope)->status, JobStatus::Running);

      std::optional<WorkflowState> ended;
      if (way == "mark") {
        const NodeResult r = mark_workflow_node_result(
            store, NodeResultArgs{job, succeeded, succeeded ? std::nullopt : std::optional<std::string>("x"), false,
                                  std::nullopt});
        EXPECT_EQ(r.outcome, NodeResult::Outcome::Recorded);
        ended = r.final_state;
      } else if (way == "record") {
        ended = record_workflow_node_completions(store, id, {NodeCompletion{"last", std::nullopt}});
      } else {
        storage_set_workflow_node_status(store, id, "last", NodeStatus::Completed);
        ended = finalize_run_if_terminal(store, id);
      }
      EXPECT_EQ(ended, std::nullopt);
      EXPECT_EQ(stored_run(id), cancelled);
      // Nor does a step of it start.
      storage_insert_workflow_node(store, node(id, "after"));
      EXPECT_EQ(create_deferred_job(store, id, "after", Bytes{}, settings(id)), std::nullopt);
      EXPECT_EQ(storage_get_workflow_node(store, id, "after")->job_id, std::nullopt);
      EXPECT_FALSE(storage_dequeue_next(store.storage, {id}, now_millis(), store.scope, {}).has_value());
      if (way != "finalize") EXPECT_EQ(storage_get_workflow_node(store, id, "last")->status, NodeStatus::Skipped);
    }
  }
}

// Two processes share the siblings of many runs: each run has plain nodes
// (one of them failing in odd runs) and a fan-out whose children the two
// split. Each process records its nodes' ends, checks the fan-out after
// each child, and finalizes when it finished the parent. Every run ends in
// the state its nodes imply, and exactly one caller per fan-out received
// the outcome.
TEST_P(Transitions, ProcessesEndingSiblingNodesLeaveNoRunOpen) {
  constexpr int kRuns = 40;
  constexpr int kWide = 8;
  constexpr int kChildren = 6;
  // jobs[run][k]: the job of plain node k; children[run][k]: of child k.
  std::vector<std::vector<std::string>> jobs(kRuns);
  std::vector<std::vector<std::string>> children(kRuns);
  {
    // A copy of the test's store keeps its pools (and their threads) alive:
    // it goes before the fork.
    const WorkflowStore store = ws();
    for (int r = 0; r < kRuns; ++r) {
      const std::string id = "run-" + std::to_string(r);
      storage_insert_workflow_run(store, run(id));
      storage_insert_workflow_node(store, node(id, "fan"));
      for (int k = 0; k < kWide; ++k) {
        const std::string name = "n" + std::to_string(k);
        storage_insert_workflow_node(store, node(id, name));
        jobs[r].push_back(*create_deferred_job(store, id, name, Bytes{}, settings("parked")));
      }
      std::vector<std::string> names;
      for (int k = 0; k < kChildren; ++k) names.push_back("fan[" + std::to_string(k) + "]");
      children[r] = expand_fan_out(store, id, "fan", names, std::vector<Bytes>(kChildren), settings("parked"));
    }
  }
  const std::string receipts =
      ::testing::TempDir() + "fan-out-receipts-" + std::to_string(::getpid()) + "-" + std::to_string(now_millis());
  ::unlink(receipts.c_str());

  close_store();
  const int failed = ::tarvel::testing::failed_processes_run_at_once(2, [&](int side) {
      const Storage mine = open_again();
      const WorkflowStore s{mine, NamespaceScope()};
      const int fd = ::open(receipts.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      for (int r = 0; r < kRuns; ++r) {
        const std::string id = "run-" + std::to_string(r);
        for (int k = side; k < kWide; k += 2) {
          const bool ok = !(r % 2 == 1 && k == 3);
          mark_workflow_node_result(s, NodeResultArgs{jobs[r][k], ok, ok ? std::nullopt : std::optional<std::string>("x"),
                                                      true, std::nullopt});
        }
        for (int k = 1 - side; k < kChildren; k += 2) {
          mark_workflow_node_result(s, NodeResultArgs{children[r][k], true, std::nullopt, true, std::nullopt});
          if (check_fan_out_completion(s, id, "fan")) {
            const std::string line = id + "\n";
            if (::write(fd, line.data(), line.size()) < 0) throw std::runtime_error("write");
            finalize_run_if_terminal(s, id);
          }
        }
      }
      ::close(fd);
  });
  reopen_store();
  ASSERT_EQ(failed, 0);

  std::map<std::string, int> received;
  {
    std::ifstream in(receipts);
    for (std::string line; std::getline(in, line);) ++received[line];
  }
  ::unlink(receipts.c_str());
  for (int r = 0; r < kRuns; ++r) {
    const std::string id = "run-" + std::to_string(r);
    SCOPED_TRACE(id);
    EXPECT_EQ(received[id], 1);
    const std::vector<WorkflowNode> nodes = storage_get_workflow_nodes(ws(), id);
    EXPECT_TRUE(all_nodes_terminal(nodes));
    const std::optional<WorkflowRun> found = storage_get_workflow_run(ws(), id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->state, r % 2 == 1 ? WorkflowState::Failed : WorkflowState::Completed);
    EXPECT_TRUE(found->completed_at.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Transitions, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
