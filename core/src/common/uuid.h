// Time-ordered identifiers: UUID version 7.
//
// Layout of the 16 bytes, most significant bit first:
//
//   bits   0..47   unix_ts_ms   milliseconds since 1970 (from now_millis())
//   bits  48..51   version      0b0111
//   bits  52..63   counter[41..30]
//   bits  64..65   variant      0b10
//   bits  66..95   counter[29..0]
//   bits  96..127  random       32 fresh random bits per id
//
// The text form is 36 characters: lower-case hex in 8-4-4-4-12 groups.
//
// Invariant: every id made by new_uuid_v7() in one process is strictly
// greater than the one made before it, as bytes and as text, even within one
// millisecond and when the wall clock steps back. The 42-bit counter starts at
// a random value below 2^41 in each new millisecond (leaving at least 2^41
// increments of headroom) and goes up by one per id; while the clock stands
// still or runs backwards the last timestamp is kept, and a counter overflow
// carries into the timestamp. Ids are therefore also distinct across threads.
// In a child made by fork() the sequence starts afresh, so parent and child
// do not step through the same counter values.
//
// new_uuid_v7() and new_uuid_v7_bytes() are thread-safe (one process-wide
// mutex). UuidV7Sequence is a plain value and not thread-safe by itself.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarvel {

using UuidBytes = std::array<uint8_t, 16>;

// The next process-wide id, as text.
std::string new_uuid_v7();

// The next process-wide id, as its 16 bytes.
UuidBytes new_uuid_v7_bytes();

// The 36-character lower-case hyphenated text of 16 bytes.
std::string format_uuid(const UuidBytes& bytes);

// The ordering state behind the process-wide generator, with the clock and
// the random bits passed in so that tests can drive it.
class UuidV7Sequence {
 public:
  static constexpr int64_t kMaxTimestamp = (int64_t{1} << 48) - 1;
  static constexpr uint64_t kCounterMask = (uint64_t{1} << 42) - 1;

  // The next id for a clock reading of `now_ms` (clamped to [0, 2^48 - 1]).
  // `counter_seed` (low 42 bits used) becomes the counter whenever a new
  // timestamp begins; `tail` fills the last 32 bits. The process-wide
  // generator passes a seed below 2^41.
  UuidBytes next(int64_t now_ms, uint64_t counter_seed, uint32_t tail);

 private:
  // Invariant: (last_ms_, counter_) only ever grows, except at the final
  // timestamp 2^48 - 1, where a counter overflow has nowhere to carry.
  int64_t last_ms_ = -1;
  uint64_t counter_ = 0;
};

}  // namespace tarvel
