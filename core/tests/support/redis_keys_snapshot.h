// What a Redis store test sees of the server directly: every key under the
// store's prefix, listed with its type and content (redis_prefix_keys.h
// finds and deletes them).
//
// A snapshot is for failure messages ("the keys were: ...") and for tests
// that check the layout a write left; the probe (redis_store_probe.h) is
// what suites use to arrange and read records.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "storage/redis/store.h"
#include "support/redis_prefix_keys.h"

namespace tarvel::testing {

// One key under the prefix. `content` renders the value whole, each text
// quoted as debug_quote quotes it:
//   string  "text"
//   list    ["a", "b"]                    in list order
//   set     {"a", "b"}                    sorted
//   zset    ["a"=1, "b"=2]                in score order, scores as sent back
//   hash    {"field": "value", ...}       sorted by field
//   stream  [1-0 {"field": "value"}, ...] in id order
struct RedisKeyEntry {
  std::string key;  // without the prefix
  std::string type;
  std::string content;

  bool operator==(const RedisKeyEntry&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const RedisKeyEntry& e) {
    return out << e.key << " " << e.type << " " << e.content;
  }
};

// The keys under the store's prefix (found with SCAN), sorted by key.
std::vector<RedisKeyEntry> redis_snapshot(const RedisStore& store);

// One line per key: "<key> <type> <content>"; "(no keys)" for none.
std::string redis_snapshot_text(const RedisStore& store);

// "<key> <type>" of each key of the job families (job, queue:, archived,
// exec_claim, sub:), sorted by key: what a job's moves leave behind.
std::vector<std::string> redis_job_family_keys(const RedisStore& store);

// "<key> <type>" of every key, sorted by key, leaving out the keys that start
// with any text of `skip`.
std::vector<std::string> redis_key_list(const RedisStore& store, std::initializer_list<const char*> skip = {});

}  // namespace tarvel::testing
