// The messages of log topics on Redis, and the publish that feeds them and
// the fan-out deliveries.
//
// Keys (key_space.h): topic:<topic> is the topic's stream, one entry per
// message, fields in this order: "payload", "created_at", then "metadata",
// "notes" and "expires_at" when given; the entry id is the message id.
// sub:<topic>:<sub> is the subscription's document, whose "cursor" is the
// id of the last message read by cursor. pmdeliv:<topic>:<sub> holds the
// lease consumer's delivery states (scripts.h, LOG-TOPIC MESSAGES).
//
// Stream ids compare as pairs of numbers (parse_stream_id), never as text;
// every XRANGE start after a stored cursor is built from that pair, so a
// cursor of any text reads (letters read as 0-0).
//
// Atomicity:
//   - a lease decides and writes each message inside one script per page
//     of candidates, so two leases never hand out one message while its
//     lease runs; under contention a lease may return fewer than its limit;
//   - ack and nack are one script each: an acknowledged message stays so;
//   - the cursor acknowledgement watches the subscription document and
//     decides again when it changed, so a cursor never moves backwards and
//     no other change to the document is undone;
//   - the purge's deletion of messages acknowledged by every lease consumer
//     sends its XDEL and HDELs as one MULTI/EXEC;
//   - a publish reads the topic's subscriptions and declaration under WATCH
//     and sends the append and every delivery's writes as one MULTI/EXEC
//     (the unique insert script for each delivery under an idempotency
//     key), deciding again when any of them changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/publish_request.h"
#include "model/records.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// One message of an XRANGE reply entry ([id, [field, value, ...]]): payload
// empty when missing; metadata and notes as stored; created_at 0 and
// expires_at none when missing or not a decimal integer.
TopicMessageRow topic_message_from_stream_entry(std::string_view topic, const RedisReply& entry);

TopicMessageRow redis_append_topic_message(const RedisStore& store, std::string_view topic,
                                           const Bytes& payload, const std::optional<std::string>& metadata,
                                           const std::optional<std::string>& notes,
                                           std::optional<int64_t> expires_at, int64_t now);

std::vector<TopicMessageRow> redis_read_topic_messages(const RedisStore& store, std::string_view topic,
                                                       std::string_view subscription_name, int64_t limit);

bool redis_ack_topic_cursor(const RedisStore& store, std::string_view topic,
                            std::string_view subscription_name, std::string_view cursor);

// Leases until now + visibility_ms, saturating.
std::vector<TopicMessageRow> redis_lease_topic_messages(const RedisStore& store, std::string_view topic,
                                                        std::string_view subscription_name, int64_t limit,
                                                        int64_t visibility_ms, int64_t now);

// new_state "acked" (ack) or "0" (nack).
bool redis_ack_nack_message(const RedisStore& store, std::string_view topic,
                            std::string_view subscription_name, std::string_view message_id,
                            std::string_view new_state);

// The maintenance purge over `subscriptions` (every subscription of the
// store). Per topic that has a log subscription or a declaration, deletes
// the messages whose expires_at is at or before now (among the first `batch`
// entries). Per topic with log subscriptions also: trims the entries every
// cursor has passed, when each of them has a cursor; and deletes, among the
// first `batch` entries, those acknowledged in every log subscription's
// delivery hash, with their fields (none when one of the hashes is empty).
// Answers the entries removed. A batch below 1 does nothing.
uint64_t redis_purge_topic_messages(const RedisStore& store,
                                    const std::vector<SubscriptionRecord>& subscriptions, int64_t now,
                                    int64_t batch);

std::vector<Job> redis_publish(const RedisStore& store, const PublishRequest& publish, int64_t now);

// For tests: a call made once a publish has decided its writes, before it
// sends them (nullptr to remove). A hook that throws ends the publish with
// nothing written.
void set_redis_publish_hook(std::function<void()> hook);

}  // namespace tarvel
