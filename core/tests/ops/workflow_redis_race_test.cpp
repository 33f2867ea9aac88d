// Races on the Redis workflow store, many rounds each: concurrent state
// updates of one run, two processes storing the first definition of one
// name and version, and many threads finishing one fan-out parent. The
// server's own keys are read to see that no index was left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.h"
#include "storage/redis/store.h"
#include "storage/storage_ops.h"
#include "support/processes.h"
#include "support/store_fixture.h"

namespace tarvel {
namespace {

using ::tarvel::testing::StoreKind;
using ::tarvel::testing::StoreTest;

// Each race test repeats its setup and check this many times, with fresh ids per round, to raise
// the odds of hitting an interleaving.
constexpr int kRounds = 25;

class WorkflowRedisRace : public StoreTest {
 protected:
  // Same handle helper as the workflow fixture, but this suite derives from StoreTest directly and
  // runs only on Redis.
  WorkflowStore ws(NamespaceScope scope = NamespaceScope()) const { return WorkflowStore{storage(), scope}; }

  // Builds a full server key from a key relative to the store's prefix, for direct reads.
  std::string key(std::string_view rest) const { return storage().redis().key_prefix + std::string(rest); }

  static WorkflowRun run(std::string id, std::string definition_id, int64_t created_at) {
    WorkflowRun r;
    r.id = std::move(id);
    r.definition_id = std::move(definition_id);
    // Runs start Pending here, and created_at is passed in because the state indexes are checked
    // against it as the score.
    r.state = WorkflowState::Pending;
    r.created_at = created_at;
    return r;
  }

  // Starts `threads` threads together, each running body(thread index).
  template <class Body>
  static void race(int threads, Body body) {
    // A spin barrier: each thread counts itself in and yields until all have arrived, so the
    // bodies start as close together as possible. Threads are joined before returning, so the
    // captured references stay valid.
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        body(t);
      });
    }
    for (std::thread& th : pool) th.join();
  }
};

// All ten states, used both to pick update targets and to scan every by-state index afterwards.
constexpr WorkflowState kStates[] = {
    WorkflowState::Pending,   WorkflowState::Running,   WorkflowState::Paused,
    WorkflowState::Completed, WorkflowState::CompletedWithFailures, WorkflowState::Failed,
    WorkflowState::Cancelled, WorkflowState::Compensating, WorkflowState::Compensated,
    WorkflowState::CompensationFailed,
};

TEST_P(WorkflowRedisRace, ConcurrentStateUpdatesLeaveTheRunInExactlyTheIndexOfItsState) {
  constexpr int kThreads = 20;
  constexpr int kUpdatesPerThread = 5;
  RedisConnection conn = open_redis_connection(storage().redis());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "r" + std::to_string(round);
    storage_insert_workflow_run(ws("a"), run(id, "d1", 1700000000000 + round));
    race(kThreads, [&](int t) {
      const WorkflowStore s = ws("a");
      for (int i = 0; i < kUpdatesPerThread; ++i) {
        // Spreads targets across threads and rounds; e.g. t=3, i=2, round=1 gives (21+6+1) % 10 =
        // 8, Compensated.
        const WorkflowState to = kStates[(t * 7 + i * 3 + round) % std::size(kStates)];
        // Odd threads also pass an error text, so updates with and without an error interleave.
        storage_update_workflow_run_state(s, id, to, t % 2 ? std::optional<std::string>("e") : std::nullopt);
      }
    });

    // The state is read straight from the run hash, bypassing the store's read path.
    const std::string stored = conn.command({"HGET", key("wf:run:" + id), "state"}).string();
    std::vector<std::string> indexed_in;
    for (WorkflowState state : kStates) {
      const std::string name(workflow_state_name(state));
      const std::optional<std::string> score =
          conn.command({"ZSCORE", key("wf:runs:by_state:" + name), id}).string_or_nil();
      // A run absent from a state's index is skipped; every index it is found in is recorded, and
      // its score must be the run's created_at.
      if (!score) continue;
      indexed_in.push_back(name);
      EXPECT_EQ(*score, std::to_string(1700000000000 + round));
    }
    // The run must sit in exactly one state index, the one matching its stored state; on a
    // mismatch all keys are printed.
    EXPECT_EQ(indexed_in, std::vector<std::string>{stored}) << redis_keys();
    // The store's own read must agree with the raw hash field.
    EXPECT_EQ(storage_get_workflow_run(ws("a"), id)->state, *parse_workflow_state(stored));
  }
}

