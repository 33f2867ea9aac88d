// The enqueue request as the host states it, and the rules that turn it into
// what storage is handed: the queue's defaults, the debounce arguments that
// travel together, and every seconds-to-milliseconds conversion.
//
// Times arrive in the host's units: delays and expiries as seconds counted
// from `now` (fractions allowed), timeouts and result lifetimes as whole
// seconds, the debounce window in milliseconds. They leave as Unix
// milliseconds or millisecond durations. Nothing here reads the clock or
// touches storage: `now` is a parameter, so a refused request has written
// nothing and a batch shares one instant.
//
// A refusal throws QueueError (Config) whose text() is the exact message the
// host shows; the binding raises it as ValueError with that text. A single
// enqueue refuses what would overflow; a batch saturates instead, except for
// the timeout, which both refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/bytes.h"
#include "model/enqueue_options.h"
#include "model/job.h"

namespace tarvel {

// The queue a job goes to when the host names none.
inline constexpr const char* kDefaultQueue = "default";

// The settings of a queue that an enqueue falls back on, and the namespace
// every job it makes belongs to.
struct EnqueueDefaults {
  int32_t max_retries = 3;
  int64_t timeout_seconds = 300;
  int32_t priority = 0;
  std::optional<std::string> namespace_;
};

// One enqueue as the host asked for it. Absent values take the queue's
// defaults (priority, max_retries, timeout) or mean "none" (the rest). The
// binding fills it straight from the call's arguments: the initialisers are
// the defaults the host's signature shows.
struct EnqueueRequest {
  std::string task_name;
  Bytes payload;
  std::string queue = kDefaultQueue;
  std::optional<int32_t> priority;
  std::optional<double> delay_seconds;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout;  // whole seconds
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::vector<std::string> depends_on;
  std::optional<double> expires;      // seconds from now
  std::optional<int64_t> result_ttl;  // whole seconds
  std::optional<std::string> debounce_key;
  std::optional<int64_t> debounce_window_ms;
  std::optional<int64_t> debounce_max_wait_ms;
  bool debounce_replace_payload = false;
  std::optional<int64_t> debounce_max_pending;
};

// Which storage operation writes the job. A debounced request wins over a
// unique key: it slides the open job, where the unique route would hand back
// the holder unchanged.
enum class EnqueueRoute {
  Plain,
  Unique,
  Debounced,
};

struct NormalisedEnqueue {
  EnqueueOptions options;
  EnqueueRoute route = EnqueueRoute::Plain;
  std::optional<DebounceOptions> debounce;  // present exactly for Debounced
};

// The request made ready for storage, checked in this order:
//   0. the texts, in argument order (text_limits.h): task_name and queue
//      within kMaxNameBytes, unique_key and debounce_key within
//      kMaxKeyBytes, each depends_on id within kMaxJobIdBytes ("depends_on
//      must be at most 255 bytes (got 300)"), and none of them, metadata or
//      notes holding a NUL character ("queue must not contain a NUL
//      character").
//   1. debounce_key, debounce_window_ms and debounce_max_wait_ms come all
//      three or not at all: "debounce_key, debounce_window_ms and
//      debounce_max_wait_ms must be supplied together"; without them,
//      debounce_replace_payload (true) and debounce_max_pending are refused:
//      "debounce_replace_payload and debounce_max_pending require
//      debounce_key, debounce_window_ms and debounce_max_wait_ms".
//   2. delay_seconds, then expires, each: "{name} must be a finite
//      non-negative number" (NaN, infinities, below zero; -0.0 is 0),
//      "{name} too large" (beyond what milliseconds could hold),
//      "{name} too large, would overflow" (now plus it leaves the range),
//      by model/host_seconds.h. Without a delay the job is due at `now`.
//   3. "result_ttl too large, would overflow", then (the request's or the
//      queue's) "timeout too large, would overflow".
// Negative priorities, retries, timeouts and result lifetimes pass as they
// are. What the debounce window itself must satisfy is storage's check.
NormalisedEnqueue normalise_enqueue(EnqueueRequest request, const EnqueueDefaults& defaults, int64_t now);

// One job of a batch. The batch form has no dependencies and no debounce.
struct BatchEnqueueItem {
  std::string task_name;
  Bytes payload;
  std::optional<std::string> queue;  // absent: kDefaultQueue
  std::optional<int32_t> priority;
  std::optional<int32_t> max_retries;
  std::optional<int64_t> timeout;  // whole seconds
  std::optional<double> delay_seconds;
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<double> expires;
  std::optional<int64_t> result_ttl;  // whole seconds
};

// The jobs of a batch, in order, all from the same `now`. First the texts of
// every job, as for a single enqueue, named by list and position
// ("task_names[2] must be at most 255 bytes (got 256)", "queues[0] must not
// contain a NUL character"). An invalid delay
// or expiry (NaN, infinite, negative) means none; delays, expiries and
// result lifetimes saturate. A timeout whose milliseconds overflow refuses
// the whole batch: "timeout too large, would overflow".
std::vector<EnqueueOptions> normalise_enqueue_batch(std::vector<BatchEnqueueItem> items,
                                                    const EnqueueDefaults& defaults, int64_t now);

}  // namespace tarvel
