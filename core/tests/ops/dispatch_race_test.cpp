// Two dispatchers draining one queue at once, as two threads with
// connections of their own and as two processes: every job is taken exactly once (none lost,
// none twice), and each taker's claim of what it took is granted.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include "model/attempt_outcome.h"
#include "support/two_together.h"
#include "model/enqueue_options.h"
#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using ::tarvel::testing::Record;

constexpr int64_t kNow = 1'700'000'000'000;

class DispatchRace : public OpsTest {
 protected:
  // Enqueues `n` due jobs into queue `queue`; returns their ids.
  std::vector<std::string> fill(const std::string& queue, int n) {
    std::vector<EnqueueOptions> batch;
    for (int i = 0; i < n; ++i) {
      EnqueueOptions o = request("t", queue);
      o.scheduled_at = kNow;
      o.priority = i % 3;
      batch.push_back(std::move(o));
    }
    std::vector<std::string> ids;
    for (const Job& j : storage_enqueue_batch(storage(), std::move(batch), kNow)) ids.push_back(j.id);
    return ids;
  }

  // Drains `queue` by turns of single, batched and claiming batched
  // dequeues; claims every job taken for `owner` (the claiming batch in its
  // own transaction) and fails if a claim is refused. Returns the ids taken,
  // in taking order.
  static std::vector<std::string> drain(const Storage& store, const std::string& queue,
                                        const std::string& owner) {
    std::vector<std::string> taken;
    for (int round = 0;; ++round) {
      std::vector<Job> jobs;
      std::vector<std::optional<int64_t>> epochs;
      if (round % 3 == 0) {
        if (auto j = storage_dequeue_next(store, {queue}, kNow, std::nullopt, {}))
          jobs.push_back(std::move(*j));
      } else if (round % 3 == 1) {
        jobs = storage_dequeue_batch(store, {queue}, kNow, std::nullopt, 3, {});
      } else {
        for (ClaimedJob& c : storage_dequeue_claim_batch(store, {queue}, kNow, std::nullopt, 3, {}, owner)) {
          jobs.push_back(std::move(c.job));
          epochs.push_back(c.epoch);
        }
      }
      if (jobs.empty()) return taken;
      std::vector<std::string> ids;
      for (const Job& j : jobs) ids.push_back(j.id);
      if (round % 3 != 2) epochs = storage_claim_executions(store, ids, owner, kNow);
      for (const auto& epoch : epochs) {
        if (!epoch) throw std::runtime_error("a claim of a job this taker dequeued was refused");
      }
      taken.insert(taken.end(), ids.begin(), ids.end());
    }
  }

  // Every id taken exactly once, by whichever taker.
  static void expect_exactly_once(const std::vector<std::string>& ids,
                                  const std::vector<std::vector<std::string>>& takers) {
    std::map<std::string, int> seen;
    for (const auto& taken : takers) {
      for (const std::string& id : taken) ++seen[id];
    }
    EXPECT_EQ(seen.size(), ids.size());  // none lost (and none foreign)
    for (const std::string& id : ids) EXPECT_EQ(seen[id], 1) << id;
  }
};

TEST_P(DispatchRace, TwoConnectionsTakeEveryJobOnce) {
  const Storage other = open_again();
  const Storage stores[2] = {storage(), other};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string queue = "race-" + std::to_string(round);
    const std::vector<std::string> ids = fill(queue, 40);
    std::vector<std::vector<std::string>> taken(2);
    testing::run_two_together([&](int i) { taken[i] = drain(stores[i], queue, "w" + std::to_string(i)); });
    expect_exactly_once(ids, taken);
  }
}

