// The debounced enqueue on Redis: a burst of enqueues that share a debounce
// key (in one namespace) collapses into one Pending job that no worker has
// claimed yet.
//
// The burst's jobs are indexed in jobs:debounce:<scope>:<key> (score
// created_at). A slide target is an indexed job whose document reads
// Pending and which has no exec_claim:<id>; the index's 8 oldest ids are
// looked at (kRedisDebounceScanLimit), and ids whose job is gone or no
// longer Pending are dropped from the index as they are met (the scripts
// are in scripts.h). One call:
//
//   1. Checks the debounce options (validate_debounce_options) before any
//      server contact, and builds the new job: created_at = now,
//      scheduled_at = now + window_ms (saturating); a delay in the request
//      is replaced by the window.
//   2. Up to kRedisDebounceSlideAttempts times:
//        a. the lookup script answers a target, or none;
//        b. with none, the insert branch: the dependencies are checked and
//           the insert script runs the lookup again and, still finding
//           none, writes the new job under the queue's pending cap (one
//           optimistic round with the check when there are dependencies;
//           see redis_run_checked_insert). A job it wrote is the answer; a
//           cap refusal is QueueError queue_full (queue, the queue's Pending
//           count over every namespace, max_pending); a target that
//           appeared since the lookup is slid instead;
//        c. the slide: the target due at min(its created_at + max_wait_ms,
//           now + window_ms), with the request's payload when
//           replace_payload; nothing else of the request reaches it (queue,
//           task, priority, dependencies stay the target's). The slide script
//           writes it only while job:<id> still holds the text the lookup
//           read and no claim exists, so a slide never undoes a change made
//           since (a progress write, another slide, a dequeue's take) and
//           never moves a claimed job. The slid job, as stored, is the
//           answer; a lost slide starts the next attempt.
//   3. After the last lost slide: QueueError unavailable "debounced enqueue
//      for <key> lost its slide target 3 times"; nothing of the call is
//      stored (index entries the scans dropped stay dropped).
//
// Of concurrent calls with one key, one inserts and the others find its job
// (the insert script repeats the lookup inside its atomic step) and slide
// it. The dequeue's take compares the document it read, so a slide landing
// between a poller's read and its take is never overwritten: the take
// leaves the slid job for the next poll.
//
// The unique key of a debounced job is kept in its document only: no
// unique pointer is read or written, and a live holder of the key does not
// stop the insert (the SQL stores answer that holder).
//
// Errors: the validation texts (config); the connection error; QueueError
// Redis for a failed command or script and Json for a target document that
// does not read (neither retried); dependency_not_found on the insert
// branch; an insert or cap reply of another shape is unavailable
// ("unreadable debounced insert reply: {}", "unreadable debounced cap
// refusal: {}").
//
// Thread safety: any thread, concurrently (one connection per call).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/enqueue_options.h"
#include "model/job.h"
#include "storage/redis/store.h"

namespace tarvel {

// Index entries one lookup reads at most.
inline constexpr int kRedisDebounceScanLimit = 8;
// Slides a call may lose before it gives up.
inline constexpr int kRedisDebounceSlideAttempts = 3;

// Appends the four arguments both debounce scripts open with: the job key
// prefix, the claim key prefix, "Pending" and the scan limit.
void redis_debounce_scan_args(const RedisStore& store, std::vector<std::string>& args);

Job redis_enqueue_debounced(const RedisStore& store, EnqueueOptions options, const DebounceOptions& debounce,
                            int64_t now);

// Test knobs: called, when set, on the caller's thread: before_insert after
// a lookup that found no target, before the insert branch; before_slide
// with the target's id, before the slide script. A test uses them to act as
// another writer would in between.
struct RedisDebounceKnobs {
  std::function<void()> before_insert;
  std::function<void(std::string_view target_id)> before_slide;

  explicit operator bool() const { return before_insert || before_slide; }
};
// Installs the knobs for every later call of the process (empty ones to
// remove them).
void set_redis_debounce_knobs(RedisDebounceKnobs knobs);

}  // namespace tarvel
