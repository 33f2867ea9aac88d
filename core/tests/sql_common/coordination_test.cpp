// What the SQL stores keep beside a setting or a paused queue: the instant a
// setting row was last written (stamped by every write, kept by a refused
// compare-and-set), and the paused queues as rows with a flag and the
// instant of their latest pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ops/ops_fixture.h"
#include "storage/statements/setting_statements.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

constexpr int64_t kT = 1'700'000'000'000;

class CoordinationSql : public ::tarvel::testing::SqlOnly<::tarvel::testing::OpsTest> {
 protected:
  std::optional<int64_t> stamp(const std::string& key) const {
    PooledConnection conn = store().checkout();
    const std::optional<SettingRow> row =
        conn->first<SettingRow>(statements::select_dashboard_settings_by_key(dialect(), key));
    return row ? std::optional(row->updated_at) : std::nullopt;
  }
};

TEST_P(CoordinationSql, SettingRowsAreStampedByTheWritesThatApply) {
  storage_set_setting(storage(), "k", "old", kT);
  EXPECT_EQ(stamp("k"), kT);
  // Refused: a set key without an expected value (another value or the
  // same), and another expected value.
  EXPECT_FALSE(storage_set_setting_if(storage(), "k", std::nullopt, "v", kT + 7));
  EXPECT_FALSE(storage_set_setting_if(storage(), "k", std::nullopt, "old", kT + 7));
  EXPECT_FALSE(storage_set_setting_if(storage(), "k", std::string("other"), "v", kT + 7));
  EXPECT_EQ(stamp("k"), kT);
  EXPECT_FALSE(storage_set_setting_if(storage(), "unset", std::string("old"), "v", kT + 7));
  EXPECT_EQ(stamp("unset"), std::nullopt);
  // Applied: over the expected value, on an unset key, and with a value
  // equal to the stored one.
  EXPECT_TRUE(storage_set_setting_if(storage(), "k", std::string("old"), "v", kT + 7));
  EXPECT_EQ(stamp("k"), kT + 7);
  EXPECT_TRUE(storage_set_setting_if(storage(), "fresh", std::nullopt, "v", kT + 7));
  EXPECT_EQ(stamp("fresh"), kT + 7);
  EXPECT_TRUE(storage_set_setting_if(storage(), "k", std::string("v"), "v", kT + 50));
  EXPECT_EQ(stamp("k"), kT + 50);
}

TEST_P(CoordinationSql, PausedQueuesAreOneFlaggedRowEach) {
  storage_pause_queue(storage(), "emails", kT);
  storage_pause_queue(storage(), "emails", kT + 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_state WHERE queue_name = 'emails'"), 1);
  EXPECT_EQ(count("SELECT paused_at FROM queue_state WHERE queue_name = 'emails'"), kT + 10);
  // A row that says not paused is not listed.
  exec(std::string("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('idle', ") +
       (pg() ? "FALSE" : "0") + ", 1)");
  EXPECT_EQ(storage_list_paused_queues(storage()), std::vector<std::string>{"emails"});
}

INSTANTIATE_TEST_SUITE_P(Stores, CoordinationSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
