#include "common/rng.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace tarvel {
namespace {

// Bumped in the child after fork(); a generator seeded under an older value
// reseeds before its next draw.
std::atomic<uint64_t> g_fork_generation{0};
// Distinguishes generators seeded in the same process within one clock tick.
std::atomic<uint64_t> g_seed_counter{0};

void on_fork_child() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered while the library loads, before any thread of ours exists. A
// registration made lazily from a generator's first draw would run under a
// static-initialisation guard; a fork() meanwhile would leave that guard
// "in progress" in the child, whose first draw would then wait for ever.
[[maybe_unused]] const bool g_fork_handler_registered = [] {
  pthread_atfork(nullptr, nullptr, &on_fork_child);
  return true;
}();

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

uint64_t entropy_word() {
  try {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ uint64_t { rd() };
  } catch (...) {
    // No entropy device: the clock, thread id and counter still separate streams.
    return 0;
  }
}

// xoshiro256**. Invariant: s is never all zero once seeded.
struct Generator {
  uint64_t s[4] = {0, 0, 0, 0};
  uint64_t generation = ~uint64_t{0};

  void seed() {
    uint64_t mix = entropy_word();
    mix ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0xD6E8FEB86659FD93ull;
    mix ^= static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    mix ^= g_seed_counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    mix ^= reinterpret_cast<uintptr_t>(this);
    for (auto& word : s) word = splitmix64(mix);
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }

  uint64_t next() {
    const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
    if (gen != generation) {
      seed();
      generation = gen;
    }
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

thread_local Generator t_generator;

}  // namespace

uint64_t random_u64() {
  return t_generator.next();
}

uint64_t random_below(uint64_t n) {
  if (n == 0) return 0;
  // Values below `threshold` (= 2^64 mod n) would make the low residues more
  // likely; drawing again removes the bias. Fewer than half of all draws are
  // ever rejected.
  const uint64_t threshold = (0 - n) % n;
  for (;;) {
    const uint64_t r = random_u64();
    if (r >= threshold) return r % n;
  }
}

int64_t random_range(int64_t lo, int64_t hi) {
  if (hi < lo) return lo;
  // Unsigned arithmetic wraps by definition; the result converts back to the
  // signed value it stands for.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  const uint64_t offset = span == UINT64_MAX ? random_u64() : random_below(span + 1);
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + offset);
}

double random_double() {
  return static_cast<double>(random_u64() >> 11) * 0x1.0p-53;
}

int64_t random_epoch() {
  return static_cast<int64_t>(random_u64() >> 1);
}

}  // namespace tarvel

namespace tarvel {
namespace {
class ThreadRandomSource final : public RandomSource {
 public:
  uint64_t next_u64() const override { return random_u64(); }
};
}  // namespace

const RandomSource& thread_random_source() {
  static const ThreadRandomSource* const source = new ThreadRandomSource();
  return *source;
}

}  // namespace tarvel
