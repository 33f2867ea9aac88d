// Loading stored JSON documents: the texts under a list of string keys,
// fetched in batches, and each decoded by the caller's function.
//
// A key that is gone is no failure: documents vanish between the listing
// that named them and the read (archived, deleted, purged), and the loaders
// skip them. What a text that does not decode does is chosen at each call
// site, never defaulted: Unreadable::Fail ends the operation with the
// decoder's error as QueueError Json; Unreadable::Skip leaves the document
// out (the counts and sweeps that must go on past one bad entry).
//
// A decoder takes the stored text and returns the record, throwing JsonError
// (common/json.h), as the field-table readers of model/ do, or QueueError
// Json, for a text that does not read. Anything else it throws passes
// through untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "storage/redis/connection.h"

namespace tarvel {

enum class Unreadable : uint8_t { Fail, Skip };

// Keys per exchange: bounds one pipeline of a large load.
inline constexpr size_t kRedisLoadBatch = 500;
// Keys per exchange of a load that decodes each value as it is read
// (redis_visit_texts): no reply is held here, so the batch bounds what the
// server holds for the client and what this side encodes at once. Fewer,
// larger exchanges keep the server at work while this side decodes.
inline constexpr size_t kRedisVisitBatch = 2000;

// The values under `keys`, in order, nullopt for a key that holds nothing:
// one pipeline of GETs per kRedisVisitBatch keys. A key of another type fails
// the load with the server's WRONGTYPE error (QueueError Redis), as a lone
// GET does.
std::vector<std::optional<std::string>> redis_get_texts(RedisConnection& conn,
                                                        std::span<const std::string> keys);

// As redis_get_texts, but each value is handed to `visit` with its key's
// index as it is read, seen in place (valid only during the call): loads
// that decode each text need no copy of it. One pipeline per
// kRedisVisitBatch keys. The first exception of `visit`
// ends the load once the exchange it came in is read.
void redis_visit_texts(RedisConnection& conn, std::span<const std::string> keys,
                       const std::function<void(size_t, std::optional<std::string_view>)>& visit);

// Decodes one stored text; nullopt when it does not read and the call site
// skips such documents.
template <typename Decode>
auto decode_document(std::string_view text, Unreadable on_unreadable, Decode&& decode)
    -> std::optional<std::invoke_result_t<Decode&, std::string_view>> {
  try {
    return decode(text);
  } catch (const JsonError& e) {
    if (on_unreadable == Unreadable::Fail) throw e.to_queue_error();
  } catch (const QueueError& e) {
    if (e.kind() != QueueErrorKind::Json || on_unreadable == Unreadable::Fail) throw;
  }
  return std::nullopt;
}

// Decodes texts already fetched (a list's elements, a hash's values), in
// order.
template <typename Decode>
auto decode_documents(const std::vector<std::string>& texts, Unreadable on_unreadable, Decode&& decode)
    -> std::vector<std::invoke_result_t<Decode&, std::string_view>> {
  std::vector<std::invoke_result_t<Decode&, std::string_view>> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (auto doc = decode_document(text, on_unreadable, decode)) out.push_back(std::move(*doc));
  }
  return out;
}

// The documents under `keys`, in key order, gone keys skipped.
template <typename Decode>
auto redis_load_documents(RedisConnection& conn, std::span<const std::string> keys, Unreadable on_unreadable,
                          Decode&& decode) -> std::vector<std::invoke_result_t<Decode&, std::string_view>> {
  std::vector<std::invoke_result_t<Decode&, std::string_view>> out;
  redis_visit_texts(conn, keys, [&](size_t, std::optional<std::string_view> text) {
    if (!text) return;
    if (auto doc = decode_document(*text, on_unreadable, decode)) out.push_back(std::move(*doc));
  });
  return out;
}

}  // namespace tarvel
