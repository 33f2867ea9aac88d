/*
 * Reads every key under a Redis store's prefix and renders each one as key, type and a text form
 * of its content, for failure messages and layout checks. redis_snapshot drives the work: it lists
 * the keys with redis_keys_under_prefix, asks each key's TYPE, and content_of reads the value with
 * the command that type needs. texts and pairs then turn the reply into text. The three public
 * functions after it filter or join that snapshot, and each call takes a new snapshot on its own
 * connection.
 */
#include "support/redis_keys_snapshot.h"

#include <algorithm>

#include "common/quote.h"

namespace tarvel::testing {
namespace {

std::string quoted(const std::string& text) { return debug_quote(text); }

std::string texts(const std::vector<RedisReply>& items, bool sorted, char open, char close) {
  std::vector<std::string> all;
  for (const RedisReply& item : items) all.push_back(quoted(item.text()));
  // Set members come back in no fixed order, so they are sorted to let two snapshots of the same
  // set compare equal. Lists keep their stored order.
  if (sorted) std::sort(all.begin(), all.end());
  std::string out(1, open);
  for (size_t i = 0; i < all.size(); ++i) out += (i ? ", " : "") + all[i];
  return out + close;
}

// Field/value pairs of a flat reply, sorted by field when asked.
std::string pairs(const std::vector<RedisReply>& flat, bool sorted, const char* between, bool quote_value) {
  std::vector<std::pair<std::string, std::string>> all;
  // Walks the flat reply two items at a time, and a trailing odd item is dropped. For example, an
  // HGETALL reply f1, v1, f2, v2 gives the pairs (f1, v1) and (f2, v2).
  for (size_t i = 0; i + 1 < flat.size(); i += 2) all.emplace_back(flat[i].text(), flat[i + 1].text());
  if (sorted) std::sort(all.begin(), all.end());
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) {
    out += (i ? ", " : "") + quoted(all[i].first) + between +
           (quote_value ? quoted(all[i].second) : all[i].second);
  }
  return out;
}

std::string content_of(RedisConnection& conn, const std::string& key, const std::string& type) {
  if (type == "string") return quoted(conn.command({"GET", key}).string());
  if (type == "list") return texts(conn.command({"LRANGE", key, "0", "-1"}).array(), false, '[', ']');
  if (type == "set") return texts(conn.command({"SMEMBERS", key}).array(), true, '{', '}');
  if (type == "zset") {
    // Scores stay unquoted, in the text the server sent back, so member a with score 1 renders as
    // "a"=1. The ZRANGE order is already score order, so nothing is sorted.
    return "[" + pairs(conn.command({"ZRANGE", key, "0", "-1", "WITHSCORES"}).array(), false, "=", false) + "]";
  }
  if (type == "hash") return "{" + pairs(conn.command({"HGETALL", key}).array(), true, ": ", true) + "}";
  if (type == "stream") {
    std::string out = "[";
    const RedisReply entries = conn.command({"XRANGE", key, "-", "+"});
    for (size_t i = 0; i < entries.array().size(); ++i) {
      const RedisReply& entry = entries.array()[i];
      // Each stream entry is an array of the id and a flat field/value array. The id is printed
      // bare, for example 1-0 {"f": "v"}.
      out += (i ? ", " : "") + entry.array().at(0).text() + " {" + pairs(entry.array().at(1).array(), false, ": ", true) +
             "}";
    }
    return out + "]";
  }
  // A type without a branch here shows only its name in parentheses, and its value is not read.
  return "(" + type + ")";
}

}  // namespace

std::vector<RedisKeyEntry> redis_snapshot(const RedisStore& store) {
  std::vector<RedisKeyEntry> out;
  RedisConnection conn = open_redis_connection(store);
  for (const std::string& key : redis_keys_under_prefix(store)) {
    const std::string type = conn.command({"TYPE", key}).text();
    if (type == "none") continue;  // gone since the scan
    // The prefix is stripped so that entries written under different per-test prefixes compare
    // equal.
    out.push_back({key.substr(store.key_prefix.size()), type, content_of(conn, key, type)});
  }
  return out;
}

std::string redis_snapshot_text(const RedisStore& store) {
  const std::vector<RedisKeyEntry> entries = redis_snapshot(store);
  if (entries.empty()) return "(no keys)";
  std::string out;
  for (const RedisKeyEntry& e : entries) out += e.key + " " + e.type + " " + e.content + "\n";
  return out;
}

std::vector<std::string> redis_job_family_keys(const RedisStore& store) {
  std::vector<std::string> out;
  for (const RedisKeyEntry& e : redis_snapshot(store)) {
    // A key is listed once, at the first family it starts with. "job" also matches keys such as
    // jobs:..., job_steps:... and job_errors:....
    for (const char* family : {"job", "queue:", "archived", "exec_claim", "sub:"}) {
      if (e.key.starts_with(family)) {
        out.push_back(e.key + " " + e.type);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> redis_key_list(const RedisStore& store, std::initializer_list<const char*> skip) {
  std::vector<std::string> out;
  for (const RedisKeyEntry& e : redis_snapshot(store)) {
    bool skipped = false;
    // With an empty skip list every key is kept.
    for (const char* s : skip) skipped = skipped || e.key.starts_with(s);
    if (!skipped) out.push_back(e.key + " " + e.type);
  }
  return out;
}

}  // namespace tarvel::testing
