// Job control as the SQL stores build it: the cascade over several roots at
// once (a building block of revoke and purge), and what PostgreSQL's row
// locks keep while a dispatch claims a job under a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/time.h"
#include "ops/job_control_fixture.h"
#include "storage/sql_common/dependency_cascade.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

using ::tarvel::testing::StoreKind;

class JobControlSql : public ::tarvel::testing::SqlOnly<::tarvel::testing::JobControlTest> {};

TEST_P(JobControlSql, CascadeFromSeveralRootsNamesTheNearestRoot) {
  // z waits on r2 directly and on r1 through m; y waits on r1 and r2.
  const std::string r1 = enqueue();
  const std::string r2 = enqueue();
  const std::string m = enqueue({r1});
  const std::string z = enqueue({m, r2});
  const std::string y = enqueue({r2, r1});
  EXPECT_EQ(sql_cascade_dependents_of(store(), {r1, r2}, kDependencyCancelled, std::nullopt, now_millis()),
            3u);
  expect_cancelled(m, because(r1));
  expect_cancelled(z, because(r2));
  expect_cancelled(y, because(r1));  // a tie goes to the root listed first
  expect_pending(r1);
  expect_pending(r2);
}

// ---- a dispatch claiming a job while it is being cancelled (PostgreSQL) ---------------
//
// SQLite serialises the two through the write lock taken at BEGIN; on
// PostgreSQL the cancellation's read locks the row. A claim held open on a
// second connection stands for a dispatch caught between its claim and its
// commit.

class JobControlPgLocks : public JobControlSql {
 protected:
  // Runs `call` on a thread while `holder` holds an uncommitted claim of
  // `id`; commits the claim once `call` waits on it (or has returned), and
  // returns what `call` returned.
  template <class Call>
  auto with_claim_held(const std::string& id, Call call) {
    const Storage other = open_again();
    PooledConnection holder = other.sql().checkout();
    sql::Transaction tx(*holder);
    holder->execute(
        sql::raw("UPDATE jobs SET status = 1, started_at = 10 WHERE id = " + quoted(id), {}, false));
    const int64_t holder_pid = holder->one<int64_t>(sql::raw("SELECT pg_backend_pid()::int8", {}, false));

    std::atomic<bool> done{false};
    decltype(call()) result{};
    std::string error;
    std::thread t([&] {
      try {
        result = call();
      } catch (const std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    PooledConnection watcher = store().checkout();
    const std::string blocked = "SELECT COUNT(*) FROM pg_stat_activity WHERE " + std::to_string(holder_pid) +
                                " = ANY(pg_blocking_pids(pid))";
    while (!done && watcher->one<int64_t>(sql::raw(blocked, {}, false)) == 0) {
      std::this_thread::yield();
    }
    tx.commit();
    t.join();
    EXPECT_EQ(error, "");
    return result;
  }
};

TEST_P(JobControlPgLocks, CancelDoesNotArchiveAJobClaimedUnderIt) {
  const std::string id = enqueue();
  EXPECT_FALSE(
      with_claim_held(id, [&] { return storage_cancel_job(storage(), id, std::nullopt, now_millis()); }));
  EXPECT_TRUE(live(id));
  EXPECT_EQ(job(id).status, JobStatus::Running);
}

TEST_P(JobControlPgLocks, CascadeDoesNotArchiveADependentClaimedUnderIt) {
  const std::string a = enqueue();
  const std::string b = enqueue({a});
  const std::string c = enqueue({a});
  EXPECT_EQ(with_claim_held(b,
                            [&] {
                              return sql_cascade_dependents(store(), a, kDependencyCancelled, std::nullopt,
                                                            now_millis());
                            }),
            1u);
  EXPECT_EQ(job(b).status, JobStatus::Running);
  expect_cancelled(c, because(a));
}

TEST_P(JobControlPgLocks, RevokePassesOverAJobBeingClaimed) {
  const std::string claimed = enqueue({}, "doomed");
  const std::string other = enqueue({}, "doomed");
  EXPECT_EQ(with_claim_held(claimed, [&] { return storage_revoke_task(storage(), "doomed", now_millis()); }),
            1u);
  EXPECT_EQ(job(claimed).status, JobStatus::Running);
  expect_cancelled(other, "revoked");
}

INSTANTIATE_TEST_SUITE_P(Stores, JobControlSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);
INSTANTIATE_TEST_SUITE_P(Stores, JobControlPgLocks, ::testing::Values(StoreKind::Postgres),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
