// Separate processes racing on one store, many rounds: for a free lock
// exactly one acquirer wins; for a lapsed lock its old owner and a new one
// never both win; and a reap running beside a heartbeating worker reports
// exactly the workers whose rows are really gone, none of them live.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;

const int64_t kT = ::tarvel::testing::lock_test_instant();

class CoordinationRace : public OpsTest {
 protected:
  // Runs `body(store, index, pid)` in `count` forked processes at once (index
  // 0 to count - 1), each on a handle of its own; each writes its answer line
  // to a file of `out`. The parent's pool is closed meanwhile (no thread may
  // outlive a fork).
  template <class Body>
  std::vector<std::string> in_processes(int count, const std::string& tag, Body body) {
    close_store();
    const int failed = ::tarvel::testing::failed_processes_run_at_once(count, [&](int index) {
      const Storage mine = open_again();
      const std::string answer = body(mine, index, getpid());
      std::ofstream file(out_.file(tag + "-" + std::to_string(getpid())));
      file << answer << '\n';
      if (!file) throw std::runtime_error("could not write the answer");
    });
    reopen_store();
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

// Each process acquires every lock of the round in the same order, so the
// processes race on each name; its answer lists "name=owner" for each lock
// it was told it holds. Returns, per name, the owners told so.
std::map<std::string, std::vector<std::string>> winners(const std::vector<std::string>& answers) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& answer : answers) {
    std::istringstream words(answer);
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      out[word.substr(0, eq)].push_back(word.substr(eq + 1));
    }
  }
  return out;
}

constexpr int kLocksPerRound = 100;

TEST_P(CoordinationRace, SeveralOwnersOfAFreeLockExactlyOneWins) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string prefix = "free-" + std::to_string(round) + "-";
    const auto answers = in_processes(4, prefix, [&](const Storage& s, int, pid_t pid) {
      const std::string owner = "p" + std::to_string(pid);
      std::string won;
      for (int i = 0; i < kLocksPerRound; ++i) {
        const std::string name = prefix + std::to_string(i);
        if (storage_acquire_lock(s, name, owner, 60000, kT)) won += name + "=" + owner + " ";
      }
      return won;
    });
    ASSERT_EQ(answers.size(), 4u);
    const auto won = winners(answers);
    EXPECT_EQ(won.size(), static_cast<size_t>(kLocksPerRound));
    for (const auto& [name, owners] : won) {
      ASSERT_EQ(owners.size(), 1u) << name;
      EXPECT_EQ(storage_get_lock_info(storage(), name)->owner_id, owners[0]) << name;
    }
  }
}

TEST_P(CoordinationRace, OldAndNewOwnerOfALapsedLockNeverBothWin) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string prefix = "lapsed-" + std::to_string(round) + "-";
    for (int i = 0; i < kLocksPerRound; ++i) {
      ASSERT_TRUE(storage_acquire_lock(storage(), prefix + std::to_string(i), "old", 1000, kT));
    }
    // Two processes acquire as the old owner, two as new ones, all after
    // the expiry: one of them takes each lock over.
    const auto answers = in_processes(4, prefix, [&](const Storage& s, int index, pid_t pid) {
      const std::string owner = index % 2 == 0 ? "old" : "new-" + std::to_string(pid);
      std::string won;
      for (int i = 0; i < kLocksPerRound; ++i) {
        const std::string name = prefix + std::to_string(i);
        if (storage_acquire_lock(s, name, owner, 60000, kT + 5000)) won += name + "=" + owner + " ";
      }
      return won;
    });
    ASSERT_EQ(answers.size(), 4u);
    const auto won = winners(answers);
    EXPECT_EQ(won.size(), static_cast<size_t>(kLocksPerRound));
    for (const auto& [name, owners] : won) {
      ASSERT_EQ(owners.size(), 1u) << name;
      const std::optional<LockRow> row = storage_get_lock_info(storage(), name);
      EXPECT_EQ(row->owner_id, owners[0]) << name;
      EXPECT_EQ(row->acquired_at, kT + 5000) << name;
    }
  }
}

TEST_P(CoordinationRace, ReapedIdsAreGoneWhileAWorkerHeartbeats) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // Enough dead workers for several SQLite DELETE chunks. The workers of
    // earlier rounds were reaped or revived at kT, so this reap finds none
    // of them dead.
    std::vector<std::string> ids;
    for (int i = 0; i < 1000; ++i) {
      ids.push_back("w" + std::to_string(round) + "-" + std::to_string(1000 + i));
      WorkerRegistration r;
      r.worker_id = ids.back();
      r.queues = "q";
      r.threads = 1;
      storage_register_worker(storage(), r, kT - 60000);
    }
    const std::string tag = "reap-" + std::to_string(round);
    const auto answers = in_processes(2, tag, [&](const Storage& s, int index, pid_t) {
      if (index == 0) {
        // The heartbeating side: revive the workers one by one, the last
        // registered (the last the reap reaches) first, and name those
        // whose record the heartbeat found (and made live).
        std::string revived = "beat ";
        for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
          if (storage_worker_heartbeat(s, *id, std::nullopt, kT)) revived += *id + " ";
        }
        return revived;
      }
      std::string reaped;
      for (const std::string& id : storage_reap_dead_workers(s, kT)) reaped += id + " ";
      return reaped;
    });
    ASSERT_EQ(answers.size(), 2u);
    // The reap names exactly the rows that are gone: none it reports is
    // still registered, and none went unreported. And it removes no worker
    // after its heartbeat made it live.
    std::vector<std::string> reported;
    std::vector<std::string> revived;
    for (const std::string& answer : answers) {
      std::istringstream words(answer);
      std::vector<std::string>& into = answer.rfind("beat ", 0) == 0 ? revived : reported;
      for (std::string id; words >> id;) {
        if (id != "beat") into.push_back(id);
      }
    }
    std::sort(revived.begin(), revived.end());
    std::vector<std::string> left;
    for (const WorkerRow& w : storage_list_workers(storage())) left.push_back(w.worker_id);
    std::sort(ids.begin(), ids.end());
    std::sort(left.begin(), left.end());
    std::vector<std::string> gone;
    std::set_difference(ids.begin(), ids.end(), left.begin(), left.end(), std::back_inserter(gone));
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, gone);
    std::vector<std::string> live_but_reaped;
    std::set_intersection(revived.begin(), revived.end(), reported.begin(), reported.end(),
                          std::back_inserter(live_but_reaped));
    EXPECT_EQ(live_but_reaped, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CoordinationRace, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
