#include "storage/redis/walkers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

#include "common/checked.h"
#include "common/error.h"
#include "common/number_text.h"
#include "model/redis_replies.h"

namespace tarvel {

namespace {

// A scan reply: [cursor, [elements...]]; ZSCAN's elements alternate member
// and score, and `stride` 2 keeps the members.
ScanStep scan_reply(const RedisReply& reply, size_t stride) {
  const std::vector<RedisReply>& parts = reply.array();
  if (parts.size() != 2) {
    throw QueueError::redis(fmt::format("unexpected reply: a scan step of {} elements", parts.size()));
  }
  ScanStep step{parts[0].string(), {}};
  const std::vector<RedisReply>& elements = parts[1].array();
  step.items.reserve(elements.size() / stride);
  for (size_t i = 0; i < elements.size(); i += stride) step.items.push_back(elements[i].string());
  return step;
}

void walk_cursor(const std::function<ScanStep(const std::string&)>& step, const BatchVisitor& visit) {
  std::string cursor = "0";
  do {
    ScanStep s = step(cursor);
    if (!s.items.empty() && visit(s.items) == Walk::Stop) return;
    cursor = std::move(s.cursor);
  } while (cursor != "0");
}

}  // namespace

ScanStep redis_scan_step(RedisConnection& conn, std::string_view cursor, std::string_view pattern,
                         int64_t count) {
  const std::string n = std::to_string(count);
  return scan_reply(conn.command({"SCAN", cursor, "MATCH", pattern, "COUNT", n}), 1);
}

ScanStep redis_zscan_step(RedisConnection& conn, std::string_view key, std::string_view cursor,
                          int64_t count) {
  const std::string n = std::to_string(count);
  return scan_reply(conn.command({"ZSCAN", key, cursor, "COUNT", n}), 2);
}

ScanStep redis_sscan_step(RedisConnection& conn, std::string_view key, std::string_view cursor,
                          int64_t count) {
  const std::string n = std::to_string(count);
  return scan_reply(conn.command({"SSCAN", key, cursor, "COUNT", n}), 1);
}

void redis_scan_keys(RedisConnection& conn, std::string_view pattern, int64_t count,
                     const BatchVisitor& visit) {
  walk_cursor([&](const std::string& cursor) { return redis_scan_step(conn, cursor, pattern, count); },
              visit);
}

void redis_zscan_members(RedisConnection& conn, std::string_view key, int64_t count,
                         const BatchVisitor& visit) {
  walk_cursor([&](const std::string& cursor) { return redis_zscan_step(conn, key, cursor, count); }, visit);
}

void redis_sscan_members(RedisConnection& conn, std::string_view key, int64_t count,
                         const BatchVisitor& visit) {
  walk_cursor([&](const std::string& cursor) { return redis_sscan_step(conn, key, cursor, count); }, visit);
}

void redis_walk_score_range(RedisConnection& conn, std::string_view key, const ScoreRange& range,
                            int64_t page, RangeWalk mode, const BatchVisitor& visit) {
  const std::string_view command = range.descending ? "ZREVRANGEBYSCORE" : "ZRANGEBYSCORE";
  // ZREVRANGEBYSCORE takes its bounds high first.
  const std::string_view first = range.descending ? range.max : range.min;
  const std::string_view second = range.descending ? range.min : range.max;
  assert(page > 0);
  const std::string count = std::to_string(page);
  int64_t offset = 0;
  std::vector<std::string> previous;
  for (;;) {
    const std::string from = std::to_string(offset);
    const RedisReply reply = conn.command({command, key, first, second, "LIMIT", from, count});
    std::vector<std::string> batch;
    for (const RedisReply& m : reply.array()) batch.push_back(m.string());
    if (batch.empty()) return;
    if (mode == RangeWalk::Drain && batch == previous) {
      throw QueueError::redis(
          fmt::format("draining {} met the same page twice: its members were not removed", key));
    }
    if (visit(batch) == Walk::Stop) return;
    if (static_cast<int64_t>(batch.size()) < page) return;
    if (mode == RangeWalk::Advance) {
      offset += page;
    } else {
      previous = std::move(batch);
    }
  }
}

namespace {

std::vector<std::string> members_of(const RedisReply& reply) {
  std::vector<std::string> out;
  for (const RedisReply& m : reply.array()) out.push_back(m.string());
  return out;
}

}  // namespace

std::vector<std::string> redis_zset_page_after(RedisConnection& conn, std::string_view key,
                                               const std::optional<ZsetCursor>& cursor, int64_t count) {
  if (count <= 0) return {};
  const std::string n = std::to_string(count);
  if (!cursor) return members_of(conn.command({"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "0", n}));

  const RedisReply rank = conn.command({"ZREVRANK", key, cursor->member});
  if (!rank.is_nil()) {
    const int64_t from = saturating_add<int64_t>(rank.integer(), 1);
    const int64_t to = saturating_add<int64_t>(rank.integer(), count);
    return members_of(conn.command({"ZREVRANGE", key, std::to_string(from), std::to_string(to)}));
  }

  // The cursor's member is gone: its equals in score that sort before it,
  // highest first, then what lies strictly below its score.
  const std::string score = f64_to_string(static_cast<double>(cursor->score));
  std::vector<std::string> page =
      ids_before_bound(members_of(conn.command({"ZRANGEBYSCORE", key, score, score})), cursor->member);
  std::reverse(page.begin(), page.end());
  if (static_cast<int64_t>(page.size()) >= count) {
    page.resize(static_cast<size_t>(count));
    return page;
  }
  const std::string rest = std::to_string(count - static_cast<int64_t>(page.size()));
  for (std::string& m :
       members_of(conn.command({"ZREVRANGEBYSCORE", key, "(" + score, "-inf", "LIMIT", "0", rest}))) {
    page.push_back(std::move(m));
  }
  return page;
}

void redis_keyset_walk(RedisConnection& conn, std::string_view key, const std::optional<ZsetCursor>& cursor,
                       int64_t limit, bool one_batch, const KeysetBatchReader& read) {
  if (limit <= 0) return;
  std::optional<ZsetCursor> position = cursor;
  int64_t listed_count = 0;
  for (;;) {
    const std::vector<std::string> batch = redis_zset_page_after(conn, key, position, limit);
    if (batch.empty()) return;
    bool read_any = false;
    read(batch, [&](const std::string& id, int64_t score, bool listed) {
      read_any = true;
      position = ZsetCursor{score, id};
      if (listed) ++listed_count;
      return listed_count >= limit ? Walk::Stop : Walk::Continue;
    });
    if (listed_count >= limit || one_batch || static_cast<int64_t>(batch.size()) < limit) return;
    if (!read_any) {
      // Only ids without documents: go on below the last one while it is
      // still in the set.
      const std::optional<std::string> score = conn.command({"ZSCORE", key, batch.back()}).string_or_nil();
      if (!score) return;
      position = ZsetCursor{score_to_millis(*score), batch.back()};
    }
  }
}

}  // namespace tarvel
