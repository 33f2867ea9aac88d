// The periodic check on every store with a pinned clock: the job a due
// schedule makes, the advance of the schedule, the failures that leave it
// due, and two scheduler processes racing over the same schedules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>

#include "common/clock.h"
#include "common/log.h"
#include "scheduler/cron.h"
#include "scheduler/periodic.h"
#include "storage/storage_ops.h"
#include "support/captured_log.h"
#include "support/processes.h"
#include "support/redis_prefix_keys.h"
#include "support/sql_only.h"
#include "support/store_fixture.h"

namespace tarvel {
namespace {

using ::tarvel::testing::CapturedLog;
using ::tarvel::testing::SqlOnly;
using ::tarvel::testing::StoreTest;

constexpr int64_t kWinterNoon = 1700049600000;  // 2023-11-15T12:00:00Z

class PeriodicCheck : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    log_ = std::make_shared<CapturedLog>(LogLevel::Debug);
    set_log_sink(log_);
  }
  void TearDown() override {
    set_log_sink(nullptr);
    StoreTest::TearDown();
  }

  static PeriodicEntry schedule(std::string name, std::string cron, int64_t next_run) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "report";
    e.cron_expr = std::move(cron);
    e.queue = "reports";
    e.next_run = next_run;
    return e;
  }

  // The ids of the live jobs: on Redis those of the job documents.
  std::vector<std::string> live_job_ids() const {
    std::vector<std::string> ids;
    if (kind() == ::tarvel::testing::StoreKind::Redis) {
      const std::string documents = storage().redis().key_prefix + "job:";
      for (const std::string& key : ::tarvel::testing::redis_keys_under_prefix(storage().redis(), "job:*")) {
        const std::string rest = key.substr(documents.size());
        if (rest.find(':') == std::string::npos) ids.push_back(rest);
      }
      return ids;
    }
    for (const Job& listed : storage_list_jobs(storage(), JobsListing{}, 10000, 0)) ids.push_back(listed.id);
    return ids;
  }

  // Every job, whole, by unique key and then id.
  std::vector<Job> jobs() const {
    std::vector<Job> out;
    for (const std::string& id : live_job_ids()) {
      out.push_back(*storage_get_job(storage(), id, NamespaceScope::any()));
    }
    std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) {
      return std::tie(a.unique_key, a.id) < std::tie(b.unique_key, b.id);
    });
    return out;
  }

  void add_schedule(const PeriodicEntry& entry) const { storage_register_periodic(storage(), entry); }

  PeriodicEntry stored(const std::string& name) const {
    for (PeriodicEntry& e : storage_list_periodic(storage())) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no schedule " << name;
    return {};
  }

  std::shared_ptr<CapturedLog> log_;
};

