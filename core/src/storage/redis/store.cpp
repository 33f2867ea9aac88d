#include "storage/redis/store.h"

#include <fmt/format.h>

namespace tarvel {

RedisStore redis_connect(std::string_view url, std::string_view key_prefix, const RedisTimeouts& timeouts) {
  RedisStore store{std::string(key_prefix), parse_redis_url(url), timeouts};

  std::string error;
  std::optional<RedisConnection> conn = RedisConnection::try_open(store.settings, store.timeouts, error);
  if (!conn) throw QueueError::config(fmt::format("Redis connection error: {}", error));

  RedisReply pong;
  try {
    pong = conn->call({"PING"});
  } catch (const QueueError& e) {
    throw QueueError::config(fmt::format("Redis ping failed: {}", std::get<RedisFault>(e.payload()).message));
  }
  if (pong.is_error()) {
    throw QueueError::config(fmt::format("Redis ping failed: {}", pong.error()));
  }
  if (pong.kind() != RedisReply::Kind::Status && pong.kind() != RedisReply::Kind::String) {
    throw QueueError::config(fmt::format("Redis ping failed: unexpected reply: expected text, got {}",
                                         RedisReply::kind_name(pong.kind())));
  }
  try {
    store.document_limit = redis_read_document_limit(*conn);
  } catch (const QueueError& e) {
    const auto* fault = std::get_if<RedisFault>(&e.payload());
    throw QueueError::config(fmt::format("Redis connection error: {}", fault ? fault->message : e.message()));
  }
  return store;  // the probe connection closes here
}

QueueError redis_connection_unavailable(std::string_view reason) {
  return QueueError::unavailable(fmt::format("Redis connection error: {}", reason));
}

RedisConnection open_redis_connection(const RedisStore& store) {
  std::string error;
  std::optional<RedisConnection> conn = RedisConnection::try_open(store.settings, store.timeouts, error);
  if (!conn) throw redis_connection_unavailable(error);
  return std::move(*conn);
}

std::string redis_key(const RedisStore& store, std::initializer_list<std::string_view> parts) {
  return store.keys().key(parts);
}

}  // namespace tarvel