TEST_P(DispatchRace, TwoConnectionsReachAJobBehindItsBlockedDependentsAndTakeEveryJobOnce) {
  // The job 150 dependents wait on has a lower priority: the takers, with
  // one handle (one memory of where a queue's reads past its window stopped)
  // in the first round and a handle each in the others, must reach it,
  // complete it, and then take every dependent once.
  constexpr int kDependents = 150;
  const Storage other = open_again();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Storage stores[2] = {storage(), round == 0 ? storage() : other};
    const std::string queue = "behind-" + std::to_string(round);
    EnqueueOptions r = request("root", queue);
    r.scheduled_at = kNow;
    r.priority = -1;
    const std::string root = storage_enqueue(storage(), std::move(r), kNow).id;
    std::vector<std::string> ids = {root};
    for (int k = 0; k < kDependents; ++k) {
      EnqueueOptions o = request("dependent", queue);
      o.scheduled_at = kNow;
      o.depends_on = {root};
      ids.push_back(storage_enqueue(storage(), std::move(o), kNow).id);
    }
    std::atomic<int> sequence{0};
    std::atomic<int> root_at{-1};
    std::vector<std::vector<std::pair<std::string, int>>> taken(2);
    testing::run_two_together([&](int i) {
      const std::string owner = "w" + std::to_string(i);
      for (int call = 0; call < 4000 && sequence.load() < kDependents + 1; ++call) {
        std::vector<ClaimedJob> got;
        if (call % 2 == 0) {
          got = storage_dequeue_claim_batch(stores[i], {queue}, kNow, std::nullopt, 3, {}, owner);
        } else if (auto one = storage_dequeue_claim_next(stores[i], {queue}, kNow, std::nullopt, {}, owner)) {
          got.push_back(std::move(*one));
        }
        for (ClaimedJob& c : got) {
          const int at = sequence.fetch_add(1);
          if (!c.epoch) throw std::runtime_error("a claim of a job this taker dequeued was refused");
          if (c.job.id == root) {
            root_at.store(at);
            const AttemptClaim claim{owner, static_cast<uint32_t>(c.job.retry_count), c.epoch};
            if (storage_complete_job(stores[i], root, std::nullopt, claim, std::nullopt, kNow) !=
                AttemptWrite::Applied) {
              throw std::runtime_error("the root's completion was refused");
            }
          }
          taken[i].emplace_back(c.job.id, at);
        }
      }
    });
    std::vector<std::vector<std::string>> takers(2);
    for (int i = 0; i < 2; ++i) {
      for (const auto& [id, at] : taken[i]) {
        takers[i].push_back(id);
        if (id != root) EXPECT_GT(at, root_at.load()) << id;
      }
    }
    ASSERT_GE(root_at.load(), 0);
    expect_exactly_once(ids, takers);
  }
}

TEST_P(DispatchRace, TwoProcessesTakeEveryJobOnce) {
  ::tarvel::testing::TempDir out;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string queue = "fork-" + std::to_string(round);
    const std::vector<std::string> ids = fill(queue, 60);
    // No thread of this process may outlive the fork: the parent's pool
    // (and its maintenance thread) is closed until the children are done.
    close_store();
    const int failed = ::tarvel::testing::failed_processes_run_at_once(2, [&] {
      // A child opens its own pool: connections never cross a fork.
      const Storage mine = open_again();
      const std::string owner = "p" + std::to_string(::getpid());
      const std::vector<std::string> taken = drain(mine, queue, owner);
      std::ofstream file(out.file(queue + "-" + owner));
      for (const std::string& id : taken) file << id << '\n';
      if (!file) throw std::runtime_error("could not write the taken ids");
    });
    reopen_store();
    ASSERT_EQ(failed, 0);

    std::vector<std::vector<std::string>> takers;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
      if (entry.path().filename().string().rfind(queue + "-", 0) != 0) continue;
      std::ifstream file(entry.path());
      std::vector<std::string> taken;
      for (std::string line; std::getline(file, line);) taken.push_back(line);
      takers.push_back(std::move(taken));
    }
    EXPECT_EQ(takers.size(), 2u);
    expect_exactly_once(ids, takers);
    EXPECT_EQ(probe().count(Record::Claim), 60 * (round + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DispatchRace, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
