// Saturating and checked integer arithmetic.
//
// Signed overflow is undefined behaviour, and the sanitizer build traps on it,
// so every `instant + duration`, `seconds * 1000` and `count + 1` goes through
// these helpers. Saturating forms clamp to the type's range; checked forms
// return std::nullopt on overflow.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace tarvel {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

template <std::integral T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return T{0};
  }
}

template <std::integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  if constexpr (std::is_signed_v<T>) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  } else {
    return std::numeric_limits<T>::max();
  }
}

// Narrows a value into T's range, clamping at its ends.
template <std::integral T, std::integral U>
constexpr T clamp_to(U v) {
  if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Float to int64 without undefined behaviour: NaN becomes 0, values beyond
// the range become the nearest limit, everything else truncates toward zero.
constexpr int64_t saturating_float_to_i64(double v) {
  if (v != v) return 0;  // NaN
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Seconds (possibly fractional) to whole milliseconds, saturating.
constexpr int64_t seconds_to_millis_saturating(double seconds) {
  return saturating_float_to_i64(seconds * 1000.0);
}

// Whole seconds to milliseconds; std::nullopt when the product leaves the
// signed 64-bit range.
constexpr std::optional<int64_t> checked_seconds_to_millis(int64_t seconds) {
  return checked_mul<int64_t>(seconds, 1000);
}

}  // namespace tarvel
