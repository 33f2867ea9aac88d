#include "common/uuid.h"

#include <pthread.h>

#include <mutex>

#include "common/rng.h"
#include "common/time.h"

namespace tarvel {
namespace {

struct ProcessGenerator {
  std::mutex mutex;
  UuidV7Sequence sequence;
};

ProcessGenerator& process_generator() {
  // Never destroyed: ids may be made from threads still running at exit.
  static ProcessGenerator* const generator = [] {
    auto* g = new ProcessGenerator;
    // Holding the mutex across fork() keeps it consistent in the child (no
    // thread can be inside it there); the child then starts a new sequence.
    pthread_atfork([] { process_generator().mutex.lock(); }, [] { process_generator().mutex.unlock(); },
                   [] {
                     ProcessGenerator& pg = process_generator();
                     pg.sequence = UuidV7Sequence{};
                     pg.mutex.unlock();
                   });
    return g;
  }();
  return *generator;
}

// Built (and its fork handlers registered) while the library loads, before
// any thread of ours exists: built lazily, a fork() while another thread was
// inside the first call would leave the initialisation guard "in progress" in
// the child, and the child's first id would wait for ever.
[[maybe_unused]] ProcessGenerator& g_generator_at_load = process_generator();

}  // namespace

UuidBytes UuidV7Sequence::next(int64_t now_ms, uint64_t counter_seed, uint32_t tail) {
  const int64_t ms = now_ms < 0 ? 0 : (now_ms > kMaxTimestamp ? kMaxTimestamp : now_ms);
  if (ms > last_ms_) {
    last_ms_ = ms;
    counter_ = counter_seed & kCounterMask;
  } else if (counter_ < kCounterMask) {
    ++counter_;
  } else if (last_ms_ < kMaxTimestamp) {
    ++last_ms_;
    counter_ = counter_seed & kCounterMask;
  } else {
    // Past the last representable instant (year 10889) order cannot be kept.
    counter_ = 0;
  }

  const uint64_t ts = static_cast<uint64_t>(last_ms_);
  const uint64_t hi = (ts << 16) | (uint64_t{0x7} << 12) | (counter_ >> 30);
  const uint64_t lo = (uint64_t{0x2} << 62) | ((counter_ & ((uint64_t{1} << 30) - 1)) << 32) | uint64_t{tail};
  UuidBytes out;
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return out;
}

std::string format_uuid(const UuidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xF]);
  }
  return text;
}

UuidBytes new_uuid_v7_bytes() {
  // Random bits are drawn before taking the lock; only the ordering state is
  // shared.
  const uint64_t seed = random_u64() >> 23;  // 41 bits
  const auto tail = static_cast<uint32_t>(random_u64());
  ProcessGenerator& g = process_generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.sequence.next(now_millis(), seed, tail);
}

std::string new_uuid_v7() {
  return format_uuid(new_uuid_v7_bytes());
}

}  // namespace tarvel
