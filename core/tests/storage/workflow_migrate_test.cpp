// The workflow migrations through the door, as the binding reaches them: the
// versions applied on a SQL store, once, and nothing at all on Redis.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/storage_ops.h"
#include "support/store_fixture.h"

namespace tarvel {
namespace {

using testing::StoreKind;

class WorkflowMigrate : public testing::StoreTest {
 protected:
  std::vector<std::string> expected_first_run() const {
    if (kind() == StoreKind::Redis) return {};
    return {"0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
            "0004_workflow_drop_fan_in_data"};
  }
};

TEST_P(WorkflowMigrate, AppliesEachVersionOnceAndNothingOnRedis) {
  EXPECT_EQ(migrate_workflow_schema(storage()), expected_first_run());
  EXPECT_EQ(migrate_workflow_schema(storage()), std::vector<std::string>{});
  // Another process's handle finds them applied.
  EXPECT_EQ(migrate_workflow_schema(open_again()), std::vector<std::string>{});
}

TEST_P(WorkflowMigrate, OpeningTheWorkflowStoreMigratesAndKeepsTheNamespace) {
  const WorkflowStore named = open_workflow_store(storage(), NamespaceScope("a"));
  EXPECT_EQ(named.scope.name(), std::optional<std::string>("a"));
  EXPECT_EQ(named.storage.backend(), storage().backend());
  EXPECT_EQ(migrate_workflow_schema(storage()), std::vector<std::string>{});

  const WorkflowStore any = open_workflow_store(storage(), NamespaceScope::any());
  EXPECT_TRUE(any.scope.is_any());
}

INSTANTIATE_TEST_SUITE_P(Stores, WorkflowMigrate, ::testing::ValuesIn(testing::kStoreKinds),
                         testing::store_kind_name);

}  // namespace
}  // namespace tarvel
