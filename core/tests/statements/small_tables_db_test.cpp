// The statements over the coordination tables run on freshly migrated
// SQLite and PostgreSQL stores: locks, token buckets, paused queues,
// settings and dependency edges do what their texts say.
#include <gtest/gtest.h>

#include <algorithm>

#include "migrated_store.h"
#include "storage/schema/coordination_tables.h"
#include "storage/sql/builder.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/lock_statements.h"
#include "storage/statements/queue_state_statements.h"
#include "storage/statements/rate_limit_statements.h"
#include "storage/statements/setting_statements.h"

namespace tarvel::statements {
namespace {

using testing::dialect_param_name;
using testing::MigratedStoreTest;

// Runs once per dialect (see the instantiation at the end). The helpers read rows back by their
// keys through the fixture's connection.
class SmallTablesDbTest : public MigratedStoreTest {
 protected:
  // Returns nullopt when no lock of that name exists. That is how the tests check that a lock was
  // never taken, was released or was swept.
  std::optional<LockRow> lock(std::string_view name) {
    return conn().first<LockRow>(select_distributed_locks_by_name(d(), name));
  }
  std::optional<SettingRow> setting(std::string_view key) {
    return conn().first<SettingRow>(select_dashboard_settings_by_key(d(), key));
  }
  // Loads a single text column and sorts it. The paused-names and dependency selects have no ORDER
  // BY, so without the sort the comparisons would depend on the row order each database happens to
  // return.
  std::vector<std::string> texts(const sql::Statement& s) {
    auto out = conn().load<std::string>(s);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(SmallTablesDbTest, LockLifecycle) {
  EXPECT_FALSE(lock("L").has_value());
  // execute returns the affected row count. A fresh insert touches exactly one row.
  EXPECT_EQ(conn().execute(insert_distributed_locks(d(), "L", "w1", 100, 200)), 1);
  EXPECT_EQ(lock("L"), (LockRow{"L", "w1", 100, 200}));

  // A second write: PostgreSQL keeps the existing row, SQLite replaces it.
  conn().execute(insert_distributed_locks(d(), "L", "w2", 150, 250));
  EXPECT_EQ(lock("L"), pg() ? (LockRow{"L", "w1", 100, 200}) : (LockRow{"L", "w2", 150, 250}));
  // The holder read back is "w1" on PostgreSQL and "w2" on SQLite, so the steps below work in both
  // dialects.
  const std::string owner = lock("L")->owner_id;

  // Another owner neither extends nor releases it.
  EXPECT_EQ(conn().execute(update_distributed_locks_extend(d(), "L", "intruder", 999)), 0);
  EXPECT_EQ(conn().execute(delete_distributed_locks_by_name_owner(d(), "L", "intruder")), 0);
  // Only expires_at changes: 200 on PostgreSQL (250 on SQLite) becomes 300, and the owner and
  // acquired_at stay the same.
  EXPECT_EQ(conn().execute(update_distributed_locks_extend(d(), "L", owner, 300)), 1);
  EXPECT_EQ(lock("L")->expires_at, 300);

  // Take-over filters on the lock name alone, so it overwrites whichever owner holds the row. This
  // is unlike extend and release.
  EXPECT_EQ(conn().execute(update_distributed_locks_take_over(d(), "L", "w3", 300, 400)), 1);
  EXPECT_EQ(lock("L"), (LockRow{"L", "w3", 300, 400}));
  EXPECT_EQ(conn().execute(delete_distributed_locks_by_name_owner(d(), "L", "w3")), 1);
  EXPECT_FALSE(lock("L").has_value());
}

TEST_P(SmallTablesDbTest, ExpiredLockSweepTakesTheLeaseEndingNow) {
  conn().execute(insert_distributed_locks(d(), "past", "w", 0, 99));
  conn().execute(insert_distributed_locks(d(), "now", "w", 0, 100));
  conn().execute(insert_distributed_locks(d(), "live", "w", 0, 101));
  // The sweep deletes rows with expires_at <= 100. That takes 99 and 100, but not 101, so two rows
  // go.
  EXPECT_EQ(conn().execute(delete_distributed_locks_expired(d(), 100)), 2);
  EXPECT_FALSE(lock("now").has_value());
  EXPECT_TRUE(lock("live").has_value());
}

TEST_P(SmallTablesDbTest, BucketIsWrittenBackWhole) {
  EXPECT_FALSE(conn().first<RateLimitRow>(select_rate_limits_by_key(d(), "k")).has_value());
  const RateLimitRow fresh{"k", 4.0, 5.0, 0.25, 1000};
  // The upsert writes all five columns from the row.
  conn().execute(upsert_rate_limits(d(), fresh));
  EXPECT_EQ(conn().one<RateLimitRow>(select_rate_limits_by_key(d(), "k")), fresh);
  const RateLimitRow taken{"k", 0.5, 5.0, 0.25, 3000};
  conn().execute(upsert_rate_limits(d(), taken));
  // The second write replaces every field, not just tokens and last_refill.
  EXPECT_EQ(conn().one<RateLimitRow>(select_rate_limits_by_key(d(), "k")), taken);
  // A single row confirms that the second upsert overwrote the bucket instead of adding one.
  EXPECT_EQ(conn().one<int64_t>(sql::raw("SELECT COUNT(*) FROM rate_limits")), 1);
}

TEST_P(SmallTablesDbTest, PausedQueues) {
  conn().execute(upsert_queue_state_paused(d(), "a", 10));
  conn().execute(upsert_queue_state_paused(d(), "a", 20));  // one row, the later instant
  // "a" and "b" are paused through the statement. "c" is inserted by hand with paused false, to
  // show the select filters on the flag and not just on row presence.
  conn().execute(upsert_queue_state_paused(d(), "b", 30));
  // A row whose mark is false is not a paused queue.
  conn().execute(
      sql::Insert(sql::queue_state)
          .row(sql::InsertRow().set(sql::queue_state.queue_name, "c").set(sql::queue_state.paused, false))
          .build(d()));
  // Only rows whose paused flag is true come back, so "c" is left out.
  EXPECT_EQ(texts(select_queue_state_paused_names(d())), (std::vector<std::string>{"a", "b"}));
  // paused_at is read directly with the builder; 20 shows the second pause of "a" overwrote the
  // first.
  EXPECT_EQ(conn().one<int64_t>(sql::Select()
                                    .column(sql::queue_state.paused_at)
                                    .from(sql::queue_state)
                                    .where(sql::col(sql::queue_state.queue_name) == "a")
                                    .build(d())),
            20);

  // Deleting an existing queue reports 1 row. An unknown name is not an error and just reports 0.
  EXPECT_EQ(conn().execute(delete_queue_state_by_queue_name(d(), "a")), 1);
  EXPECT_EQ(conn().execute(delete_queue_state_by_queue_name(d(), "never")), 0);
  EXPECT_EQ(texts(select_queue_state_paused_names(d())), std::vector<std::string>{"b"});
}

TEST_P(SmallTablesDbTest, SettingsWriteCompareAndDelete) {
  EXPECT_FALSE(setting("k").has_value());
  // An insert-if-absent does nothing on conflict, so the second call reports 0 and leaves "v1" and
  // time 1 in place.
  EXPECT_EQ(conn().execute(insert_dashboard_settings_if_absent(d(), "k", "v1", 1)), 1);
  EXPECT_EQ(conn().execute(insert_dashboard_settings_if_absent(d(), "k", "v2", 2)), 0);
  EXPECT_EQ(setting("k"), (SettingRow{"k", "v1", 1}));

  // The upsert overwrites value and updated_at of an existing key and creates "other".
  conn().execute(upsert_dashboard_settings(d(), "k", "v3", 3));
  conn().execute(upsert_dashboard_settings(d(), "other", "x", 4));
  EXPECT_EQ(setting("k"), (SettingRow{"k", "v3", 3}));

  // Compare-and-set matches on key and current value together. A stale expected value or a missing
  // key both report 0 and change nothing.
  EXPECT_EQ(conn().execute(update_dashboard_settings_if_value(d(), "k", "stale", "v4", 5)), 0);
  EXPECT_EQ(conn().execute(update_dashboard_settings_if_value(d(), "missing", "v3", "v4", 5)), 0);
  EXPECT_EQ(conn().execute(update_dashboard_settings_if_value(d(), "k", "v3", "v4", 5)), 1);
  EXPECT_EQ(setting("k"), (SettingRow{"k", "v4", 5}));

  // Deleting "k" leaves the unrelated "other" row in place.
  EXPECT_EQ(conn().execute(delete_dashboard_settings_by_key(d(), "k")), 1);
  EXPECT_FALSE(setting("k").has_value());
  EXPECT_TRUE(setting("other").has_value());
}

TEST_P(SmallTablesDbTest, DependencyEdgesAndTheirPurge) {
  // j3 waits for j1 and j2; j4 waits for j3.
  conn().execute(insert_job_dependencies(d(), "e1", "j3", "j1"));
  conn().execute(insert_job_dependencies(d(), "e2", "j3", "j2"));
  conn().execute(insert_job_dependencies(d(), "e3", "j4", "j3"));
  using Ids = std::vector<std::string>;
  // The dependencies of j3 are the depends_on_job_id values of the edges whose job_id is j3.
  EXPECT_EQ(texts(select_job_dependencies_of_job(d(), "j3")), (Ids{"j1", "j2"}));
  // The dependents of j3 are the job_id values of the edges pointing at j3. j4 has none.
  EXPECT_EQ(texts(select_job_dependencies_dependents(d(), "j3")), Ids{"j4"});
  EXPECT_EQ(texts(select_job_dependencies_dependents(d(), "j4")), Ids{});

  // An empty id list matches nothing. On SQLite it becomes (1=0) OR (1=0), and on PostgreSQL ANY
  // gets empty arrays.
  EXPECT_EQ(conn().execute(delete_job_dependencies_by_job_ids(d(), {})), 0);
  // Purging j3 removes the edges on both of its ends.
  EXPECT_EQ(conn().execute(delete_job_dependencies_by_job_ids(d(), {"j3", "unknown"})), 3);
  // e1 and e2 go through job_id = j3 and e3 through depends_on_job_id = j3. "unknown" matches
  // nothing, which leaves no edges.
  EXPECT_EQ(conn().one<int64_t>(sql::raw("SELECT COUNT(*) FROM job_dependencies")), 0);
}

// dialect_param_name names each instance after its dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, SmallTablesDbTest,
                         ::testing::Values(sql::Dialect::Sqlite, sql::Dialect::Postgres), dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
