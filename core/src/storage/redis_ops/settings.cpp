#include "storage/redis_ops/settings.h"

namespace tarvel {

std::optional<std::string> redis_get_setting(const RedisStore& store, std::string_view key) {
  RedisConnection conn = open_redis_connection(store);
  return conn.command({"HGET", store.keys().dashboard_settings(), key}).string_or_nil();
}

void redis_set_setting(const RedisStore& store, std::string_view key, std::string_view value) {
  RedisConnection conn = open_redis_connection(store);
  conn.command({"HSET", store.keys().dashboard_settings(), key, value}).integer();
}

}  // namespace tarvel
