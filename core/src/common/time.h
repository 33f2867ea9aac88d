// Wall-clock instants as signed 64-bit Unix milliseconds.
//
// Every instant the core stamps comes from now_millis(): 0 for a clock set
// before 1970, and INT64_MAX when the reading does not fit. Tests pin the
// clock with ScopedClockPin; functions that decide by time take `now` as a
// parameter instead of reading the clock themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tarvel {

// Milliseconds of a clock reading given as whole seconds since the epoch
// (negative before 1970) plus a sub-second nanosecond remainder in
// [0, 1e9), with the clamping rules above. Exposed for testing the clamping.
int64_t millis_from_clock(int64_t seconds, int64_t nanos);

// The current wall-clock instant, or the pinned one while a pin is active.
// Thread-safe.
int64_t now_millis();

// A duration in its short form, as timeout texts quote it: "30s", "1.5s",
// "500ms", "1.5ms", "2µs", "7ns" (the largest unit it reaches, with the
// fraction it needs). "0ms" for zero or less.
std::string short_duration_text(std::chrono::nanoseconds duration);

// Pins now_millis() to a fixed instant for the lifetime of the object
// (process-wide). Pins nest: the destructor restores the previous state.
// Meant for tests only.
class ScopedClockPin {
 public:
  explicit ScopedClockPin(int64_t millis);
  ~ScopedClockPin();
  ScopedClockPin(const ScopedClockPin&) = delete;
  ScopedClockPin& operator=(const ScopedClockPin&) = delete;
  void set(int64_t millis);

 private:
  bool had_previous_;
  int64_t previous_;
};

}  // namespace tarvel
