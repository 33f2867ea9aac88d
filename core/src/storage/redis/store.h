// The Redis form of the store handle, and how it is opened.
//
// A RedisStore is a key prefix, the connection settings of one server and
// the pool of connections to it (pool.h), shared by every copy of the
// store. Every storage operation takes a connection with
// open_redis_connection() at its start and gives it back (the
// RedisConnection destructor) when it returns, on success and on error
// alike; it goes back to the pool only as clean as a new connection, so a
// WATCH or a MULTI never leaks from one operation into another. An
// operation that calls another passes its connection down where it can.
// The pool's size is fixed (kRedisPoolSize); a store's pool_size setting
// does not apply to Redis.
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
// copies may be used from any number of threads at once (the pool is
// thread-safe).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/redis/connection.h"
#include "storage/redis/document_limit.h"
#include "storage/redis/key_space.h"
#include "storage/redis/pool.h"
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
  // Set by redis_connect. A store built without one, or a copy given other
  // settings or timeouts than its pool's, opens a connection per operation.
  std::shared_ptr<RedisPool> pool = nullptr;

  RedisKeys keys() const { return RedisKeys(key_prefix); }
};

// Opens a store: parses the URL, connects (AUTH and SELECT as the URL says),
// sends PING and reads the document limit (redis_read_document_limit), all
// under `timeouts`, which the store keeps, and keeps the probe connection as
// the first of the store's pool. Failures are QueueError Config: "Redis
// connection error: {}"
// for a URL that is not a Redis address or a server that cannot be reached
// (in time), "Redis ping failed: {}" when PING gets an error, a reply that is
// not text, or no reply within the reply bound.
RedisStore redis_connect(std::string_view url, std::string_view key_prefix,
                         const RedisTimeouts& timeouts = {});

// The connection of one operation on an opened store, from its pool. A
// server that cannot be reached within the connect bound throws
// redis_connection_unavailable(); a pool whose connections all stay in use
// for its whole wait throws QueueError Pool.
RedisConnection open_redis_connection(const RedisStore& store);

// The error of a connection that cannot be opened after the store was
// opened: the text "Redis connection error: {}" with the client's reason.
QueueError redis_connection_unavailable(std::string_view reason);

// The key rule, for callers that hold the store: the prefix, the first part,
// then ':' and each further part.
std::string redis_key(const RedisStore& store, std::initializer_list<std::string_view> parts);

}  // namespace tarvel
