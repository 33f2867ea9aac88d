// Locks, settings, paused queues and breaker records on both SQL stores,
// driven by pinned instants: each table row seeds the stored state, makes
// one call and checks the answer and the row it leaves.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "sql_common/sql_ops_fixture.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/enqueue.h"
#include "storage/sql_common/breakers.h"
#include "storage/sql_common/coordination.h"
#include "storage/sql_common/settings.h"
#include "storage/statements/setting_statements.h"

namespace tarvel {
namespace {

using OpsTest = ::tarvel::testing::SqlOpsTest;
using ::tarvel::testing::StoreKind;

constexpr int64_t kT = 1'700'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class Coordination : public OpsTest {
 protected:
  void seed_lock(const std::optional<LockRow>& row) {
    exec("DELETE FROM distributed_locks");
    if (!row) return;
    exec("INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) VALUES (" +
         quoted(row->lock_name) + ", " + quoted(row->owner_id) + ", " + std::to_string(row->acquired_at) +
         ", " + std::to_string(row->expires_at) + ")");
  }
  std::optional<SettingRow> setting(const std::string& key) const {
    PooledConnection conn = store().checkout();
    return conn->first<SettingRow>(statements::select_dashboard_settings_by_key(dialect(), key));
  }
};

const LockRow kHeldByA{"L", "a", kT - 1000, kT + 1000};

TEST_P(Coordination, AcquireDecidesByExpiryNotByOwner) {
  struct Case {
    const char* what;
    std::optional<LockRow> stored;
    const char* caller;
    int64_t now;
    int64_t ttl;
    bool answer;
    LockRow after;
  };
  const Case cases[] = {
      {"free name", std::nullopt, "a", kT, 5000, true, {"L", "a", kT, kT + 5000}},
      {"live, its own owner", kHeldByA, "a", kT, 5000, false, kHeldByA},
      {"live, another owner", kHeldByA, "b", kT + 999, 5000, false, kHeldByA},
      {"expiry equal to now", kHeldByA, "b", kT + 1000, 5000, true, {"L", "b", kT + 1000, kT + 6000}},
      {"after the expiry", kHeldByA, "b", kT + 1001, 5000, true, {"L", "b", kT + 1001, kT + 6001}},
      {"lapsed, its old owner", kHeldByA, "a", kT + 2000, 10, true, {"L", "a", kT + 2000, kT + 2010}},
      {"ttl near the limit saturates", std::nullopt, "a", kT, kMax - 5, true, {"L", "a", kT, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed_lock(c.stored);
    EXPECT_EQ(sql_acquire_lock(store(), "L", c.caller, c.ttl, c.now), c.answer);
    EXPECT_EQ(sql_get_lock_info(store(), "L"), c.after);
  }
}

TEST_P(Coordination, SameOwnerTwiceHoldsOnceThenExtends) {
  EXPECT_TRUE(sql_acquire_lock(store(), "L", "a", 30000, kT));
  EXPECT_FALSE(sql_acquire_lock(store(), "L", "a", 30000, kT + 1));
  EXPECT_TRUE(sql_extend_lock(store(), "L", "a", 30000, kT + 1));
  EXPECT_EQ(sql_get_lock_info(store(), "L"), (LockRow{"L", "a", kT, kT + 30001}));
}

TEST_P(Coordination, ExtendAndReleaseOnlyByTheOwner) {
  struct Case {
    const char* what;
    std::optional<LockRow> stored;
    bool release;  // else extend by ttl 500 at kT + 5000 (after kHeldByA's expiry)
    const char* caller;
    bool answer;
    std::optional<LockRow> after;
  };
  const Case cases[] = {
      {"extend by the owner after the expiry", kHeldByA, false, "a", true,
       LockRow{"L", "a", kT - 1000, kT + 5500}},
      {"extend by another owner", kHeldByA, false, "b", false, kHeldByA},
      {"extend a name never held", std::nullopt, false, "a", false, std::nullopt},
      {"release by another owner", kHeldByA, true, "b", false, kHeldByA},
      {"release by the owner", kHeldByA, true, "a", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed_lock(c.stored);
    const bool answer = c.release ? sql_release_lock(store(), "L", c.caller)
                                  : sql_extend_lock(store(), "L", c.caller, 500, kT + 5000);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(sql_get_lock_info(store(), "L"), c.after);
  }
  // An extension saturates like an acquisition.
  seed_lock(kHeldByA);
  EXPECT_TRUE(sql_extend_lock(store(), "L", "a", kMax, kT));
  EXPECT_EQ(sql_get_lock_info(store(), "L")->expires_at, kMax);
}

TEST_P(Coordination, LockInfoShowsALapsedRowUntilItIsTakenOver) {
  seed_lock(LockRow{"L", "a", 10, 20});
  EXPECT_EQ(sql_get_lock_info(store(), "L"), (LockRow{"L", "a", 10, 20}));
  EXPECT_FALSE(sql_get_lock_info(store(), "other"));
}

TEST_P(Coordination, SetSettingIfComparesThenWrites) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    const char* value;
    bool answer;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"unset key, no expected value", std::nullopt, std::nullopt, "v", true, "v"},
      {"set key, no expected value", "old", std::nullopt, "v", false, "old"},
      {"set key, no expected value, same value", "v", std::nullopt, "v", false, "v"},
      {"expected value matches", "old", "old", "v", true, "v"},
      {"expected value differs", "old", "other", "v", false, "old"},
      {"expected value on an unset key", std::nullopt, "old", "v", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM dashboard_settings");
    if (c.stored) sql_set_setting(store(), "k", *c.stored, kT);
    EXPECT_EQ(sql_set_setting_if(store(), "k", c.expected, c.value, kT + 7), c.answer);
    const std::optional<SettingRow> row = setting("k");
    EXPECT_EQ(row ? std::optional(row->value) : std::nullopt, c.after);
    if (row) EXPECT_EQ(row->updated_at, c.answer ? kT + 7 : kT);
  }
  // An equal value still refreshes updated_at.
  sql_set_setting(store(), "k", "v", kT);
  EXPECT_TRUE(sql_set_setting_if(store(), "k", "v", "v", kT + 50));
  EXPECT_EQ(setting("k")->updated_at, kT + 50);
}

TEST_P(Coordination, DeleteAndListSettings) {
  EXPECT_FALSE(sql_delete_setting(store(), "never"));
  EXPECT_EQ(sql_list_settings(store()), (std::map<std::string, std::string>{}));
  sql_set_setting(store(), "b", "2", kT);
  sql_set_setting(store(), "a", "1", kT);
  sql_set_setting(store(), "a", "3", kT + 1);
  EXPECT_EQ(sql_list_settings(store()), (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_TRUE(sql_delete_setting(store(), "a"));
  EXPECT_FALSE(sql_delete_setting(store(), "a"));
  EXPECT_EQ(sql_list_settings(store()), (std::map<std::string, std::string>{{"b", "2"}}));
}

TEST_P(Coordination, PausesKeepOneRowPerQueue) {
  sql_pause_queue(store(), "emails", kT);
  sql_pause_queue(store(), "emails", kT + 10);
  sql_pause_queue(store(), "reports", kT);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_state WHERE queue_name = 'emails'"), 1);
  EXPECT_EQ(count("SELECT paused_at FROM queue_state WHERE queue_name = 'emails'"), kT + 10);
  // A row that says not paused is not listed.
  exec(std::string("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('idle', ") +
       (pg() ? "FALSE" : "0") + ", 1)");
  std::vector<std::string> paused = sql_list_paused_queues(store());
  std::sort(paused.begin(), paused.end());
  EXPECT_EQ(paused, (std::vector<std::string>{"emails", "reports"}));

  sql_resume_queue(store(), "never-paused");
  sql_resume_queue(store(), "emails");
  EXPECT_EQ(sql_list_paused_queues(store()), (std::vector<std::string>{"reports"}));
}

TEST_P(Coordination, BreakerSaveReplacesAllFourteenColumns) {
  EXPECT_FALSE(sql_get_circuit_breaker(store(), "send"));
  const CircuitBreakerState open{"send", kBreakerOpen, 5, 900, 1000, 2000, 5, 60000, 30000, 3, 0.5, 1, 1, 1};
  sql_save_circuit_breaker(store(), open);
  EXPECT_EQ(sql_get_circuit_breaker(store(), "send"), open);
  // A closed record saved over it: the instants go back to NULL, every
  // other column takes the new value.
  const CircuitBreakerState closed{
      "send", kBreakerClosed, 0, std::nullopt, std::nullopt, std::nullopt, 7, 1, 2, 4, 0.25, 0, 0, 0};
  sql_save_circuit_breaker(store(), closed);
  EXPECT_EQ(sql_get_circuit_breaker(store(), "send"), closed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM circuit_breakers WHERE opened_at IS NULL AND last_failure_at IS NULL "
                  "AND half_open_at IS NULL"),
            1);
  EXPECT_EQ(sql_list_circuit_breakers(store()), (std::vector<CircuitBreakerState>{closed}));
}

INSTANTIATE_TEST_SUITE_P(Stores, Coordination, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
