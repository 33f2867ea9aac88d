/*
 * Turns decoded Redis replies and hash fields into store values. ScriptReply holds a script's
 * answer in a variant whose index is its Kind; its typed accessors and element readers all go
 * through list(), integer() or text(), which throw one shared QueueError on a wrong kind. The free
 * functions parse ids, scores and decimal texts with std::from_chars, require the whole text to be
 * consumed, and fall back to 0, nullopt or a caller default rather than failing.
 * backlog_from_redis_counts starts each entry from empty_backlog in row_conversions and then fills
 * its counts and age.
 */
#include "model/redis_replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/checked.h"
#include "common/error.h"
#include "model/row_conversions.h"

namespace tarvel {

namespace {

// A whole text as a decimal int64, nothing before or after it.
std::optional<int64_t> parse_i64(std::string_view text) {
  // from_chars stops at the first character it cannot read, so the end check rejects trailing
  // text: "12x" gives nullopt, and "" or an out-of-range value fails through ec.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Each factory starts from the nil default and assigns one alternative, so kind() follows from the
// variant index that the assignment selects.
ScriptReply ScriptReply::integer_reply(int64_t value) {
  ScriptReply r;
  r.value_ = value;
  return r;
}

ScriptReply ScriptReply::text_reply(std::string text) {
  ScriptReply r;
  r.value_ = std::move(text);
  return r;
}

ScriptReply ScriptReply::list_reply(std::vector<ScriptItem> items) {
  ScriptReply r;
  r.value_ = std::move(items);
  return r;
}

const char* ScriptReply::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Integer:
      return "an integer";
    case Kind::Text:
      return "a text";
    case Kind::List:
      return "a list";
  }
  // Reached only for a Kind value outside the four enumerators, such as one cast from another
  // integer.
  return "an unknown reply";
}

namespace {

// Being noreturn lets each accessor fall through to std::get with no return path of its own.
[[noreturn]] void unexpected_script_reply(ScriptReply::Kind wanted, ScriptReply::Kind got) {
  throw QueueError::redis(fmt::format("unexpected script reply: expected {}, got {}",
                                      ScriptReply::kind_name(wanted), ScriptReply::kind_name(got)));
}

}  // namespace

int64_t ScriptReply::integer() const {
  // Checking first turns a wrong kind into a QueueError that names both kinds, instead of the
  // std::bad_variant_access that std::get would throw.
  if (kind() != Kind::Integer) unexpected_script_reply(Kind::Integer, kind());
  return std::get<int64_t>(value_);
}

const std::string& ScriptReply::text() const {
  if (kind() != Kind::Text) unexpected_script_reply(Kind::Text, kind());
  return std::get<std::string>(value_);
}

const std::vector<ScriptItem>& ScriptReply::list() const {
  if (kind() != Kind::List) unexpected_script_reply(Kind::List, kind());
  return std::get<std::vector<ScriptItem>>(value_);
}

std::string ScriptReply::item_text(size_t index) const {
  // list() throws for a reply that is not a list, so the index is only ever compared with a real
  // list.
  const std::vector<ScriptItem>& items = list();
  if (index >= items.size()) return {};
  // An integer element is formatted in decimal, so 42 gives "42" and -7 gives "-7"; any other
  // element is the string alternative.
  if (const auto* n = std::get_if<int64_t>(&items[index])) return fmt::format("{}", *n);
  return std::get<std::string>(items[index]);
}

std::optional<int64_t> ScriptReply::item_integer(size_t index) const {
  const std::vector<ScriptItem>& items = list();
  if (index >= items.size()) return std::nullopt;
  if (const auto* n = std::get_if<int64_t>(&items[index])) return *n;
  const std::string& text = std::get<std::string>(items[index]);
  // from_chars takes no leading '+'; a bare "-" or "" does not read.
  return parse_i64(text);
}

std::vector<SubscriptionRecord> active_topic_subscriptions(std::vector<SubscriptionRecord> entries) {
  // erase_if keeps the relative order of the entries it leaves.
  std::erase_if(entries, [](const SubscriptionRecord& entry) { return !entry.active; });
  return entries;
}

int64_t score_to_millis(std::string_view score) {
  double value = 0;
  auto [end, ec] = std::from_chars(score.data(), score.data() + score.size(), value);
  // Trailing text such as "12ms", or an empty score, returns 0 before any conversion.
  if (ec != std::errc() || end != score.data() + score.size()) return 0;
  return saturating_float_to_i64(value);
}

std::vector<SubscriptionBacklog> backlog_from_redis_counts(
    const std::vector<SubscriptionRecord>& subscriptions, const std::vector<int64_t>& counts,
    const std::vector<std::optional<std::string>>& oldest_scores, int64_t now) {
  // A conforming reply holds three counts per subscription; a short one is
  // read as zeros rather than past its end.
  auto count_at = [&](size_t i) -> int64_t { return i < counts.size() ? counts[i] : 0; };
  std::vector<SubscriptionBacklog> out;
  out.reserve(subscriptions.size());
  for (size_t i = 0; i < subscriptions.size(); ++i) {
    // The entry starts with zero counts and no age, so a subscription without an oldest score
    // keeps no age.
    SubscriptionBacklog entry = empty_backlog(subscriptions[i]);
    // Counts sit three per subscription: the entry at i = 2 reads counts[6], counts[7] and
    // counts[8].
    entry.pending = count_at(3 * i);
    entry.running = count_at(3 * i + 1);
    entry.dead = count_at(3 * i + 2);
    if (i < oldest_scores.size() && oldest_scores[i]) {
      // With now 10000, a score "9500" gives an age of 500, while a score "10200" gives -200,
      // which the max below raises to 0.
      int64_t age = saturating_sub(now, score_to_millis(*oldest_scores[i]));
      entry.oldest_pending_age_ms = std::max<int64_t>(age, 0);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

bool topic_entry_expired(const std::optional<std::string>& expires_at, int64_t now) {
  if (!expires_at) return false;
  // A field that is present but unreadable, such as "soon" or "+5", gives nullopt and so never
  // expires; with now 1000, "1000" expires and "1001" does not.
  auto at = parse_i64(*expires_at);
  return at && *at <= now;
}

std::vector<std::string> expired_topic_entry_ids(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& entries, int64_t now) {
  std::vector<std::string> out;
  for (const auto& [id, expires_at] : entries) {
    if (topic_entry_expired(expires_at, now)) out.push_back(id);
  }
  return out;
}

std::vector<std::string> acked_topic_entry_ids(
    const std::vector<std::string>& entry_ids,
    const std::vector<std::unordered_map<std::string, std::string>>& delivery_maps) {
  std::vector<std::string> out;
  // With no maps, all_of would be true for every id, so this early return keeps an empty
  // subscription set from acknowledging anything.
  if (delivery_maps.empty()) return out;
  for (const auto& id : entry_ids) {
    bool acked = std::all_of(delivery_maps.begin(), delivery_maps.end(), [&](const auto& map) {
      auto it = map.find(id);
      // Only the exact value "acked" counts; an id missing from any one map keeps that entry out.
      return it != map.end() && it->second == "acked";
    });
    if (acked) out.push_back(id);
  }
  return out;
}

namespace {

// One side of a stream id: optional '+', then digits only, within uint64.
uint64_t stream_id_part(std::string_view text) {
  // The '+' is stripped here because from_chars rejects it; "+-5" leaves "-5", which an unsigned
  // parse rejects, so it reads as 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace

StreamId parse_stream_id(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return {stream_id_part(text), 0};
  // Splitting at the first '-' sends "2-3" of "1-2-3" to the sequence side, where the trailing
  // "-3" fails the full-consumption check.
  return {stream_id_part(text.substr(0, dash)), stream_id_part(text.substr(dash + 1))};
}

std::string stream_start_after(std::string_view text) {
  auto [ms, seq] = parse_stream_id(text);
  // Formatting the parsed pair rather than the input normalises the text: "+5-03" becomes "(5-3".
  return fmt::format("({}-{}", ms, seq);
}

bool stream_id_is_last(std::string_view text) {
  // An out-of-range side reads as 0, so only two sides that both parse exactly to UINT64_MAX
  // match.
  return parse_stream_id(text) == StreamId{UINT64_MAX, UINT64_MAX};
}

std::vector<std::string> filter_live_workers(
    std::vector<std::pair<std::string, std::optional<int64_t>>> workers, int64_t cutoff) {
  std::vector<std::string> out;
  for (auto& [id, heartbeat] : workers) {
    // The cutoff is inclusive, and the by-value vector lets live ids be moved out.
    if (heartbeat && *heartbeat >= cutoff) out.push_back(std::move(id));
  }
  return out;
}

namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // from_chars reads a '-' but no '+'; a '+' is dropped here unless a sign
  // follows it.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For int32, "3000000000" sets result_out_of_range and gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

const std::string* hash_field(const RedisHashFields& fields, const std::string& name) {
  const auto it = fields.find(name);
  // The pointer refers into fields and separates a missing field (nullptr) from a present empty
  // one.
  return it == fields.end() ? nullptr : &it->second;
}

std::optional<std::string> nonempty_field(const RedisHashFields& fields, const std::string& name) {
  const std::string* value = hash_field(fields, name);
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

template <typename T>
std::optional<T> decimal_field(const RedisHashFields& fields, const std::string& name) {
  const std::string* value = hash_field(fields, name);
  return value == nullptr ? std::nullopt : parse_decimal<T>(*value);
}

std::string text_field(const RedisHashFields& fields, const std::string& name, std::string_view otherwise) {
  const std::string* value = hash_field(fields, name);
  // A stored empty text is returned as it is; only a missing field takes `otherwise`.
  return value == nullptr ? std::string(otherwise) : *value;
}

}  // namespace

std::optional<int64_t> parse_decimal_i64(std::string_view text) { return parse_decimal<int64_t>(text); }

std::optional<int32_t> parse_decimal_i32(std::string_view text) { return parse_decimal<int32_t>(text); }

LockRow lock_row_from_hash(std::string_view lock_name, const RedisHashFields& fields) {
  // The brace list fills LockRow's members in declaration order, so the four values must stay in
  // this order.
  return LockRow{text_field(fields, "lock_name", lock_name), text_field(fields, "owner_id", ""),
                 decimal_field<int64_t>(fields, "acquired_at").value_or(0),
                 decimal_field<int64_t>(fields, "expires_at").value_or(0)};
}

WorkerRow worker_row_from_hash(std::string worker_id, const RedisHashFields& fields) {
  WorkerRow row;
  row.worker_id = std::move(worker_id);
  // value_or(0) makes a field such as "abc" read the same as an absent one.
  row.last_heartbeat = decimal_field<int64_t>(fields, "last_heartbeat").value_or(0);
  row.queues = text_field(fields, "queues", "default");
  row.status = text_field(fields, "status", "active");
  row.tags = nonempty_field(fields, "tags");
  row.resources = nonempty_field(fields, "resources");
  row.resource_health = nonempty_field(fields, "resource_health");
  row.threads = decimal_field<int32_t>(fields, "threads").value_or(0);
  row.started_at = decimal_field<int64_t>(fields, "started_at").value_or(0);
  row.hostname = nonempty_field(fields, "hostname");
  row.pid = decimal_field<int32_t>(fields, "pid");
  row.pool_type = nonempty_field(fields, "pool_type");
  row.sdk = nonempty_field(fields, "sdk");
  row.sdk_version = nonempty_field(fields, "sdk_version");
  row.registry_fingerprint = nonempty_field(fields, "registry_fingerprint");
  return row;
}

std::vector<DeadJobEntry> page_dead_letter_entries(std::vector<DeadJobEntry> entries, int64_t offset,
                                                   int64_t limit) {
  // For 10 entries, offset 8 and limit 5 give the last 2, and a negative offset reads as 0.
  return page_offset_limit(std::move(entries), offset, limit);
}

std::vector<std::string> ids_before_bound(std::vector<std::string> ids, std::string_view bound) {
  // The string_view comparison is byte-wise: with bound "job-5", "job-10" is kept because '1' <
  // '5', and "job-5" itself is dropped.
  std::erase_if(ids, [&](const std::string& id) { return !(std::string_view(id) < bound); });
  return ids;
}

}  // namespace tarvel
