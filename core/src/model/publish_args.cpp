/*
 * Turns the host's second-based publish arguments into a millisecond PublishRequest and stamps the
 * queue's namespace and defaults onto it for the delivery builder.
 */
#include "model/publish_args.h"

#include <optional>
#include <utility>

#include "common/checked.h"
#include "model/host_seconds.h"

namespace tarvel {

namespace {

// The instant `seconds` after `now`: the milliseconds saturate, the sum may
// not leave the range.
int64_t instant_after(int64_t now, double seconds, const char* name) {
  // Saturate caps an oversize delay's milliseconds rather than refusing them, so only the addition
  // to now can overflow and refuse.
  return instant_after_seconds(now, seconds, name, OversizeSeconds::Saturate);
}

std::optional<int64_t> millis_of(const std::optional<int64_t>& seconds, const char* name) {
  if (!seconds) return std::nullopt;
  return millis_of_seconds(*seconds, name);
}

}  // namespace

PublishRequest normalise_publish(PublishArgs a, const EnqueueDefaults& defaults, int64_t now) {
  PublishRequest p;
  // Without a delay the publish is due at now; with delay_seconds 1.5 and now 1000 it is due at
  // 2500. The conversions run in this order, so the first failing one decides the error.
  p.scheduled_at = a.delay_seconds ? instant_after(now, *a.delay_seconds, "delay_seconds") : now;
  if (a.expires) p.expires_at = instant_after(now, *a.expires, "expires");
  p.result_ttl_ms = millis_of(a.result_ttl, "result_ttl");
  p.timeout_ms = millis_of(a.timeout, "timeout");
  p.topic = std::move(a.topic);
  p.payload = std::move(a.payload);
  p.idempotency_key = std::move(a.idempotency_key);
  p.metadata = std::move(a.metadata);
  p.notes = std::move(a.notes);
  p.priority = a.priority;
  p.max_retries = a.max_retries;
  p.namespace_ = defaults.namespace_;
  p.default_priority = defaults.priority;
  p.default_max_retries = defaults.max_retries;
  // Unlike the publish's own timeout, the queue default saturates: 300 seconds gives 300000 ms,
  // and a huge value caps instead of throwing.
  p.default_timeout_ms = saturating_mul<int64_t>(defaults.timeout_seconds, 1000);
  return p;
}

}  // namespace tarvel
