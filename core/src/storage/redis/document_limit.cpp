/*
 * Reads the server's proto-max-bulk-len with one CONFIG GET and falls back to
 * kRedisDefaultDocumentLimit on any reply it cannot read as a positive decimal count. Writers pass
 * that limit to redis_check_document_size, which throws the Serialization error built by
 * redis_document_too_large before any command goes out.
 */
#include "storage/redis/document_limit.h"

#include <fmt/format.h>

#include <vector>

#include "model/redis_replies.h"

namespace tarvel {

int64_t redis_read_document_limit(RedisConnection& conn) {
  const RedisReply reply = conn.call({"CONFIG", "GET", "proto-max-bulk-len"});
  if (reply.is_error()) return kRedisDefaultDocumentLimit;
  // A name and its value: an array of the older protocol, a map of the newer.
  const bool is_map = reply.kind() == RedisReply::Kind::Map;
  // Any other reply kind means the server did not tell the limit.
  if (!is_map && reply.kind() != RedisReply::Kind::Array) return kRedisDefaultDocumentLimit;
  const std::vector<RedisReply>& items = is_map ? reply.map_items() : reply.array();
  // Zero or several pairs, or a value that is not a string, also gets the default.
  if (items.size() != 2 || items[1].kind() != RedisReply::Kind::String) return kRedisDefaultDocumentLimit;
  const std::optional<int64_t> limit = parse_decimal_i64(items[1].string());
  // A zero or negative count is not usable as a limit, so it gets the default too.
  if (!limit || *limit <= 0) return kRedisDefaultDocumentLimit;
  return *limit;
}

QueueError redis_document_too_large(std::string_view what, uint64_t size, int64_t limit) {
  return QueueError::serialization(
      fmt::format("{} is {} bytes, over the Redis server's limit of {} bytes (proto-max-bulk-len)", what, size,
                  limit));
}

void redis_check_document_size(std::string_view what, std::string_view document, int64_t limit) {
  // A negative limit turns the check off, and the cast is done only after that test. With a limit
  // of 100, a 101-byte document is refused and a 100-byte one passes.
  if (limit >= 0 && document.size() > static_cast<uint64_t>(limit)) {
    throw redis_document_too_large(what, document.size(), limit);
  }
}

}  // namespace tarvel
