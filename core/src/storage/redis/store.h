// The Redis form of the store handle, and how it is opened.
//
// A RedisStore is a key prefix and the connection settings of one server. It
// holds no connection and no pool: every storage operation opens its own
// connection with open_redis_connection() at its start and closes it (the
// RedisConnection destructor) when it returns, on success and on error alike.
// An operation that calls another lets the inner one open its own connection,
// so a WATCH or a MULTI can never leak from one operation into another.
//
// Consistency between documents and their indexes comes from the server
// only: MULTI/EXEC for atomic multi-key writes, WATCH for optimistic checks,
// Lua scripts that test before they write. Nothing is locked client-side.
//
// Thread safety: RedisStore is an immutable value after redis_connect;
// copies may be used from any number of threads at once.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/redis/connection.h"
#include "storage/redis/key_space.h"
#include "storage/redis/url.h"

namespace tarvel {

// The prefix every key of the system begins with.
inline constexpr std::string_view kRedisKeyPrefix = "tarvel:";

struct RedisStore {
  std::string key_prefix;
  RedisSettings settings;

  RedisKeys keys() const { return RedisKeys(key_prefix); }
};

// Opens a store: parses the URL, connects (AUTH and SELECT as the URL says),
// sends PING and closes the probe connection. Failures are QueueError Config:
// "Redis connection error: {}" for a URL that is not a Redis address or a
// server that cannot be reached, "Redis ping failed: {}" when PING gets an
// error or a reply that is not text.
RedisStore redis_connect(std::string_view url, std::string_view key_prefix);

// The connection of one operation on an opened store. A server that cannot
// be reached throws redis_connection_unavailable().
RedisConnection open_redis_connection(const RedisStore& store);

// The error of a connection that cannot be opened after the store was
// opened: the text "Redis connection error: {}" with the client's reason.
QueueError redis_connection_unavailable(std::string_view reason);

// The key rule, for callers that hold the store: the prefix, the first part,
// then ':' and each further part.
std::string redis_key(const RedisStore& store, std::initializer_list<std::string_view> parts);

}  // namespace tarvel
