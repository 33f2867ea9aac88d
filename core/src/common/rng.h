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

#include <atomic>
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

// A source of random 64-bit draws that an object is given, so tests can pin
// the jitter of what it schedules. Implementations are safe from any thread.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint64_t next_u64() const = 0;
};

// The calling thread's generator above (random_u64). Lives for the process.
const RandomSource& thread_random_source();

// Answers one fixed value until it is told another; for tests.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(uint64_t value = 0) : value_(value) {}
  uint64_t next_u64() const override { return value_.load(std::memory_order_relaxed); }
  void set(uint64_t value) { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_;
};

}  // namespace tarvel
