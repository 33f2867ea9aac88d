/*
 * Turns the system clock into clamped Unix milliseconds, lets a process-wide atomic pin override
 * that reading, and formats durations as short text.
 */
#include "common/time.h"

#include <atomic>
#include <limits>

namespace tarvel {
namespace {

// INT64_MIN marks "not pinned": no pinned instant can be negative.
constexpr int64_t kUnpinned = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_pinned{kUnpinned};

}  // namespace

int64_t millis_from_clock(int64_t seconds, int64_t nanos) {
  if (seconds < 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t ms;
  if (__builtin_mul_overflow(seconds, int64_t{1000}, &ms)) return kMax;
  int64_t total;
  // Sub-millisecond nanoseconds are truncated: seconds 1 with nanos 1'999'999 give 1000 + 1 =
  // 1001.
  if (__builtin_add_overflow(ms, nanos / 1'000'000, &total)) return kMax;
  return total;
}

int64_t now_millis() {
  const int64_t pinned = g_pinned.load(std::memory_order_relaxed);
  if (pinned != kUnpinned) return pinned;
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // floor rather than a plain cast keeps the remainder in [0, 1s) for readings before 1970, as
  // millis_from_clock expects.
  const auto secs = floor<seconds>(since);
  return millis_from_clock(secs.count(), duration_cast<nanoseconds>(since - secs).count());
}

ScopedClockPin::ScopedClockPin(int64_t millis) {
  // exchange stores the new pin and returns the old state in one step; a negative instant pins 0,
  // so a pin never equals kUnpinned.
  previous_ = g_pinned.exchange(millis < 0 ? 0 : millis);
  had_previous_ = previous_ != kUnpinned;
}

ScopedClockPin::~ScopedClockPin() {
  // Restores the state seen at construction, so nested pins must be destroyed in reverse order to
  // restore each outer pin.
  g_pinned.store(had_previous_ ? previous_ : kUnpinned);
}

void ScopedClockPin::set(int64_t millis) {
  g_pinned.store(millis < 0 ? 0 : millis);
}

std::string short_duration_text(std::chrono::nanoseconds duration) {
  const int64_t ns = duration.count();
  if (ns <= 0) return "0ms";
  // The value in `unit`s with its fraction, trailing zeros dropped.
  auto with_fraction = [](int64_t value, int64_t unit, int digits, const char* suffix) {
    std::string out = std::to_string(value / unit);
    int64_t frac = value % unit;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Pads the fraction to the unit's width before trimming: 1'000'050 ns has fraction 50,
      // padded to 000050, trimmed to 00005, giving 1.00005ms.
      f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + suffix;
  };
  if (ns >= 1000000000) return with_fraction(ns, 1000000000, 9, "s");
  if (ns >= 1000000) return with_fraction(ns, 1000000, 6, "ms");
  if (ns >= 1000) return with_fraction(ns, 1000, 3, "\u00b5s");
  return std::to_string(ns) + "ns";
}

}  // namespace tarvel
