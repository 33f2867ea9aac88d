/*
 * Fetches stored texts with one pipeline of GETs per kRedisVisitBatch keys and hands each reply to
 * a visitor, by its index in the whole key list. redis_get_texts is one such visitor: it copies
 * each present text into its slot.
 */
#include "storage/redis/documents.h"

#include <algorithm>

namespace tarvel {

std::vector<std::optional<std::string>> redis_get_texts(RedisConnection& conn,
                                                        std::span<const std::string> keys) {
  std::vector<std::optional<std::string>> out(keys.size());
  redis_visit_texts(conn, keys, [&](size_t i, std::optional<std::string_view> text) {
    if (text) out[i].emplace(*text);
  });
  return out;
}

void redis_visit_texts(RedisConnection& conn, std::span<const std::string> keys,
                       const std::function<void(size_t, std::optional<std::string_view>)>& visit) {
  // The i given by pipeline_each counts from 0 within the batch, so begin is added back. With
  // batches of 2000, reply 5 of the second batch belongs to key 2005.
  for (size_t begin = 0; begin < keys.size(); begin += kRedisVisitBatch) {
    const size_t end = std::min(keys.size(), begin + kRedisVisitBatch);
    RedisCommands gets;
    for (size_t i = begin; i < end; ++i) gets.add({"GET", keys[i]});
    conn.pipeline_each(gets, [&](size_t i, const RedisReplyView& value) {
      if (value.is_nil()) return visit(begin + i, std::nullopt);
      // Anything but a bulk string fails as a lone GET's reply read would.
      if (value.kind() != RedisReply::Kind::String) value.to_owned().string();
      visit(begin + i, value.text());
    });
  }
}

}  // namespace tarvel
