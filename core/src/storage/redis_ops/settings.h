// The settings map on Redis: one field of the hash dashboard:settings per
// setting, field name = key, value = the value text, as the caller gives
// them (no trimming, no validation, no namespace). The contract floor
// ("contract:min_sdk") and the published retention windows live here beside
// the dashboard's own keys.
//
// Every operation is one command or one script, atomic on the server; the
// compare-and-set never retries, so this store never reports a contended
// setting.
//
// Each call opens its own connection; a server that cannot be reached throws
// the store's connection error, a failed command QueueError Redis.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage/redis/store.h"

namespace tarvel {

// HGET: the value, or nullopt when the key is not set.
std::optional<std::string> redis_get_setting(const RedisStore& store, std::string_view key);

// HSET: creates or overwrites the field.
void redis_set_setting(const RedisStore& store, std::string_view key, std::string_view value);

// The compare-and-set script (scripts.h): with `expected`, writes only
// while the field holds exactly that text; without, only while the field is
// absent. True when it wrote.
bool redis_set_setting_if(const RedisStore& store, std::string_view key, const std::optional<std::string>& expected,
                          std::string_view value);

// HDEL: true when the field existed.
bool redis_delete_setting(const RedisStore& store, std::string_view key);

// HGETALL: every setting; an absent hash is the empty map.
std::map<std::string, std::string> redis_list_settings(const RedisStore& store);

}  // namespace tarvel
