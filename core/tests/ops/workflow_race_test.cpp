// Many callers finishing one fan-out parent at once, many rounds: threads
// of one process, then separate processes, each on a handle of its own.
// Exactly one call per parent answers true, and the parent is finished
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ops/workflow_fixture.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using ::tarvel::testing::WorkflowStoreTest;

constexpr int kRounds = 20;
constexpr int kParents = 10;  // per round, raced on in the same order

class WorkflowRace : public WorkflowStoreTest {
 protected:
  // A run of kParents running fan-out parents under namespace "a".
  std::string arrange_round(int round, const std::string& tag) {
    const std::string id = tag + "-" + std::to_string(round);
    storage_insert_workflow_run(ws("a"), run(id));
    std::vector<WorkflowNode> parents;
    for (int p = 0; p < kParents; ++p)
      parents.push_back(node(id, "p" + std::to_string(p), NodeStatus::Running));
    storage_insert_workflow_node_batch(ws("a"), parents);
    return id;
  }

  // Half the callers complete, half fail, so a loser's write would show.
  static int finalize_all(const WorkflowStore& s, const std::string& run_id, int caller) {
    int won = 0;
    for (int p = 0; p < kParents; ++p) {
      const bool succeeded = caller % 2 == 0;
      if (storage_finalize_fan_out_node(s, run_id, "p" + std::to_string(p), succeeded,
                                        "caller " + std::to_string(caller), 100 + caller)) {
        ++won;
      }
    }
    return won;
  }

  // One winner per parent, and the parent as that winner left it.
  void expect_one_winner_each(const std::string& run_id, int total_wins) {
    EXPECT_EQ(total_wins, kParents);
    for (int p = 0; p < kParents; ++p) {
      const WorkflowNodeRow row = *stored_node(run_id, "p" + std::to_string(p));
      if (row.status == "completed") {
        EXPECT_TRUE(row.completed_at.has_value());
        EXPECT_FALSE(row.error.has_value());
      } else {
        EXPECT_EQ(row.status, "failed");
        EXPECT_FALSE(row.completed_at.has_value());
        EXPECT_TRUE(row.error.has_value());
      }
    }
  }
};

TEST_P(WorkflowRace, ThreadsFinalizingOneParentExactlyOneWins) {
  constexpr int kThreads = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = arrange_round(round, "threads");
    std::atomic<int> wins{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const WorkflowStore s = ws("a");
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        wins.fetch_add(finalize_all(s, id, t));
      });
    }
    for (std::thread& t : threads) t.join();
    expect_one_winner_each(id, wins.load());
  }
}

TEST_P(WorkflowRace, ProcessesFinalizingOneParentExactlyOneWins) {
  constexpr int kProcesses = 2;
  ::tarvel::testing::TempDir out;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = arrange_round(round, "processes");
    close_store();  // no pool thread may live across the fork
    const int failed = ::tarvel::testing::failed_processes_run_when_ready(kProcesses, [&] {
      auto mine = std::make_shared<Storage>(open_again());
      return std::function<void()>([&, mine] {
        const int won = finalize_all(WorkflowStore{*mine, "a"}, id, static_cast<int>(getpid()));
        std::ofstream file(out.file(id + "-" + std::to_string(getpid())));
        file << won << '\n';
        if (!file) throw std::runtime_error("could not write the answer");
      });
    });
    reopen_store();
    ASSERT_EQ(failed, 0);
    int wins = 0;
    int answers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
      if (entry.path().filename().string().rfind(id + "-", 0) != 0) continue;
      std::ifstream file(entry.path());
      int won = 0;
      file >> won;
      wins += won;
      ++answers;
    }
    EXPECT_EQ(answers, kProcesses);
    expect_one_winner_each(id, wins);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, WorkflowRace, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
