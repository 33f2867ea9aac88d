/*
 * Derives, from one PublishRequest, the enqueue requests of its fanout deliveries and the decision
 * whether to keep it in the topic's log, so every store builds the same jobs and keys.
 */
#include "model/publish_request.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/checked.h"
#include "model/job_metadata.h"

namespace tarvel {

std::string delivery_unique_key(std::string_view idempotency_key, std::string_view topic,
                                std::string_view subscription) {
  // With key k, topic "ab" and subscription "c" this gives "k::2:1:abc"; topic "a" and
  // subscription "bc" give "k::1:2:abc", so the two stay distinct.
  return fmt::format("{}::{}:{}:{}{}", idempotency_key, topic.size(), subscription.size(), topic,
                     subscription);
}

EnqueueOptions delivery_enqueue_options(const PublishRequest& publish,
                                        const SubscriptionRecord& subscription) {
  EnqueueOptions o;
  o.queue = subscription.queue;
  o.task_name = subscription.task_name;
  o.payload = publish.payload;
  // Each setting falls back from the publish to the subscription to the queue default. An unset
  // publish priority, a subscription priority of 5 and a default of 0 give 5.
  o.priority = publish.priority.value_or(subscription.priority.value_or(publish.default_priority));
  o.max_retries =
      publish.max_retries.value_or(subscription.max_retries.value_or(publish.default_max_retries));
  o.timeout_ms = publish.timeout_ms.value_or(subscription.timeout_ms.value_or(publish.default_timeout_ms));
  o.scheduled_at = publish.scheduled_at;
  o.expires_at = publish.expires_at;
  o.result_ttl_ms = publish.result_ttl_ms;
  o.namespace_ = publish.namespace_;
  o.metadata = publish.metadata;
  o.notes = delivery_notes(publish.notes, publish.topic, subscription.subscription_name);
  // The same idempotency key always yields the same unique key for each subscription, and a
  // different one for each other subscription.
  if (publish.idempotency_key) {
    o.unique_key =
        delivery_unique_key(*publish.idempotency_key, publish.topic, subscription.subscription_name);
  }
  return o;
}

std::vector<EnqueueOptions> publish_deliveries(const PublishRequest& publish,
                                               std::span<const SubscriptionRecord> subscriptions) {
  std::vector<EnqueueOptions> deliveries;
  for (const SubscriptionRecord& subscription : subscriptions) {
    // Log-mode subscriptions get no delivery job here; they read the topic's log instead
    // (publish_log_entry).
    if (subscription.mode == TopicMode::Fanout) {
      deliveries.push_back(delivery_enqueue_options(publish, subscription));
    }
  }
  return deliveries;
}

PublishLogEntry publish_log_entry(const PublishRequest& publish,
                                  std::span<const SubscriptionRecord> subscriptions,
                                  const std::function<std::optional<DeclaredTopic>()>& declared,
                                  int64_t now) {
  // Starts as kept, with the publish's own expiry, which is the answer as soon as any log reader
  // exists.
  PublishLogEntry entry{.kept = true, .expires_at = publish.expires_at};
  const auto reads_log = [](const SubscriptionRecord& s) { return s.mode == TopicMode::Log; };
  if (std::ranges::any_of(subscriptions, reads_log)) return entry;
  // Only a topic without log readers looks at its declaration: a declared
  // retention bounds a backlog that nobody reads yet.
  const std::optional<DeclaredTopic> topic = declared();
  entry.kept = topic && topic->mode == TopicMode::Log;
  // A message's own expiry wins over retention. With now 1000 and a retention of 60000 ms, a
  // message without an expiry expires at 61000.
  if (entry.kept && !entry.expires_at && topic->retention_ms) {
    entry.expires_at = saturating_add(now, *topic->retention_ms);
  }
  return entry;
}

}  // namespace tarvel
