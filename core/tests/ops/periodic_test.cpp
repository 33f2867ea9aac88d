// The schedule operations on every store: registration and
// re-registration, listing, delete and set-enabled results, the due listing
// and the compare-and-set advance of a fired schedule.
#include <gtest/gtest.h>

#include <algorithm>

#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;

// Fixture of the schedule suite: a minimal definition builder and two readers, both built on the
// full and due listings.
class Periodic : public OpsTest {
 protected:
  // A definition with no args, kwargs or timezone. The tests compare listed entries against it, so
  // the stored defaults must equal its own.
  static PeriodicEntry schedule(std::string name, int64_t next_run = 1000) {
    PeriodicEntry e;
    e.name = std::move(name);
    e.task_name = "report";
    e.cron_expr = "0 0 3 * * *";
    e.queue = "reports";
    e.next_run = next_run;
    return e;
  }

  // Scans the whole listing, since these tests read one schedule at a time by name.
  std::optional<PeriodicEntry> find(const std::string& name) const {
    for (PeriodicEntry& e : storage_list_periodic(storage())) {
      if (e.name == name) return std::move(e);
    }
    return std::nullopt;
  }

  // Sorted, so the checks assume no order of the due listing.
  std::vector<std::string> due_names(int64_t now) const {
    std::vector<std::string> names;
    for (const PeriodicEntry& e : storage_list_due_periodic(storage(), now)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_P(Periodic, RegistrationStoresTheDefinitionEnabledAndNeverRun) {
  EXPECT_TRUE(storage_list_periodic(storage()).empty());
  PeriodicEntry full = schedule("full");
  // The args end in a zero byte, which must survive the round trip for the equality below to hold.
  full.args = Bytes{1, 2, 0};
  full.kwargs = Bytes{9};
  full.timezone = "Europe/Berlin";
  storage_register_periodic(storage(), full);
  storage_register_periodic(storage(), schedule("bare"));

  EXPECT_EQ(find("full"), full);
  const PeriodicEntry bare = *find("bare");
  EXPECT_EQ(bare, schedule("bare"));  // enabled, no last_run, no args, kwargs or zone
  EXPECT_EQ(storage_list_periodic(storage()).size(), 2u);
}

// One rule on both stores: a re-registration takes every field of the new
// definition (absent ones cleared) and enables the schedule, and keeps the
// last_run of its firings.
TEST_P(Periodic, ReRegistrationReplacesTheDefinitionAndKeepsLastRun) {
  PeriodicEntry old = schedule("nightly", 1000);
  old.args = Bytes{1};
  old.kwargs = Bytes{2};
  old.timezone = "Europe/Berlin";
  storage_register_periodic(storage(), old);
  // Advancing from next_run 1000 gives the schedule a last_run of 1000 before it is paused.
  ASSERT_TRUE(storage_update_periodic_schedule(storage(), "nightly", 1000, 2000, 1000));
  ASSERT_TRUE(storage_set_periodic_enabled(storage(), "nightly", false));

  PeriodicEntry renewed = schedule("nightly", 5000);
  renewed.task_name = "report2";
  renewed.cron_expr = "@hourly";
  renewed.queue = "other";
  storage_register_periodic(storage(), renewed);

  // The new definition whole, enabled again with next_run 5000, and the last_run of 1000 carried
  // over from the firing.
  PeriodicEntry expected = renewed;
  expected.last_run = 1000;
  ASSERT_EQ(storage_list_periodic(storage()).size(), 1u);
  EXPECT_EQ(find("nightly"), expected);
}

TEST_P(Periodic, DeleteAndSetEnabledAnswerWhetherTheNameExists) {
  storage_register_periodic(storage(), schedule("a"));
  EXPECT_FALSE(storage_set_periodic_enabled(storage(), "missing", false));
  EXPECT_TRUE(storage_set_periodic_enabled(storage(), "a", false));
  // The answer reports whether the name exists, not whether anything changed.
  EXPECT_TRUE(storage_set_periodic_enabled(storage(), "a", false));  // already paused: still a match
  EXPECT_FALSE(find("a")->enabled);
  EXPECT_EQ(find("a")->next_run, 1000);  // pausing leaves next_run alone
  EXPECT_TRUE(storage_set_periodic_enabled(storage(), "a", true));
  EXPECT_TRUE(find("a")->enabled);

  EXPECT_FALSE(storage_delete_periodic(storage(), "missing"));
  EXPECT_TRUE(storage_delete_periodic(storage(), "a"));
  EXPECT_FALSE(storage_delete_periodic(storage(), "a"));
  EXPECT_TRUE(storage_list_periodic(storage()).empty());
}

TEST_P(Periodic, DueMeansEnabledAndNextRunNotAfterNow) {
  storage_register_periodic(storage(), schedule("past", 999));
  storage_register_periodic(storage(), schedule("now", 1000));
  storage_register_periodic(storage(), schedule("later", 1001));
  // Its next_run is the earliest of all, yet being paused keeps it out of every due listing.
  storage_register_periodic(storage(), schedule("paused", -5));
  ASSERT_TRUE(storage_set_periodic_enabled(storage(), "paused", false));

  EXPECT_EQ(due_names(1000), (std::vector<std::string>{"now", "past"}));
  // INT64_MAX as now takes in every enabled schedule and does not overflow.
  EXPECT_EQ(due_names(INT64_MAX), (std::vector<std::string>{"later", "now", "past"}));
  EXPECT_TRUE(due_names(998).empty());
  // A due schedule is read whole.
  EXPECT_EQ(storage_list_due_periodic(storage(), 999), std::vector<PeriodicEntry>{schedule("past", 999)});
}

TEST_P(Periodic, AdvanceAppliesOnlyOverTheListedNextRun) {
  storage_register_periodic(storage(), schedule("a", 1000));
  // Arguments are name, new last_run, new next_run and the next_run the caller listed. 999 does
  // not match the stored 1000, so nothing changes.
  EXPECT_FALSE(storage_update_periodic_schedule(storage(), "a", 1500, 2000, 999));
  EXPECT_FALSE(storage_update_periodic_schedule(storage(), "missing", 1500, 2000, 1000));
  EXPECT_EQ(find("a")->next_run, 1000);
  EXPECT_EQ(find("a")->last_run, std::nullopt);

  EXPECT_TRUE(storage_update_periodic_schedule(storage(), "a", 1500, 2000, 1000));
  EXPECT_EQ(find("a")->last_run, 1500);
  EXPECT_EQ(find("a")->next_run, 2000);
  // A second scheduler holding the same listing loses.
  EXPECT_FALSE(storage_update_periodic_schedule(storage(), "a", 1501, 2000, 1000));
  EXPECT_EQ(find("a")->last_run, 1500);
}

INSTANTIATE_TEST_SUITE_P(Stores, Periodic, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
