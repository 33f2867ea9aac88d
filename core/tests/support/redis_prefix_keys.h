// The keys under a Redis store's prefix, and their deletion: what a test or
// benchmark that made the prefix removes when it ends. Header-only, without
// GoogleTest, so the benchmarks share it.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/redis/store.h"

namespace tarvel::testing {

// A text as a SCAN MATCH pattern matching it literally.
inline std::string redis_glob_literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The keys under the store's prefix matching `pattern` (a glob after the
// prefix), found with SCAN, sorted.
inline std::vector<std::string> redis_keys_under_prefix(const RedisStore& store, std::string_view pattern = "*") {
  RedisConnection conn = open_redis_connection(store);
  const std::string match = redis_glob_literal(store.key_prefix) + std::string(pattern);
  std::set<std::string> keys;  // SCAN may give a key more than once
  std::string cursor = "0";
  do {
    const RedisReply r = conn.command({"SCAN", cursor, "MATCH", match, "COUNT", "1000"});
    cursor = r.array().at(0).string();
    for (const RedisReply& k : r.array().at(1).array()) keys.insert(k.string());
  } while (cursor != "0");
  return {keys.begin(), keys.end()};
}

// Deletes every key under the store's prefix (SCAN, then DEL per batch).
inline void delete_redis_keys(const RedisStore& store) {
  const std::vector<std::string> keys = redis_keys_under_prefix(store);
  RedisConnection conn = open_redis_connection(store);
  constexpr size_t kBatch = 500;
  for (size_t at = 0; at < keys.size(); at += kBatch) {
    std::vector<std::string_view> args{"DEL"};
    for (size_t i = at; i < std::min(keys.size(), at + kBatch); ++i) args.push_back(keys[i]);
    conn.command(RedisArgs(args));
  }
}

}  // namespace tarvel::testing