TEST_P(PeriodicCheck, DueScheduleMakesOneJobAndMovesToItsNextRunAfterNow) {
  PeriodicEntry berlin = schedule("berlin", "0 0 9 * * *", kWinterNoon - 3600000);
  berlin.args = Bytes{7, 0, 7};
  berlin.kwargs = Bytes{1};
  berlin.timezone = "Europe/Berlin";
  add_schedule(berlin);
  // Came due many times while no check ran: fires once.
  add_schedule(schedule("hourly", "0 0 * * * *", kWinterNoon - 10 * 3600000));
  add_schedule(schedule("later", "0 0 * * * *", kWinterNoon + 1));

  ManualClock clock(kWinterNoon);
  const PeriodicCheckCounts counts = periodic_check(storage(), std::string("ns"), clock);
  EXPECT_TRUE(counts.listed);
  EXPECT_EQ(counts.due, 2);
  EXPECT_EQ(counts.advanced, 2);

  const std::vector<Job> made = jobs();
  ASSERT_EQ(made.size(), 2u);
  const Job& b = made[0];
  EXPECT_EQ(b.unique_key, "periodic:berlin:" + std::to_string(kWinterNoon - 3600000));
  EXPECT_EQ(b.task_name, "report");
  EXPECT_EQ(b.payload, (Bytes{7, 0, 7}));
  EXPECT_EQ(b.queue, "reports");
  EXPECT_EQ(b.priority, 0);
  EXPECT_EQ(b.max_retries, 3);
  EXPECT_EQ(b.timeout_ms, 300000);
  EXPECT_EQ(b.scheduled_at, kWinterNoon);
  EXPECT_EQ(b.namespace_, "ns");
  EXPECT_EQ(b.status, JobStatus::Pending);
  const Job& h = made[1];
  EXPECT_EQ(h.unique_key, "periodic:hourly:" + std::to_string(kWinterNoon - 10 * 3600000));
  EXPECT_TRUE(h.payload.empty());

  // 09:00 in Berlin is 08:00Z in winter, the next morning after noon.
  EXPECT_EQ(stored("berlin").next_run, kWinterNoon + 20 * 3600000);
  EXPECT_EQ(stored("berlin").last_run, kWinterNoon);
  EXPECT_EQ(stored("hourly").next_run, kWinterNoon + 3600000);
  EXPECT_EQ(stored("later").next_run, kWinterNoon + 1);
  EXPECT_EQ(stored("later").last_run, std::nullopt);

  // Nothing is due again until the clock reaches a next run.
  clock.set_millis(kWinterNoon + 1);
  EXPECT_EQ(periodic_check(storage(), std::nullopt, clock).advanced, 1);  // "later"
  EXPECT_EQ(jobs().size(), 3u);
  EXPECT_EQ(jobs()[2].namespace_, std::nullopt);
}

TEST_P(PeriodicCheck, PausedScheduleWaitsAndFiresAtTheCheckAfterResume) {
  add_schedule(schedule("s", "* * * * * *", 1000));
  ASSERT_TRUE(storage_set_periodic_enabled(storage(), "s", false));
  ManualClock clock(50000);
  EXPECT_TRUE(run_periodic_check(storage(), std::nullopt, clock));
  EXPECT_TRUE(jobs().empty());
  ASSERT_TRUE(storage_set_periodic_enabled(storage(), "s", true));
  EXPECT_TRUE(run_periodic_check(storage(), std::nullopt, clock));
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(stored("s").next_run, 51000);
}

// A schedule whose next run cannot be computed has had its job enqueued and
// stays due; the next check finds that live job again instead of adding one.
TEST_P(PeriodicCheck, UncomputableNextRunLeavesTheScheduleDueWithOneJob) {
  add_schedule(schedule("never", "0 0 0 30 2 *", 1000));
  add_schedule(schedule("ok", "* * * * * *", 1000));
  ManualClock clock(5000);
  for (int check = 0; check < 2; ++check) {
    const PeriodicCheckCounts counts = periodic_check(storage(), std::nullopt, clock);
    EXPECT_EQ(counts.advanced, check == 0 ? 1 : 0);
    clock.set_millis(5500);
  }
  EXPECT_EQ(stored("never").next_run, 1000);
  EXPECT_EQ(stored("never").last_run, std::nullopt);
  const std::vector<Job> made = jobs();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].unique_key, "periodic:never:1000");
  const std::vector<std::string> lines = log_->lines();
  const std::string expected =
      "tarvel_core::scheduler::maintenance failed to compute next run for 'never': config error: no next "
      "run time for '0 0 0 30 2 *'";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 2) << ::testing::PrintToString(lines);
}

