/*
 * Reads and rewrites the core's own keys inside the host's metadata and notes texts without ever
 * failing on that text. object_of turns absent or unparsable text into nothing, and each caller
 * substitutes an empty object or a default value. Each rewrite sets its keys with insert_or_assign
 * and writes the object back with to_json. The dead-letter retry path chains these:
 * dead_letter_retry_metadata bumps the count and then calls set_origin_job_id, so the existing
 * origin carries over from one retry to the next.
 */
#include "model/job_metadata.h"

#include <limits>

#include "common/checked.h"

namespace tarvel {

namespace {

// The host's text as a JSON object, or nothing when it is absent or does not
// read as one.
std::optional<JsonObject> object_of(const std::optional<std::string>& text) {
  // Absent text yields nothing without attempting a parse.
  if (!text) return std::nullopt;
  try {
    return parse_json_object(*text);
  } catch (const JsonError&) {
    // Only JsonError is caught, so text that does not read as an object becomes nothing instead of
    // an error for the caller.
    return std::nullopt;
  }
}

// A member's value when it is a string of at least one byte.
const std::string* non_empty_string(const JsonObject& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr) return nullptr;
  const std::string* s = value->if_string();
  // Returns nullptr when the key is missing, when the value is not a string, or when it is the
  // empty string.
  return (s != nullptr && !s->empty()) ? s : nullptr;
}

}  // namespace

void set_origin_job_id(JsonObject& metadata, const std::optional<std::string>& preferred,
                       std::string_view fallback) {
  std::string chosen;
  // An empty preferred falls through. For example, preferred "" with an existing "a" keeps "a",
  // and with both absent the fallback "b" is written.
  if (preferred && !preferred->empty()) {
    chosen = *preferred;
  } else if (const std::string* existing = non_empty_string(metadata, kOriginJobIdKey)) {
    chosen = *existing;
  } else {
    chosen = std::string(fallback);
  }
  metadata.insert_or_assign(kOriginJobIdKey, JsonValue(std::move(chosen)));
}

std::string origin_job_id_of(const Job& job) {
  if (job.metadata) {
    try {
      // Parses any value and then checks for an object, so metadata such as [1] or "x" also falls
      // back to job.id.
      JsonValue value = parse_json_value(*job.metadata);
      if (const JsonObject* object = value.if_object()) {
        if (const std::string* origin = non_empty_string(*object, kOriginJobIdKey)) {
          return *origin;
        }
      }
    } catch (const JsonError&) {
      // Unreadable metadata counts as none.
    }
  }
  return job.id;
}

std::optional<TopicSubscription> topic_subscription_from_metadata(const std::optional<std::string>& notes) {
  auto object = object_of(notes);
  if (!object) return std::nullopt;
  const JsonValue* topic = object->find(kNotesTopicKey);
  const JsonValue* subscription = object->find(kNotesSubscriptionKey);
  if (topic == nullptr || subscription == nullptr) return std::nullopt;
  // Both members must be strings, but unlike non_empty_string, empty strings are accepted here.
  if (!topic->is_string() || !subscription->is_string()) return std::nullopt;
  return TopicSubscription{*topic->if_string(), *subscription->if_string()};
}

int64_t dlq_retry_count_from_metadata(const std::optional<std::string>& metadata) {
  auto object = object_of(metadata);
  if (!object) return 0;
  const JsonValue* value = object->find(kDlqRetryCountKey);
  if (value == nullptr) return 0;
  // as_i64() yields integers that fit in int64 and nothing for floats.
  return value->as_i64().value_or(0);
}

int32_t dead_letter_retry_count_of(const std::optional<std::string>& metadata) {
  int64_t count = dlq_retry_count_from_metadata(metadata);
  // Negative counts become 0, and clamp_to caps large ones, so 5000000000 reads as 2147483647.
  if (count < 0) return 0;
  return clamp_to<int32_t>(count);
}

std::string dead_letter_retry_metadata(const std::optional<std::string>& metadata, int32_t dlq_retry_count,
                                       const std::optional<std::string>& origin_job_id,
                                       std::string_view original_job_id) {
  JsonObject object = object_of(metadata).value_or(JsonObject());
  // Saturating, so a count already at 2147483647 stays there instead of wrapping. The origin is
  // set after this, reading the same parsed object, so an existing "__origin_job_id" survives when
  // origin_job_id is absent or empty.
  object.insert_or_assign(kDlqRetryCountKey, JsonValue::integer(saturating_add<int32_t>(dlq_retry_count, 1)));
  set_origin_job_id(object, origin_job_id, original_job_id);
  return to_json(JsonValue(std::move(object)));
}

std::string replay_metadata(std::string_view replayed_job_id) {
  // Starts from an empty object, so none of the replayed job's metadata is carried over.
  JsonObject object;
  object.insert_or_assign(kReplayedFromKey, JsonValue(replayed_job_id));
  return to_json(JsonValue(std::move(object)));
}

std::string delivery_notes(const std::optional<std::string>& publish_notes, std::string_view topic,
                           std::string_view subscription) {
  // Any "topic" or "subscription" already in the publish notes is replaced by the delivery's own
  // values.
  JsonObject object = object_of(publish_notes).value_or(JsonObject());
  object.insert_or_assign(kNotesTopicKey, JsonValue(topic));
  object.insert_or_assign(kNotesSubscriptionKey, JsonValue(subscription));
  return to_json(JsonValue(std::move(object)));
}

}  // namespace tarvel
