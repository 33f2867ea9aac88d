// The schedule operations on both SQL stores: registration and
// re-registration, listing, delete and set-enabled results, the due listing
// and the compare-and-set advance of a fired schedule.
#include <gtest/gtest.h>

#include <algorithm>

#include "sql_common/sql_ops_fixture.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/enqueue.h"
#include "storage/sql_common/periodic.h"

namespace tarvel {
namespace {

using OpsTest = ::tarvel::testing::SqlOpsTest;
using ::tarvel::testing::StoreKind;

// Fixture for the schedule tests; its helpers read back through the store's own listing functions,
// so every check sees what the store returns rather than the raw rows.
class Periodic : public OpsTest {
 protected:
  // Builds a definition with only name, task, cron, queue and next_run set, every other field left
  // at its default; tests compare stored entries against a fresh call with the same name and
  // next_run, so these defaults are what a bare registration must round-trip to.
  static PeriodicEntry schedule(std::string name, int64_t next_run = 1000) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "report";
    e.cron_expr = "0 0 3 * * *";
    e.queue = "reports";
    e.next_run = next_run;
    return e;
  }

  // Linear scan of the full listing that returns nullopt when the name is absent, so callers that
  // dereference with * or -> rely on the name having been registered.
  std::optional<PeriodicEntry> find(const std::string& name) const {
    for (PeriodicEntry& e : sql_list_periodic(store())) {
      if (e.name == name) return std::move(e);
    }
    return std::nullopt;
  }

  // Sorted because the tests do not check the order of the due listing; sorting lets them compare
  // against a fixed vector.
  std::vector<std::string> due_names(int64_t now) const {
    std::vector<std::string> names;
    for (const PeriodicEntry& e : sql_list_due_periodic(store(), now)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

// full carries args, kwargs and a timezone while bare carries none, so both the set and the unset
// forms must survive a store round trip unchanged.
TEST_P(Periodic, RegistrationStoresTheDefinitionEnabledAndNeverRun) {
  EXPECT_TRUE(sql_list_periodic(store()).empty());
  PeriodicEntry full = schedule("full");
  full.args = Bytes{1, 2, 0};
  full.kwargs = Bytes{9};
  full.timezone = "Europe/Berlin";
  sql_register_periodic(store(), full);
  sql_register_periodic(store(), schedule("bare"));

  EXPECT_EQ(find("full"), full);
  const PeriodicEntry bare = *find("bare");
  EXPECT_EQ(bare, schedule("bare"));  // enabled, no last_run, no args, kwargs or zone
  EXPECT_EQ(sql_list_periodic(store()).size(), 2u);
}

// One rule on both stores: a re-registration takes every field of the new
// definition (absent ones cleared) and enables the schedule, and keeps the
// last_run of its firings.
TEST_P(Periodic, ReRegistrationReplacesTheDefinitionAndKeepsLastRun) {
  // Prior state that the re-registration must overwrite: optional fields set, one firing recorded
  // and the schedule disabled.
  PeriodicEntry old = schedule("nightly", 1000);
  old.args = Bytes{1};
  old.kwargs = Bytes{2};
  old.timezone = "Europe/Berlin";
  sql_register_periodic(store(), old);
  // Fires over the listed next_run 1000, recording last_run 1000 and moving next_run to 2000.
  ASSERT_TRUE(sql_update_periodic_schedule(store(), "nightly", 1000, 2000, 1000));
  ASSERT_TRUE(sql_set_periodic_enabled(store(), "nightly", false));

  PeriodicEntry renewed = schedule("nightly", 5000);
  renewed.task_name = "report2";
  renewed.cron_expr = "@hourly";
  renewed.queue = "other";
  sql_register_periodic(store(), renewed);

  // renewed leaves args, kwargs and timezone unset, so the expected entry has them cleared;
  // next_run is the new 5000 rather than the advanced 2000, and only last_run 1000 carries over.
  PeriodicEntry expected = renewed;
  expected.last_run = 1000;
  ASSERT_EQ(sql_list_periodic(store()).size(), 1u);
  EXPECT_EQ(find("nightly"), expected);
}

// Both calls answer whether a row with the name matched, not whether anything changed, so a second
// delete of the same name returns false.
TEST_P(Periodic, DeleteAndSetEnabledAnswerWhetherTheNameExists) {
  sql_register_periodic(store(), schedule("a"));
  EXPECT_FALSE(sql_set_periodic_enabled(store(), "missing", false));
  EXPECT_TRUE(sql_set_periodic_enabled(store(), "a", false));
  EXPECT_TRUE(sql_set_periodic_enabled(store(), "a", false));  // already paused: still a match
  EXPECT_FALSE(find("a")->enabled);
  EXPECT_EQ(find("a")->next_run, 1000);  // pausing leaves next_run alone
  EXPECT_TRUE(sql_set_periodic_enabled(store(), "a", true));
  EXPECT_TRUE(find("a")->enabled);

  EXPECT_FALSE(sql_delete_periodic(store(), "missing"));
  EXPECT_TRUE(sql_delete_periodic(store(), "a"));
  EXPECT_FALSE(sql_delete_periodic(store(), "a"));
  EXPECT_TRUE(sql_list_periodic(store()).empty());
}

// next_run equal to now counts as due (now 1000 lists "now"), one past it does not; the paused
// entry with next_run -5 would be due at every instant yet is never listed.
TEST_P(Periodic, DueMeansEnabledAndNextRunNotAfterNow) {
  sql_register_periodic(store(), schedule("past", 999));
  sql_register_periodic(store(), schedule("now", 1000));
  sql_register_periodic(store(), schedule("later", 1001));
  sql_register_periodic(store(), schedule("paused", -5));
  ASSERT_TRUE(sql_set_periodic_enabled(store(), "paused", false));

  EXPECT_EQ(due_names(1000), (std::vector<std::string>{"now", "past"}));
  // INT64_MAX as now checks that the comparison still holds at the top of the range.
  EXPECT_EQ(due_names(INT64_MAX), (std::vector<std::string>{"later", "now", "past"}));
  EXPECT_TRUE(due_names(998).empty());
  // A due row is read whole.
  EXPECT_EQ(sql_list_due_periodic(store(), 999), std::vector<PeriodicEntry>{schedule("past", 999)});
}

// The last argument is the next_run the caller listed; the advance applies only while the stored
// next_run still equals it, so a stale 999 and a missing name both leave the row untouched.
TEST_P(Periodic, AdvanceAppliesOnlyOverTheListedNextRun) {
  sql_register_periodic(store(), schedule("a", 1000));
  EXPECT_FALSE(sql_update_periodic_schedule(store(), "a", 1500, 2000, 999));
  EXPECT_FALSE(sql_update_periodic_schedule(store(), "missing", 1500, 2000, 1000));
  EXPECT_EQ(find("a")->next_run, 1000);
  EXPECT_EQ(find("a")->last_run, std::nullopt);

  EXPECT_TRUE(sql_update_periodic_schedule(store(), "a", 1500, 2000, 1000));
  EXPECT_EQ(find("a")->last_run, 1500);
  EXPECT_EQ(find("a")->next_run, 2000);
  // A second scheduler holding the same listing loses.
  EXPECT_FALSE(sql_update_periodic_schedule(store(), "a", 1501, 2000, 1000));
  EXPECT_EQ(find("a")->last_run, 1500);
}

// Runs every test once per store kind, each instance named by store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, Periodic, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
