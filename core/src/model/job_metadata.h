// The core's own keys inside a job's metadata and notes.
//
// Metadata and notes belong to the host. When they hold a JSON object the
// core keeps a few keys there:
//
//   metadata "__origin_job_id"   string: the first job of a chain of
//                                dead-letter retries (set by retry_dead)
//   metadata "__dlq_retry_count" integer: how many times the chain was taken
//                                back from the dead-letter queue
//   metadata "replayed_from"     string: the replayed job; a replay's whole
//                                metadata is {"replayed_from":"<id>"}
//   notes "topic", "subscription" strings: where a topic delivery came from
//
// Objects the core rewrites are written compact with their keys in ascending
// byte order (the JsonObject order); inserting a key replaces its value.
// Nothing here fails on the host's text: metadata or notes that do not read
// as a JSON object are treated as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "model/job.h"
#include "model/records.h"

namespace tarvel {

inline constexpr std::string_view kOriginJobIdKey = "__origin_job_id";
inline constexpr std::string_view kDlqRetryCountKey = "__dlq_retry_count";
inline constexpr std::string_view kReplayedFromKey = "replayed_from";
inline constexpr std::string_view kNotesTopicKey = "topic";
inline constexpr std::string_view kNotesSubscriptionKey = "subscription";

// Whole metadata texts of the dead-letter entries of shed jobs (the job's own
// metadata then goes to the entry's job_metadata).
inline constexpr std::string_view kCodelShedMetadata = R"({"codel":true})";
inline constexpr std::string_view kRateLimitShedMetadata = R"({"shed":"rate_limit"})";

// Inserts "__origin_job_id": `preferred` when present and non-empty, else the
// object's existing value when it is a non-empty string, else `fallback`
// (even when empty). Replaces whatever the key held.
void set_origin_job_id(JsonObject& metadata, const std::optional<std::string>& preferred,
                       std::string_view fallback);

// The origin of a job's retry chain: its metadata's "__origin_job_id" when
// that is a non-empty string, else the job's own id.
std::string origin_job_id_of(const Job& job);

// The (topic, subscription) pair of a delivery job's notes: both keys present
// and both strings (empty strings included), else nothing.
std::optional<TopicSubscription> topic_subscription_from_metadata(const std::optional<std::string>& notes);

// The "__dlq_retry_count" of a job's metadata as the dead-letter move reads
// it: the member when it is a JSON integer that fits in int64 (negative
// included), else 0 (absent or unreadable metadata, no such key, a float, a
// text, an integer of 2^63 or more).
int64_t dlq_retry_count_from_metadata(const std::optional<std::string>& metadata);

// The same count narrowed to a dead-letter entry's int32 field, clamped to
// 0..2147483647 so that a hostile or corrupt value can neither wrap nor go
// negative.
int32_t dead_letter_retry_count_of(const std::optional<std::string>& metadata);

// The metadata of the job that retry_dead makes from a dead-letter entry:
// `metadata` parsed as a JSON object (an empty object when absent or not an
// object), "__dlq_retry_count" set to dlq_retry_count + 1 (saturating), and
// "__origin_job_id" set by set_origin_job_id(origin_job_id, original_job_id).
std::string dead_letter_retry_metadata(const std::optional<std::string>& metadata, int32_t dlq_retry_count,
                                       const std::optional<std::string>& origin_job_id,
                                       std::string_view original_job_id);

// The whole metadata of a replay: {"replayed_from":"<id>"}.
std::string replay_metadata(std::string_view replayed_job_id);

// The notes of a topic delivery: the publish notes parsed as a JSON object
// (an empty object when absent or not an object) with "topic" and
// "subscription" set, written compact with keys in byte order.
std::string delivery_notes(const std::optional<std::string>& publish_notes, std::string_view topic,
                           std::string_view subscription);

}  // namespace tarvel
