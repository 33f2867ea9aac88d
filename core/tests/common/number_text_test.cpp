/*
 * Checks that i64_to_string and f64_to_string write plain decimal text and never an exponent.
 * Integers are covered across the whole int64 range. Finite doubles must use the shortest digits
 * that strtod reads back to the same value, with inf, -inf and nan spelled out. The largest and
 * smallest doubles are also checked, written out in full.
 */
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace tarvel {
namespace {

TEST(NumberText, IntegersAsPlainDecimal) {
  struct Case {
    int64_t value;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {1'700'000'000'000, "1700000000000"},
      {-1'700'000'000'000, "-1700000000000"},
      {10'017'000'000'000'000, "10017000000000000"},  // at and above 10^17 too
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(i64_to_string(c.value), c.text) << c.value;
}

TEST(NumberText, FloatsAsShortestPlainDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      // A priority-0 pending score, (1000 - 0) * 10^13 + a due time: 17 digits.
      {1e16 + 1'700'000'000'000.0, "10001700000000000"},
      {1e16, "10000000000000000"},
      {-1e17, "-100000000000000000"},
      // INT64_MAX as a score: the double above it, all digits.
      {static_cast<double>(std::numeric_limits<int64_t>::max()), "9223372036854775808"},
      {1e21, "1000000000000000000000"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    const std::string text = f64_to_string(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    // The read-back check covers finite values only, since nan never compares equal to itself.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value) << text;
    }
  }

  // The extremes keep every digit and still read back exactly.
  const double extremes[] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min()};
  for (double v : extremes) {
    const std::string text = f64_to_string(v);
    // No 'e' or 'E' may appear, even at the extremes of the double range.
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
  // DBL_MAX is about 1.8e308, so its integer part has 309 digits, all written out.
  EXPECT_EQ(f64_to_string(std::numeric_limits<double>::max()).size(), 309u);
  // denorm_min is about 4.9e-324, and its shortest round-trip form is a single 5 at the 324th
  // decimal place: "0.", then 323 zeros, then "5".
  EXPECT_EQ(f64_to_string(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace tarvel
