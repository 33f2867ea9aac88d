// The maintenance pass's automatic retry of dead letters on every store:
// which entries one pass takes back, and two schedulers in two processes
// passing over the same entries at once, round after round: every entry
// becomes exactly one job.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "scheduler/maintenance.h"
#include "scheduler/scheduler_fixture.h"
#include "support/dead_letter_sample.h"
#include "support/processes.h"

namespace tarvel::testing {
namespace {

class DlqAutoRetry : public SchedulerTest {
 protected:
  // Only the auto-retry runs, on every pass, for entries failed at least a
  // second ago and retried fewer than twice.
  static SchedulerSettings retry_every_pass() {
    SchedulerSettings s;
    s.reap_interval = 1000000;
    s.periodic_interval = 1000000;
    s.cleanup_interval = 1000000;
    s.dlq_auto_retry_interval = 1;
    s.dlq_auto_retry_max = 2;
    s.dlq_auto_retry_delay = 1000;
    return s;
  }

  void put(const std::string& id, int64_t failed_at, void (*edit)(DeadJobEntry&) = nullptr) const {
    DeadJobEntry e = sample_dead_letter(id, failed_at);
    if (edit != nullptr) edit(e);
    probe().put_dead_letter(e);
  }
};

TEST_P(DlqAutoRetry, APassTakesBackTheDueEntriesItMayRetry) {
  put("due", kNow - 1000);
  put("too-fresh", kNow - 999);
  put("used-up", kNow - 5000, [](DeadJobEntry& e) { e.dlq_retry_count = 2; });
  put("shed", kNow - 5000, [](DeadJobEntry& e) { e.shed = true; });
  put("codel", kNow - 5000, [](DeadJobEntry& e) { e.error = "codel: sojourn over target"; });
  put("other-queue", kNow - 5000, [](DeadJobEntry& e) { e.queue = "other"; });
  put("named", kNow - 5000, [](DeadJobEntry& e) { e.namespace_ = "ns"; });
  auto s = make(retry_every_pass());
  MaintenanceCounters c;
  maintenance_tick(*s, c);

  std::set<std::string> left;
  for (const DeadJobEntry& e : storage_dead_letters(storage(), 100, 0, std::nullopt)) left.insert(e.id);
  EXPECT_EQ(left, (std::set<std::string>{"too-fresh", "used-up", "shed", "codel", "other-queue", "named"}));
  ASSERT_EQ(count_jobs(), 1);
  EXPECT_TRUE(logged("dlq auto-retry: retried 1 entries")) << ::testing::PrintToString(log_->lines());
}

TEST_P(DlqAutoRetry, TwoSchedulersPassingAtOnceMakeOneJobPerEntry) {
  constexpr int kRounds = 10;
  constexpr int kEntries = 20;
  int64_t jobs = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    for (int i = 0; i < kEntries; ++i) {
      put("r" + std::to_string(round) + "-" + std::to_string(i), kNow - 5000 - i);
    }
    // No thread of this process may outlive the fork.
    close_store();
    const int failed = failed_processes_run_at_once(2, [&] {
      Scheduler s(retry_every_pass(), open_again(), {"q"}, std::nullopt, SchedulerEnv{&clock_, &random_});
      MaintenanceCounters c;
      maintenance_tick(s, c);
    });
    reopen_store();
    ASSERT_EQ(failed, 0);
    jobs += kEntries;
    EXPECT_EQ(count_jobs(), jobs);
    EXPECT_EQ(probe().count(::tarvel::testing::Record::DeadLetter), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DlqAutoRetry, ::testing::ValuesIn(kStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
