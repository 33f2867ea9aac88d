// The reaper election on every store, with the instants passed in as a
// heartbeat would pass them: who takes the role, who keeps it, when another
// worker takes it over, what the reaper removes and reports, and what a
// broken store does to a heartbeat's sweep.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/log.h"
#include "scheduler/election.h"
#include "storage/storage_ops.h"
#include "support/captured_log.h"
#include "support/sql_only.h"
#include "support/store_fixture.h"

namespace tarvel {
namespace {

using ::tarvel::testing::CapturedLog;
using ::tarvel::testing::SqlOnly;
using ::tarvel::testing::StoreTest;
using Ids = std::vector<std::string>;

const int64_t kT = ::tarvel::testing::lock_test_instant();

class ReaperElection : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    set_log_sink(log_);
  }
  void TearDown() override {
    set_log_sink(nullptr);
    StoreTest::TearDown();
  }

  // A worker's heartbeat at `now`: its record stored first, then the sweep.
  Ids heartbeat(const std::string& worker, int64_t now) {
    storage_worker_heartbeat(storage(), worker, std::nullopt, now);
    return reap_dead_workers(storage(), worker, now);
  }

  void register_at(const std::string& worker, int64_t now) {
    WorkerRegistration r;
    r.worker_id = worker;
    r.queues = "default";
    r.threads = 1;
    storage_register_worker(storage(), r, now);
  }

  Ids registered() {
    Ids out;
    for (const auto& w : storage_list_workers(storage())) out.push_back(w.worker_id);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string reaper() { return storage_get_lock_info(storage(), kReaperLock)->owner_id; }

  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
};

TEST_P(ReaperElection, TheFirstHeartbeatTakesTheRoleAndKeepsItWhileItRenews) {
  register_at("a", kT);
  register_at("b", kT);
  for (int64_t at = kT; at < kT + 60000; at += 5000) {
    EXPECT_EQ(heartbeat("a", at), Ids{});
    EXPECT_EQ(heartbeat("b", at + 1), Ids{});
    EXPECT_EQ(reaper(), "a");
  }
  EXPECT_EQ(storage_get_lock_info(storage(), kReaperLock)->expires_at, kT + 55000 + kReaperLockTtlMs);
  EXPECT_EQ(registered(), (Ids{"a", "b"}));
}

TEST_P(ReaperElection, OnlyWorkersSilentForMoreThanThirtySecondsAreRemovedAndReportedToTheReaper) {
  register_at("reaper", kT);
  EXPECT_EQ(heartbeat("reaper", kT), Ids{});
  register_at("quiet", kT + 1);  // 29999 ms silent at the next sweep
  register_at("gone", kT - 1);   // 30001 ms silent
  register_at("other", kT + 30000);
  EXPECT_EQ(heartbeat("reaper", kT + 30000), Ids{"gone"});
  EXPECT_EQ(heartbeat("other", kT + 30000), Ids{});
  EXPECT_EQ(registered(), (Ids{"other", "quiet", "reaper"}));
}

TEST_P(ReaperElection, AnotherWorkerTakesOverOnceTheReapersLockLapsed) {
  register_at("old", kT);
  register_at("new", kT);
  EXPECT_EQ(heartbeat("old", kT), Ids{});
  // "old" stops; its lock runs to kT + 15000, after which any heartbeat
  // takes the role.
  EXPECT_EQ(heartbeat("new", kT + 14999), Ids{});
  EXPECT_EQ(reaper(), "old");
  EXPECT_EQ(heartbeat("new", kT + 15000), Ids{});
  EXPECT_EQ(reaper(), "new");
  // Its sweeps then remove "old" once it was silent for more than 30 s.
  EXPECT_EQ(heartbeat("new", kT + 30000), Ids{});
  EXPECT_EQ(heartbeat("new", kT + 30001), Ids{"old"});
  EXPECT_EQ(registered(), Ids{"new"});
}

INSTANTIATE_TEST_SUITE_P(Stores, ReaperElection, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

// ---- faults only a SQL store can be given -----------------------------------------------

class ReaperElectionSql : public SqlOnly<ReaperElection> {};

TEST_P(ReaperElectionSql, ABrokenStoreLogsTheElectionFailureAndReportsNothing) {
  register_at("a", kT);
  exec("DROP TABLE distributed_locks");
  EXPECT_EQ(reap_dead_workers(storage(), "a", kT + 60000), Ids{});
  const Ids lines = log_->lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("tarvel_core::storage reaper election failed: storage error: ", 0), 0u)
      << lines[0];
  EXPECT_EQ(registered(), Ids{"a"});
  EXPECT_THROW(extend_or_acquire_lock(storage(), "x", "a", 1000, kT), QueueError);
}

INSTANTIATE_TEST_SUITE_P(Stores, ReaperElectionSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
