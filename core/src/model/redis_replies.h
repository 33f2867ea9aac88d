// Reply conversions of the Redis store: the decoded reply of a store script,
// the per-item rules of a few scans, and the filters and pages it applies in
// memory. Every list conversion keeps the order of its input and drops
// nothing its rule does not drop. None of them fails, except the typed
// accessors of ScriptReply asked for a kind the reply is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "model/records.h"

namespace tarvel {

// One element of a script's list reply: a Lua number arrives as an integer,
// a Lua string as a text.
using ScriptItem = std::variant<int64_t, std::string>;

// What a store script answered, in the four shapes the store's scripts
// return: nil (Lua nil or false), an integer, a text, or a flat list of
// integers and texts. A script may answer {"gap", n} with n a number or a
// text; item_text and item_integer read the element either way, so callers
// never depend on which.
class ScriptReply {
 public:
  enum class Kind : uint8_t { Nil, Integer, Text, List };

  ScriptReply() = default;  // nil
  static ScriptReply integer_reply(int64_t value);
  static ScriptReply text_reply(std::string text);
  static ScriptReply list_reply(std::vector<ScriptItem> items);

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool is_nil() const noexcept { return kind() == Kind::Nil; }

  // Typed access; another kind throws QueueError Redis ("unexpected script
  // reply: expected an integer, got a list" and the like).
  int64_t integer() const;
  const std::string& text() const;
  const std::vector<ScriptItem>& list() const;

  // List elements by position (a reply of another kind throws as list()).
  // item_text: a text as is, an integer in decimal, "" past the end.
  std::string item_text(size_t index) const;
  // item_integer: an integer as is, a text holding exactly a decimal int64
  // (an optional '-' and digits), else nullopt; nullopt past the end.
  std::optional<int64_t> item_integer(size_t index) const;

  static const char* kind_name(Kind kind) noexcept;

  friend bool operator==(const ScriptReply&, const ScriptReply&) = default;

 private:
  // Alternatives in Kind's order.
  std::variant<std::monostate, int64_t, std::string, std::vector<ScriptItem>> value_;
};

// The subscriptions of one topic that the listing returns: only the active
// ones, in order.
std::vector<SubscriptionRecord> active_topic_subscriptions(std::vector<SubscriptionRecord> entries);

// A sorted-set score text as whole milliseconds: a text that is not a number
// counts as 0, a value at or above 2^63 as the largest int64 (and at or below
// -2^63 as the smallest); fractions truncate toward zero.
int64_t score_to_millis(std::string_view score);

// The Redis backlog figures: the subscription at position i takes counts
// 3i, 3i+1 and 3i+2 (pending, running, dead; a count missing from a short
// reply reads as 0) and, when oldest_scores[i] holds the score of its oldest
// pending member, the age now - score, never below 0.
std::vector<SubscriptionBacklog> backlog_from_redis_counts(
    const std::vector<SubscriptionRecord>& subscriptions, const std::vector<int64_t>& counts,
    const std::vector<std::optional<std::string>>& oldest_scores, int64_t now);

// Whether a topic stream entry has expired: its "expires_at" field is
// present, is an integer, and is not later than now.
bool topic_entry_expired(const std::optional<std::string>& expires_at, int64_t now);

// The ids of the expired entries among (id, "expires_at" field) pairs.
std::vector<std::string> expired_topic_entry_ids(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& entries, int64_t now);

// The entry ids every subscription has acknowledged: each delivery map holds
// exactly "acked" under the id. With no subscriptions none does.
std::vector<std::string> acked_topic_entry_ids(
    const std::vector<std::string>& entry_ids,
    const std::vector<std::unordered_map<std::string, std::string>>& delivery_maps);

// A stream id as its pair of numbers (milliseconds, sequence), which is how
// ids compare: never as text. The text splits at its first '-'; each side is
// an unsigned 64-bit decimal with an optional leading '+', and a side that is
// missing, empty, not all digits or out of range reads as 0. So "5-3" is
// (5, 3), "7" is (7, 0), letters are (0, 0) and "1-2-3" is (1, 0).
using StreamId = std::pair<uint64_t, uint64_t>;
StreamId parse_stream_id(std::string_view text);

// The exclusive XRANGE start just after an id text, built from its parsed
// pair so that any stored text gives a start the server accepts: "(5-3",
// and "(0-0" for letters. The one exception is the greatest id, which
// nothing follows and which the server refuses as an exclusive start:
// callers answer "nothing after it" when stream_id_is_last holds.
std::string stream_start_after(std::string_view text);
bool stream_id_is_last(std::string_view text);

// The live workers among (id, last_heartbeat) pairs: a heartbeat present and
// at or after the cutoff. A worker without a heartbeat is never live.
std::vector<std::string> filter_live_workers(
    std::vector<std::pair<std::string, std::optional<int64_t>>> workers, int64_t cutoff);

// A decimal integer as the lock and worker hashes hold them: an optional
// '+' or '-', then one or more digits 0-9 and nothing else, within the
// type's range; anything else reads as nullopt.
std::optional<int64_t> parse_decimal_i64(std::string_view text);
std::optional<int32_t> parse_decimal_i32(std::string_view text);

// The fields of one hash (HGETALL), by field name.
using RedisHashFields = std::unordered_map<std::string, std::string>;

// The lock record of a lock hash: lock_name as stored, or `lock_name` when
// the field is missing; owner_id as stored, or empty; acquired_at and
// expires_at as decimal integers, each 0 when missing or unreadable.
LockRow lock_row_from_hash(std::string_view lock_name, const RedisHashFields& fields);

// The worker record of a worker hash: last_heartbeat, threads and
// started_at 0 when missing or unreadable; queues "default" and status
// "active" when missing (an empty text stays empty); pid none when missing
// or unreadable (a stored 0 reads as 0); every optional text none when
// missing or empty.
WorkerRow worker_row_from_hash(std::string worker_id, const RedisHashFields& fields);

// One offset page: skip `offset` items, then keep at most `limit`. Negative
// values count as 0.
template <typename T>
std::vector<T> page_offset_limit(std::vector<T> items, int64_t offset, int64_t limit) {
  uint64_t skip = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  uint64_t take = limit > 0 ? static_cast<uint64_t>(limit) : 0;
  if (skip >= items.size()) return {};
  auto first = items.begin() + static_cast<std::ptrdiff_t>(skip);
  uint64_t left = items.size() - skip;
  auto last = first + static_cast<std::ptrdiff_t>(take < left ? take : left);
  return std::vector<T>(std::make_move_iterator(first), std::make_move_iterator(last));
}

// The dead-letter listings' page (page_offset_limit over entries).
std::vector<DeadJobEntry> page_dead_letter_entries(std::vector<DeadJobEntry> entries, int64_t offset,
                                                   int64_t limit);

// The keyset step of the Redis dead-letter and archive listings: the ids that
// sort strictly before the bound, byte-wise (a proper prefix first).
std::vector<std::string> ids_before_bound(std::vector<std::string> ids, std::string_view bound);

}  // namespace tarvel
