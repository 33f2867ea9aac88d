// A publish as the host states it, and the rule that turns it into the
// PublishRequest storage is handed (model/publish_request.h): the queue's defaults and
// the seconds-to-milliseconds conversions.
//
// Refusals throw QueueError (Config) whose text() is the exact message the
// host shows, in this order, the first failing check deciding:
//   "delay_seconds must be a finite non-negative number" (NaN, infinities,
//     below zero; -0.0 is 0), "delay_seconds too large, would overflow"
//     (now plus the delay leaves the signed 64-bit range);
//   the same two for expires (counted from now, not from the delay);
//   "result_ttl too large, would overflow", "timeout too large, would
//     overflow" (seconds × 1000 leaves the range).
// Negative timeouts and result lifetimes pass as they are. The queue's
// default timeout saturates instead. The seconds rules are those of
// model/host_seconds.h; a delay or expiry too large for its milliseconds
// saturates there, so only the sum refuses it (an enqueue says "too
// large"). Nothing here reads the clock or touches storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/bytes.h"
#include "model/enqueue_request.h"
#include "model/publish_request.h"

namespace tarvel {

struct PublishArgs {
  std::string topic;
  Bytes payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<int32_t> priority;
  std::optional<double> delay_seconds;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout;     // whole seconds
  std::optional<double> expires;      // seconds from now
  std::optional<int64_t> result_ttl;  // whole seconds
};

PublishRequest normalise_publish(PublishArgs args, const EnqueueDefaults& defaults, int64_t now);

}  // namespace tarvel
