// The settings map on Redis: one field of the hash dashboard:settings per
// setting, field name = key, value = the value text, as the caller gives
// them (no trimming, no validation, no namespace). The contract floor
// ("contract:min_sdk") and the published retention windows live here beside
// the dashboard's own keys.
//
// Each call opens its own connection; a server that cannot be reached throws
// the store's connection error, a failed command QueueError Redis.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/redis/store.h"

namespace tarvel {

// HGET: the value, or nullopt when the key is not set.
std::optional<std::string> redis_get_setting(const RedisStore& store, std::string_view key);

// HSET: creates or overwrites the field.
void redis_set_setting(const RedisStore& store, std::string_view key, std::string_view value);

}  // namespace tarvel