// What submission does with a name and version: find it, else store it,
// and when another writer stored it first go on with that one; then a run
// of the definition found.
void submit_once(const WorkflowStore& s, const std::string& name, const std::string& run_id) {
  std::string definition_id;
  // Lookup first; only when no definition of this name and version 1 exists does the caller try to
  // store one.
  if (auto found = storage_get_workflow_definition_by_name(s, name, 1)) {
    definition_id = found->id;
  } else {
    WorkflowDefinition d;
    d.id = new_uuid_v7();
    d.name = name;
    d.version = 1;
    d.dag_data = {'{', '}'};
    d.created_at = 1700000000000;
    if (storage_insert_workflow_definition(s, d)) {
      definition_id = d.id;
    } else {
      // A false insert means the name and version is already taken, so the other writer's
      // definition is read back; value() throws if it is still absent, failing this process.
      definition_id = storage_get_workflow_definition_by_name(s, name, 1).value().id;
    }
  }
  WorkflowRun r;
  r.id = run_id;
  r.definition_id = definition_id;
  r.state = WorkflowState::Running;
  r.created_at = 1700000000000;
  // Each caller inserts its own run, so two processes give two runs, both meant to name the same
  // definition.
  storage_insert_workflow_run(s, r);
}

TEST_P(WorkflowRedisRace, TwoProcessesStoringOneNewNameAndVersionStoreOneDefinition) {
  constexpr int kProcesses = 2;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "w" + std::to_string(round);
    // Storage is closed before forking and each child opens its own through open_again; the shared
    // pointer keeps that storage alive inside the returned body.
    close_store();  // no pool thread may live across the fork
    const int failed = ::tarvel::testing::failed_processes_run_when_ready(kProcesses, [&] {
      auto mine = std::make_shared<Storage>(open_again());
      return std::function<void()>([mine, name] {
        submit_once(WorkflowStore{*mine, NamespaceScope()}, name, name + "-" + std::to_string(getpid()));
      });
    });
    // The parent reopens its storage only after the children are done, then inspects the server.
    reopen_store();
    ASSERT_EQ(failed, 0);

    RedisConnection conn = open_redis_connection(storage().redis());
    // Exactly one member in the by-name index means only one definition was stored for this name.
    const RedisReply members = conn.command({"ZRANGE", key("wf:def:by_name:" + name), "0", "-1"});
    ASSERT_EQ(members.array().size(), 1u) << redis_keys();
    const std::string definition_id = members.array()[0].string();
    // Both runs must be listed under this name and point to the single stored definition; a
    // versionless lookup must return it too.
    const std::vector<WorkflowRun> runs = storage_list_workflow_runs(ws(), {name, std::nullopt}, 10, 0);
    ASSERT_EQ(runs.size(), 2u) << redis_keys();
    for (const WorkflowRun& r : runs) EXPECT_EQ(r.definition_id, definition_id);
    EXPECT_EQ(storage_get_workflow_definition_by_name(ws(), name, std::nullopt)->id, definition_id);
  }
}

TEST_P(WorkflowRedisRace, ThreadsFinishingOneFanOutParentOneWins) {
  constexpr int kThreads = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "f" + std::to_string(round);
    storage_insert_workflow_run(ws("a"), run(id, "d1", 1));
    WorkflowNode parent;
    parent.id = id + "/p";
    parent.run_id = id;
    parent.node_name = "p";
    parent.status = NodeStatus::Running;
    // A prior error text is set so a completing winner must clear it, and a failing winner must
    // replace it.
    parent.error = "earlier";
    storage_insert_workflow_node(ws("a"), parent);

    std::atomic<int> wins{0};
    std::atomic<int> winner{-1};
    race(kThreads, [&](int t) {
      // Even callers complete the parent, odd ones fail it, so a second
      // writer would show in the hash.
      if (storage_finalize_fan_out_node(ws("a"), id, "p", t % 2 == 0, "caller " + std::to_string(t), 100 + t)) {
        wins.fetch_add(1);
        // Only winners store here, and the test asserts there was exactly one, so this holds the
        // sole winner's index.
        winner.store(t);
      }
    });
    ASSERT_EQ(wins.load(), 1);
    const int t = winner.load();
    const WorkflowNode after = *storage_get_workflow_node(ws("a"), id, "p");
    // Completion sets completed_at to 100 + t and clears the error; failure leaves completed_at
    // absent and records the caller's error text.
    if (t % 2 == 0) {
      EXPECT_EQ(after.status, NodeStatus::Completed);
      EXPECT_EQ(after.completed_at, 100 + t);
      EXPECT_EQ(after.error, std::nullopt);
    } else {
      EXPECT_EQ(after.status, NodeStatus::Failed);
      EXPECT_EQ(after.completed_at, std::nullopt);
      EXPECT_EQ(after.error, "caller " + std::to_string(t));
    }
  }
}

// Instantiated for Redis only, since the checks read Redis keys directly.
INSTANTIATE_TEST_SUITE_P(Stores, WorkflowRedisRace, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
