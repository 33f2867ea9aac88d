// The contract floor read through each store's own settings: the
// dashboard_settings table on the SQL stores, the settings hash on Redis.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "storage/redis/store.h"
#include "storage/sql_common/sql_store.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "support/store_fixture.h"

namespace tarvel {
namespace {

// Stores each floor text and checks the verdict of check_storage_contract_floor.
void expect_floor_verdicts(const Storage& storage,
                           const std::function<void(const std::string&)>& store_floor) {
  EXPECT_NO_THROW(check_storage_contract_floor(storage));  // unset
  struct Case {
    std::string stored;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"2", ""},
      {" +1 ", ""},
      {"3",
       "storage requires contract 3, but this build speaks contract 2:          upgrade this "
       "process, or lower the floor from one that is already current"},
      {"two",
       "config error: contract:min_sdk holds \"two\", which is not a contract level;              "
       "set it to a whole number to repair the floor"},
  };
  EXPECT_EQ(read_contract_floor(storage), 2u);
  for (const auto& c : cases) {
    store_floor(c.stored);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_storage_contract_floor(storage)) << c.stored;
      continue;
    }
    try {
      check_storage_contract_floor(storage);
      ADD_FAILURE() << "floor " << c.stored << " was accepted";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  store_floor("3");
  EXPECT_EQ(read_contract_floor(storage), 3u);
  // Only this build's level may be written; a refused write changes nothing.
  for (uint32_t level : {1u, 3u}) {
    try {
      write_contract_floor(storage, level);
      ADD_FAILURE() << "level " << level << " was written";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Config);
    }
    EXPECT_EQ(storage_get_setting(storage, "contract:min_sdk"), "3");
  }
  write_contract_floor(storage, 2);
  EXPECT_EQ(storage_get_setting(storage, "contract:min_sdk"), "2");
  EXPECT_EQ(read_contract_floor(storage), 2u);
}

class StoreContractFloor : public testing::StoreTest {};

TEST_P(StoreContractFloor, VerdictsOnTheStoredFloorAndReopening) {
  expect_floor_verdicts(storage(), [&](const std::string& v) {
    storage_set_setting(storage(), "contract:min_sdk", v, now_millis());
  });
  // A store whose floor refuses this build is refused when it is opened
  // again, as another process would open it.
  storage_set_setting(storage(), "contract:min_sdk", "3", now_millis());
  EXPECT_THROW(open_again(), QueueError);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContractFloor, ::testing::ValuesIn(testing::kStoreKinds),
                         testing::store_kind_name);

}  // namespace
}  // namespace tarvel
