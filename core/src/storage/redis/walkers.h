// Batch walkers over large Redis collections: the key space (SCAN), a sorted
// set's members (ZSCAN) and a sorted set's score range (ZRANGEBYSCORE /
// ZREVRANGEBYSCORE with LIMIT). Each hands its visitor one batch at a time,
// so no operation holds a whole collection in one reply, and the visitor
// may end the walk early.
//
// What holds (the server's scan guarantees): SCAN and ZSCAN return every
// element present for the whole walk at least once, may return one more
// than once, and may or may not return elements added or removed during the
// walk; COUNT is a hint (a step may return more or fewer, or none). A range
// walk pages by offset over the set as it is at each page.
//
// Each step is one command on the caller's connection; errors are those of
// RedisConnection (QueueError Redis).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/redis/connection.h"

namespace tarvel {

// What the visitor of a batch asks for next.
enum class Walk : uint8_t { Continue, Stop };

using BatchVisitor = std::function<Walk(const std::vector<std::string>& batch)>;

// One step of a cursor scan: the cursor to resume from ("0" when the walk
// is over) and the elements of the step.
struct ScanStep {
  std::string cursor;
  std::vector<std::string> items;
};

// "SCAN" cursor "MATCH" pattern "COUNT" count: the keys of one step.
ScanStep redis_scan_step(RedisConnection& conn, std::string_view cursor, std::string_view pattern,
                         int64_t count);

// "ZSCAN" key cursor "COUNT" count: the members of one step (scores
// dropped). A step can be saved and resumed across operations by its cursor.
ScanStep redis_zscan_step(RedisConnection& conn, std::string_view key, std::string_view cursor,
                          int64_t count);

// "SSCAN" key cursor "COUNT" count: the members of one step.
ScanStep redis_sscan_step(RedisConnection& conn, std::string_view key, std::string_view cursor,
                          int64_t count);

// Walks the key space from cursor "0" to the end with redis_scan_step, one
// visit per step that found keys.
void redis_scan_keys(RedisConnection& conn, std::string_view pattern, int64_t count,
                     const BatchVisitor& visit);

// Walks a sorted set's members with redis_zscan_step, one visit per step
// that found members.
void redis_zscan_members(RedisConnection& conn, std::string_view key, int64_t count,
                         const BatchVisitor& visit);

// Walks a set's members with redis_sscan_step, one visit per step that
// found members.
void redis_sscan_members(RedisConnection& conn, std::string_view key, int64_t count,
                         const BatchVisitor& visit);

// A score range of a sorted set: bounds as the server reads them ("-inf",
// "+inf", "(" for exclusive, else a score text), inclusive by default.
struct ScoreRange {
  std::string min = "-inf";
  std::string max = "+inf";
  // Highest score first (ZREVRANGEBYSCORE) instead of lowest first.
  bool descending = false;
};

// How a range walk moves on. Advance: page after page by offset, for
// visitors that read. Drain: every page from the start of the range, for
// visitors that remove each member they are handed (a purge); a page handed
// over twice unchanged means the visitor kept it, and the walk throws
// QueueError Redis rather than loop.
enum class RangeWalk : uint8_t { Advance, Drain };

// Walks the members whose scores lie in `range`, in score order (ties by
// member, as the server orders them), at most `page` (> 0) per visit. The
// walk ends at the first page shorter than `page`.
void redis_walk_score_range(RedisConnection& conn, std::string_view key, const ScoreRange& range,
                            int64_t page, RangeWalk mode, const BatchVisitor& visit);

// One keyset page of a sorted set whose scores are instants, read from the
// highest (score, member) down: at most `count` members after the cursor
// (score, member), or from the top without one. While the cursor's member
// is in the set its stored position decides and the cursor's score is not
// used; once it is gone, the page goes on with the members of the cursor's
// score that sort before it (byte order), then with lower scores. One to
// three commands on the caller's connection.
struct ZsetCursor {
  int64_t score = 0;
  std::string member;
};
std::vector<std::string> redis_zset_page_after(RedisConnection& conn, std::string_view key,
                                               const std::optional<ZsetCursor>& cursor, int64_t count);

// A keyset page of documents indexed by such a sorted set, some of which a
// filter leaves out. The walk reads `limit` ids at a time after the cursor
// with redis_zset_page_after and hands each batch to `read`, which visits
// the documents it finds among them, in order: `visit(id, score, listed)`
// with the instant the document holds and whether the reader put it on its
// page. The walk stops the reader once `limit` documents are listed, and
// reads no second batch when `one_batch` (nothing is filtered: the first
// batch is the page), at a short batch, or at a batch of ids without
// documents whose last id has left the set.
using KeysetVisit = std::function<Walk(const std::string& id, int64_t score, bool listed)>;
using KeysetBatchReader = std::function<void(const std::vector<std::string>& batch, const KeysetVisit& visit)>;
void redis_keyset_walk(RedisConnection& conn, std::string_view key, const std::optional<ZsetCursor>& cursor,
                       int64_t limit, bool one_batch, const KeysetBatchReader& read);

}  // namespace tarvel
