// Separate processes racing on one store, many rounds: for a free lock
// exactly one acquirer wins; for a lapsed lock its old owner and a new one
// never both win; and a reap running beside a heartbeating worker reports
// only workers whose rows are really gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sql_common/ops_fixture.h"
#include "storage/sql_common/coordination.h"
#include "storage/sql_common/workers.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

constexpr int64_t kT = 1'700'000'000'000;

class CoordinationRace : public OpsTest {
 protected:
  // Runs `body(store, index)` in `count` forked processes at once, each on a
  // pool of its own; each writes its answer line to a file of `out`. The
  // parent's pool is closed meanwhile (no thread may outlive a fork).
  template <class Body>
  std::vector<std::string> in_processes(int count, const std::string& tag, Body body) {
    storage_.reset();
    const int failed = ::tarvel::testing::failed_processes_run_at_once(count, [&] {
      const Storage mine = open_again();
      const std::string answer = body(mine.sql(), getpid());
      std::ofstream file(out_.file(tag + "-" + std::to_string(getpid())));
      file << answer << '\n';
      if (!file) throw std::runtime_error("could not write the answer");
    });
    storage_ = open_again();
    EXPECT_EQ(failed, 0);
    std::vector<std::string> answers;
    for (const auto& entry : std::filesystem::directory_iterator(out_.path())) {
      if (entry.path().filename().string().rfind(tag + "-", 0) != 0) continue;
      std::ifstream file(entry.path());
      std::string line;
      std::getline(file, line);
      answers.push_back(line);
    }
    return answers;
  }

  ::tarvel::testing::TempDir out_;
};

TEST_P(CoordinationRace, SeveralOwnersOfAFreeLockExactlyOneWins) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "free-" + std::to_string(round);
    const auto answers = in_processes(4, name, [&](const SqlStore& s, pid_t pid) {
      return std::string(sql_acquire_lock(s, name, "p" + std::to_string(pid), 60000, kT) ? "won" : "lost");
    });
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "won"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM distributed_locks WHERE lock_name = " + quoted(name)), 1);
  }
}

TEST_P(CoordinationRace, OldAndNewOwnerOfALapsedLockNeverBothWin) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "lapsed-" + std::to_string(round);
    ASSERT_TRUE(sql_acquire_lock(store(), name, "old", 1000, kT));
    // By pid parity a process acquires as the old owner or as a new one,
    // all after the expiry.
    const auto answers = in_processes(4, name, [&](const SqlStore& s, pid_t pid) {
      const std::string owner = pid % 2 == 0 ? "old" : "new-" + std::to_string(pid);
      return sql_acquire_lock(s, name, owner, 60000, kT + 5000) ? "won " + owner : std::string("lost");
    });
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                            [](const std::string& a) { return a.rfind("won", 0) == 0; }),
              1);
  }
}

TEST_P(CoordinationRace, ReapedIdsAreGoneWhileAWorkerHeartbeats) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    exec("DELETE FROM workers");
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
      ids.push_back("w" + std::to_string(round) + "-" + std::to_string(i));
      WorkerRegistration r;
      r.worker_id = ids.back();
      r.queues = "q";
      sql_register_worker(store(), r, kT - 60000);  // all dead at kT
    }
    const std::string tag = "reap-" + std::to_string(round);
    const auto answers = in_processes(2, tag, [&](const SqlStore& s, pid_t pid) {
      if (pid % 2 == 0) {
        // The heartbeating side: revive every worker, one by one.
        for (const std::string& id : ids) sql_worker_heartbeat(s, id, std::nullopt, kT);
        return std::string("beat");
      }
      std::string reaped;
      for (const std::string& id : sql_reap_dead_workers(s, kT)) reaped += id + " ";
      return reaped;
    });
    ASSERT_EQ(answers.size(), 2u);
    for (const std::string& answer : answers) {
      if (answer == "beat") continue;
      std::istringstream words(answer);
      for (std::string id; words >> id;) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM workers WHERE worker_id = " + quoted(id)), 0) << id;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CoordinationRace, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
