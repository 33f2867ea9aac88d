/*
 * Tests clock conversion and pinning, along with saturating and checked arithmetic. Results clamp
 * to the type's range instead of overflowing. Float conversions map NaN to 0 and out-of-range
 * values to the nearest limit.
 */
#include "common/time.h"
#include "common/checked.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Clock, ClampsBeforeEpochAndBeyondRange) {
  // Seconds plus nanoseconds become whole milliseconds, so 1 s plus 234,999,999 ns gives 1234, and
  // any time before the epoch gives 0.
  EXPECT_EQ(millis_from_clock(-1, 999'999'999), 0);
  EXPECT_EQ(millis_from_clock(0, 0), 0);
  EXPECT_EQ(millis_from_clock(1, 234'999'999), 1234);
  // kMax / 1000 is 9223372036854775 seconds. With 807 ms it reaches exactly kMax, and with 808 ms
  // it would exceed it, so that result clamps to kMax.
  EXPECT_EQ(millis_from_clock(kMax / 1000, 807'999'999), kMax);
  EXPECT_EQ(millis_from_clock(kMax / 1000, 808'000'000), kMax);
  EXPECT_EQ(millis_from_clock(kMax / 1000 + 1, 0), kMax);
  EXPECT_EQ(millis_from_clock(kMax, 0), kMax);
}

TEST(Clock, PinNestsAndRestores) {
  const int64_t real = now_millis();
  // Unpinned, now_millis reads the real clock, far past 1.6e12 ms.
  EXPECT_GT(real, 1'600'000'000'000);
  {
    ScopedClockPin outer(1000);
    EXPECT_EQ(now_millis(), 1000);
    {
      ScopedClockPin inner(2000);
      EXPECT_EQ(now_millis(), 2000);
      // set changes the innermost pin, and leaving the inner scope restores the outer value, not
      // 3000.
      inner.set(3000);
      EXPECT_EQ(now_millis(), 3000);
    }
    EXPECT_EQ(now_millis(), 1000);
  }
  EXPECT_GE(now_millis(), real);
}

TEST(Checked, SaturatesAtBothEnds) {
  EXPECT_EQ(saturating_add<int64_t>(kMax, 1), kMax);
  EXPECT_EQ(saturating_add<int64_t>(kMin, -1), kMin);
  EXPECT_EQ(saturating_sub<int64_t>(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub<int64_t>(kMax, -1), kMax);
  // (kMax / 2) * 3 is about 1.5 * kMax, so it saturates to the limit matching the product's sign.
  EXPECT_EQ(saturating_mul<int64_t>(kMax / 2, 3), kMax);
  EXPECT_EQ(saturating_mul<int64_t>(kMax / 2, -3), kMin);
  EXPECT_EQ(saturating_add<int32_t>(2147483647, 1), 2147483647);
  EXPECT_EQ(saturating_add<uint32_t>(4294967295u, 1), 4294967295u);
  EXPECT_EQ(saturating_sub<uint32_t>(0u, 1), 0u);
  EXPECT_EQ(checked_add<int64_t>(kMax, 1), std::nullopt);
  EXPECT_EQ(checked_mul<int64_t>(1000, 5), 5000);
  // clamp_to takes the target type's nearest limit: 2^40 exceeds int32, giving INT32_MAX.
  EXPECT_EQ((clamp_to<int32_t>(int64_t{1} << 40)), 2147483647);
  EXPECT_EQ((clamp_to<int32_t>(-(int64_t{1} << 40))), -2147483647 - 1);
  EXPECT_EQ((clamp_to<int32_t>(uint64_t{7})), 7);
}

TEST(Checked, FloatToMillisNeverUndefined) {
  EXPECT_EQ(saturating_float_to_i64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_float_to_i64(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(saturating_float_to_i64(-std::numeric_limits<double>::infinity()), kMin);
  // 9223372036854775808.0 is 2^63, one above kMax, so it clamps, while -2^63 equals kMin exactly.
  EXPECT_EQ(saturating_float_to_i64(9223372036854775808.0), kMax);
  EXPECT_EQ(saturating_float_to_i64(-9223372036854775808.0), kMin);
  EXPECT_EQ(seconds_to_millis_saturating(1.5), 1500);
  // -0.0009 s is -0.9 ms, which comes out as 0 and not -1.
  EXPECT_EQ(seconds_to_millis_saturating(-0.0009), 0);
  EXPECT_EQ(seconds_to_millis_saturating(1e300), kMax);
}

}  // namespace
}  // namespace tarvel
