// The process's source of non-cryptographic randomness.
//
// Each thread owns one xoshiro256** generator, seeded on first use from
// std::random_device, the thread's id, the clock and a process-wide counter,
// so no two threads (and no two processes) share a stream. A child made by
// fork() reseeds every generator on its next draw instead of repeating the
// parent's numbers. Every function here is thread-safe and lock-free: a call
// only touches the calling thread's generator.
//
// Used for claim epochs, retry and reschedule jitter, the random bits of
// UUIDs and random choices among ready events. Not for secrets.
#pragma once

#include <cstdint>

namespace tarvel {

// The next 64 uniformly distributed bits of this thread's generator.
uint64_t random_u64();

// A uniform integer in [0, n), without modulo bias. Returns 0 when n is 0.
uint64_t random_below(uint64_t n);

// A uniform integer in [lo, hi], both ends included, without modulo bias.
// Returns lo when hi < lo. The full int64 range is allowed.
int64_t random_range(int64_t lo, int64_t hi);

// A uniform double in [0, 1) with 53 random bits.
double random_double();

// A fresh claim epoch: the next 64-bit draw shifted right by one bit, so it is
// uniform over the non-negative int64 values.
int64_t random_epoch();

}  // namespace tarvel
