#include "storage/redis/documents.h"

#include <algorithm>

namespace tarvel {

std::vector<std::optional<std::string>> redis_get_texts(RedisConnection& conn,
                                                        std::span<const std::string> keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (size_t begin = 0; begin < keys.size(); begin += kRedisLoadBatch) {
    const size_t end = std::min(keys.size(), begin + kRedisLoadBatch);
    RedisCommands gets;
    for (size_t i = begin; i < end; ++i) gets.add({"GET", keys[i]});
    for (const RedisReply& value : conn.pipeline(gets)) out.push_back(value.string_or_nil());
  }
  return out;
}

}  // namespace tarvel
