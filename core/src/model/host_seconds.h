// Seconds as the host states them, made into the milliseconds storage is
// handed: the rules and refusal texts that the enqueue and publish requests
// share (enqueue_request.h, publish_request.h).
//
// A refusal throws QueueError (Config) whose text() is the exact message the
// host shows, naming the argument. Nothing here reads the clock: `now` is a
// parameter.
#pragma once

#include <cstdint>

namespace tarvel {

// What becomes of a count of seconds whose milliseconds a signed 64-bit
// value cannot hold (beyond INT64_MAX / 1000 seconds).
enum class OversizeSeconds {
  Refuse,    // "{name} too large"
  Saturate,  // the milliseconds saturate, and the sum with `now` decides
};

// The instant `seconds` after `now`, refused in this order: "{name} must be
// a finite non-negative number" (NaN, infinities, below zero; -0.0 is 0),
// "{name} too large" (only under OversizeSeconds::Refuse), "{name} too
// large, would overflow" (now plus the milliseconds leaves the range).
int64_t instant_after_seconds(int64_t now, double seconds, const char* name, OversizeSeconds oversize);

// Whole seconds as milliseconds: "{name} too large, would overflow" when the
// product leaves the range. Negative seconds pass as they are.
int64_t millis_of_seconds(int64_t seconds, const char* name);

}  // namespace tarvel
