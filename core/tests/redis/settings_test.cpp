#include "storage/redis_ops/settings.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "redis_fixture.h"

namespace tarvel {
namespace {

using testing::RedisStoreTest;

TEST_F(RedisStoreTest, SettingsReadBackWhatWasWritten) {
  EXPECT_FALSE(redis_get_setting(store_, "contract:min_sdk"));
  redis_set_setting(store_, "contract:min_sdk", "2");
  EXPECT_EQ(redis_get_setting(store_, "contract:min_sdk"), "2");
  redis_set_setting(store_, "contract:min_sdk", " 3 ");  // stored as given, untrimmed
  EXPECT_EQ(redis_get_setting(store_, "contract:min_sdk"), " 3 ");

  // The empty text is a value, not an absence; keys and values are bytes.
  redis_set_setting(store_, "retention:effective:", "");
  EXPECT_EQ(redis_get_setting(store_, "retention:effective:"), "");
  const std::string key("k\0\xff", 3);
  const std::string value("v\0\r\n", 4);
  redis_set_setting(store_, key, value);
  EXPECT_EQ(redis_get_setting(store_, key), value);

  // One hash field per setting, in dashboard:settings under the prefix.
  RedisConnection conn = open_redis_connection(store_);
  EXPECT_EQ(conn.command({"HLEN", store_.key_prefix + "dashboard:settings"}).integer(), 3);
}

TEST_F(RedisStoreTest, SettingsOnAKeyOfAnotherTypeFailAsRedisErrors) {
  open_redis_connection(store_).command({"SET", store_.keys().dashboard_settings(), "x"});
  try {
    redis_get_setting(store_, "contract:min_sdk");
    FAIL() << "read a hash field from a string";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Redis);
    EXPECT_EQ(e.message(), "redis error: WRONGTYPE Operation against a key holding the wrong kind of value");
  }
}

}  // namespace
}  // namespace tarvel
