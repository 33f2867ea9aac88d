#include "model/publish_request.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/checked.h"
#include "common/error.h"

namespace tarvel {

namespace {

[[noreturn]] void refuse(std::string text) {
  throw QueueError::config(std::move(text));
}

// The instant `seconds` after `now`: the milliseconds saturate, the sum may
// not leave the range.
int64_t instant_after(int64_t now, double seconds, const char* name) {
  if (!std::isfinite(seconds) || seconds < 0) {
    refuse(fmt::format("{} must be a finite non-negative number", name));
  }
  const std::optional<int64_t> at = checked_add(now, seconds_to_millis_saturating(seconds));
  if (!at) refuse(fmt::format("{} too large, would overflow", name));
  return *at;
}

std::optional<int64_t> millis_of(const std::optional<int64_t>& seconds, const char* name) {
  if (!seconds) return std::nullopt;
  const std::optional<int64_t> millis = checked_seconds_to_millis(*seconds);
  if (!millis) refuse(fmt::format("{} too large, would overflow", name));
  return millis;
}

}  // namespace

PublishRequest normalise_publish(PublishArgs a, const EnqueueDefaults& defaults, int64_t now) {
  PublishRequest p;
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
  p.default_timeout_ms = saturating_mul<int64_t>(defaults.timeout_seconds, 1000);
  return p;
}

}  // namespace tarvel
