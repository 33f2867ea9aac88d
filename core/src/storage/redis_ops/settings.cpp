/*
 * Backs the settings map with a single Redis hash at the dashboard settings key, each function
 * opening its own connection and issuing one HGET, HSET, HDEL or HGETALL, or the compare-and-set
 * script.
 */
#include "storage/redis_ops/settings.h"

#include "storage/redis/scripts.h"

namespace tarvel {

std::optional<std::string> redis_get_setting(const RedisStore& store, std::string_view key) {
  RedisConnection conn = open_redis_connection(store);
  return conn.command({"HGET", store.keys().dashboard_settings(), key}).string_or_nil();
}

void redis_set_setting(const RedisStore& store, std::string_view key, std::string_view value) {
  RedisConnection conn = open_redis_connection(store);
  conn.command({"HSET", store.keys().dashboard_settings(), key, value}).integer();
}

bool redis_set_setting_if(const RedisStore& store, std::string_view key, const std::optional<std::string>& expected,
                          std::string_view value) {
  const std::string hash = store.keys().dashboard_settings();
  // Without expected, an empty string is sent together with the flag "0", so the script tells
  // "field must be absent" apart from "field must hold the empty string" by the flag, not by the
  // text.
  const std::string_view expected_text = expected ? std::string_view(*expected) : std::string_view();
  RedisConnection conn = open_redis_connection(store);
  return run_script(conn, redis_setting_compare_and_set_script(), {hash},
                    {key, expected ? "1" : "0", expected_text, value})
             .integer() == 1;
}

bool redis_delete_setting(const RedisStore& store, std::string_view key) {
  RedisConnection conn = open_redis_connection(store);
  return conn.command({"HDEL", store.keys().dashboard_settings(), key}).integer() > 0;
}

std::map<std::string, std::string> redis_list_settings(const RedisStore& store) {
  RedisConnection conn = open_redis_connection(store);
  const std::vector<RedisReply> pairs = conn.command({"HGETALL", store.keys().dashboard_settings()}).array();
  std::map<std::string, std::string> out;
  // HGETALL replies field, value, field, value; stepping by two while i + 1 is in range pairs each
  // field with the value after it, and an odd trailing element would be skipped.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) out.insert_or_assign(pairs[i].string(), pairs[i + 1].string());
  return out;
}

}  // namespace tarvel
