// The publish storage is handed, and the delivery job each active fanout
// subscription of the topic gets from it, alike on every store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/bytes.h"
#include "model/enqueue_options.h"
#include "model/records.h"

namespace tarvel {

// What a topic publish hands to the delivery builder. `scheduled_at` already
// includes any delay; the three defaults are the queue's.
struct PublishRequest {
  std::string topic;
  Bytes payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout_ms;
  int64_t scheduled_at = 0;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  int32_t default_priority = 0;
  int32_t default_max_retries = 0;
  int64_t default_timeout_ms = 0;
};

// The enqueue request of one delivery job: the subscription's queue and task;
// priority, max_retries and timeout_ms each from the publish, else the
// subscription's override, else the queue default; the publish's payload,
// times, namespace and metadata; notes as delivery_notes writes them; a
// unique key only with an idempotency key (delivery_unique_key); no
// dependencies and no debounce key.
EnqueueOptions delivery_enqueue_options(const PublishRequest& publish,
                                        const SubscriptionRecord& subscription);
// The delivery of each fanout subscription among `subscriptions`, in their
// order.
std::vector<EnqueueOptions> publish_deliveries(const PublishRequest& publish,
                                               std::span<const SubscriptionRecord> subscriptions);

// Whether a publish is kept in its topic's log, and until when. It is kept
// when one of the topic's active `subscriptions` reads the log, else when
// the topic is declared a log topic (`declared`, asked only then: nullopt
// for a topic never declared). A message kept under a declaration and
// without an expiry of its own expires the declared retention after `now`
// (saturating); otherwise it keeps the publish's expiry.
struct PublishLogEntry {
  bool kept = false;
  std::optional<int64_t> expires_at;
};
PublishLogEntry publish_log_entry(const PublishRequest& publish,
                                  std::span<const SubscriptionRecord> subscriptions,
                                  const std::function<std::optional<DeclaredTopic>()>& declared,
                                  int64_t now);

// The unique key of a delivery under an idempotency key k:
// k "::" len(topic) ":" len(subscription) ":" topic subscription, lengths in
// bytes, decimal. The lengths keep different (topic, subscription) splits of
// the same concatenation apart.
std::string delivery_unique_key(std::string_view idempotency_key, std::string_view topic,
                                std::string_view subscription);

}  // namespace tarvel
