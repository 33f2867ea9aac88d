// The dependency check of an enqueue on PostgreSQL holds the dependency's
// row until the enqueue commits, so no cancel can archive it in between.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/time.h"
#include "ops/ops_fixture.h"
#include "storage/sql_common/enqueue.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

class RacesSql : public ::tarvel::testing::SqlOnly<::tarvel::testing::OpsTest> {};

TEST_P(RacesSql, PostgresDependencyCheckHoldsTheDependencyUntilTheEnqueueCommits) {
  if (!pg()) GTEST_SKIP() << "SQLite's immediate transactions serialise enqueue and cancel";
  const std::string dependency = storage_enqueue(storage(), request(), now_millis()).id;
  const sql::Statement grab = sql::raw("SELECT id FROM jobs WHERE id = $1 FOR UPDATE NOWAIT",
                                       {sql::SqlValue::text(dependency)}, false);
  PooledConnection checking = store().checkout();
  PooledConnection cancelling = store().checkout();
  {
    sql::Transaction tx(*checking);
    ASSERT_TRUE(dependency_accepted(*checking, dependency, std::nullopt));
    // A cancel, which locks the row to archive it, cannot have it now.
    EXPECT_THROW(cancelling->load<std::string>(grab), QueueError);
    tx.commit();
  }
  EXPECT_EQ(cancelling->load<std::string>(grab), std::vector<std::string>{dependency});
}

INSTANTIATE_TEST_SUITE_P(Stores, RacesSql, ::testing::ValuesIn(::tarvel::testing::kSqlStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