// Two scheduler processes, each with its own handle and clock, check the
// same every-second schedules round after round, one 3 ms behind the other.
// Each round forks both with their handles open and starts their checks
// together, so both usually list the same occurrence. Every occurrence gets
// exactly one job, keyed by the occurrence, and exactly one advance, to the
// next second; across the rounds the two really did contend.
TEST_P(PeriodicCheck, TwoSchedulersFireEachOccurrenceOnceAndAdvanceItOnce) {
  constexpr int kRounds = 40;
  constexpr int64_t kStart = 1700000000000;
  const std::vector<std::string> names{"a", "b", "c"};
  for (const std::string& name : names) add_schedule(schedule(name, "* * * * * *", kStart));

  ::tarvel::testing::TempDir out;
  set_log_sink(nullptr);
  int contested = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int64_t occurrence = kStart + round * 1000;
    const std::string tag = "r" + std::to_string(round);
    close_store();  // no pool thread of this process may live through the fork
    const int failed = ::tarvel::testing::failed_processes_run_when_ready(2, [&] {
      const Storage mine = open_again();
      return std::function<void()>([&, mine] {
        // The child that creates the marker checks on time, the other 3 ms late.
        const int fd = ::open(out.file(tag).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        const int64_t lag = fd >= 0 ? 0 : 3;
        if (fd >= 0) ::close(fd);
        ManualClock clock(occurrence + lag);
        const PeriodicCheckCounts counts = periodic_check(mine, std::nullopt, clock);
        if (!counts.listed) throw std::runtime_error("listing failed");
        std::ofstream file(out.file(tag + "-" + std::to_string(::getpid())));
        file << counts.due << ' ' << counts.advanced << '\n';
        if (!file) throw std::runtime_error("could not write the counts");
      });
    });
    reopen_store();
    ASSERT_EQ(failed, 0);

    int due = 0;
    int advanced = 0;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
      if (entry.path().filename().string().rfind(tag + "-", 0) != 0) continue;
      std::ifstream file(entry.path());
      int d = 0;
      int a = 0;
      file >> d >> a;
      due += d;
      advanced += a;
      ++files;
    }
    ASSERT_EQ(files, 2);
    EXPECT_EQ(advanced, static_cast<int>(names.size()));
    contested += due - advanced;
    for (const std::string& name : names) {
      EXPECT_EQ(stored(name).next_run, occurrence + 1000) << name;
    }
  }

  const std::vector<Job> made = jobs();
  std::set<std::string> keys;
  for (const Job& job : made) {
    ASSERT_TRUE(job.unique_key);
    keys.insert(*job.unique_key);
  }
  std::set<std::string> expected;
  for (const std::string& name : names) {
    for (int round = 0; round < kRounds; ++round) {
      expected.insert("periodic:" + name + ":" + std::to_string(kStart + round * 1000));
    }
  }
  EXPECT_EQ(made.size(), expected.size());
  EXPECT_EQ(keys, expected);
  // Both listed one occurrence in some round: the race was run, not
  // serialised by the start.
  EXPECT_GT(contested, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, PeriodicCheck, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

// ---- faults only a SQL store can be given -----------------------------------------------

class PeriodicCheckSql : public SqlOnly<PeriodicCheck> {};

TEST_P(PeriodicCheckSql, FailedListingReportsFalseAndLogs) {
  exec("DROP TABLE periodic_tasks");
  ManualClock clock(5000);
  EXPECT_FALSE(run_periodic_check(storage(), std::nullopt, clock));
  const std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("tarvel_core::scheduler periodic check error: storage error: ", 0), 0u)
      << lines[0];
}

// A failed enqueue is logged and leaves its schedule as listed, so it is due
// again at the next check.
TEST_P(PeriodicCheckSql, FailedEnqueueLeavesTheScheduleDue) {
  add_schedule(schedule("s", "* * * * * *", 1000));
  exec(pg() ? "DROP TABLE jobs CASCADE" : "DROP TABLE jobs");
  ManualClock clock(5000);
  const PeriodicCheckCounts counts = periodic_check(storage(), std::nullopt, clock);
  EXPECT_TRUE(counts.listed);
  EXPECT_EQ(counts.due, 1);
  EXPECT_EQ(counts.advanced, 0);
  EXPECT_EQ(stored("s").next_run, 1000);
  EXPECT_EQ(stored("s").last_run, std::nullopt);
  const std::vector<std::string> lines = log_->lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const std::string prefix =
      "tarvel_core::scheduler::maintenance failed to enqueue periodic task 's': storage error: ";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Stores, PeriodicCheckSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
