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
// only: MULTI/EXEC for atomic multi-key writes, WATCH for optimistic checks
// (optimistic_write.h), Lua scripts that test before they write
// (scripts.h). Nothing is locked client-side.
//
// Every operation follows the same conventions: keys from RedisKeys, scripts
// from scripts.h only, large collections walked in batches (walkers.h),
// documents loaded through documents.h with the call site saying whether an
// unreadable one fails the call or is skipped, and `now` taken from the
// caller, never read from the clock inside the operation.
//
// What the operations rely on of the server: version 7.0 or later; strings,
// sets (SINTERCARD included), sorted sets with "-inf"/"+inf" and "(" bounds,
// hashes, lists, streams and SCAN; MULTI/EXEC applying all or nothing with
// no other client's command in between, and WATCH refusing the EXEC when a
// watched key changed; Lua scripts run atomically by digest (SCRIPT LOAD on
// NOSCRIPT) with cjson.decode; nil for a missing key. Opening checks neither
// the version nor these features: PING answers, and the contract floor
// (storage/migrations/contract_floor.h) guards the stored layout, not the
// server. An older server fails at the first command it lacks, with its own
// error as QueueError Redis.
//
// Thread safety: RedisStore is an immutable value after redis_connect;
// copies may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/redis/connection.h"
#include "storage/redis/document_limit.h"
#include "storage/redis/key_space.h"
#include "storage/redis/url.h"

namespace tarvel {

// The prefix every key of the system begins with.
inline constexpr std::string_view kRedisKeyPrefix = "tarvel:";

struct RedisStore {
  std::string key_prefix;
  RedisSettings settings;
  // The bounds of every connection the store's operations open.
  RedisTimeouts timeouts;
  // The longest document the server takes (document_limit.h), read when the
  // store is opened.
  int64_t document_limit = kRedisDefaultDocumentLimit;

  RedisKeys keys() const { return RedisKeys(key_prefix); }
};

// Opens a store: parses the URL, connects (AUTH and SELECT as the URL says),
// sends PING, reads the document limit (redis_read_document_limit) and closes
// the probe connection, all under `timeouts`, which the store keeps. Failures are QueueError Config: "Redis connection error: {}"
// for a URL that is not a Redis address or a server that cannot be reached
// (in time), "Redis ping failed: {}" when PING gets an error, a reply that is
// not text, or no reply within the reply bound.
RedisStore redis_connect(std::string_view url, std::string_view key_prefix,
                         const RedisTimeouts& timeouts = {});

// The connection of one operation on an opened store. A server that cannot
// be reached within the connect bound throws redis_connection_unavailable().
RedisConnection open_redis_connection(const RedisStore& store);

// The error of a connection that cannot be opened after the store was
// opened: the text "Redis connection error: {}" with the client's reason.
QueueError redis_connection_unavailable(std::string_view reason);

// The key rule, for callers that hold the store: the prefix, the first part,
// then ':' and each further part.
std::string redis_key(const RedisStore& store, std::initializer_list<std::string_view> parts);

}  // namespace tarvel
