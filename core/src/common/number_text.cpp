#include "common/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvel {

std::string i64_to_string(int64_t value) {
  char buf[24];  // 20 characters for INT64_MIN
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // cannot fail: the buffer holds every int64
  return std::string(buf, end);
}

std::string f64_to_string(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Plain form with the fewest digits that read back exactly. The longest
  // such text is the smallest subnormal: "0.", 323 zeros and one digit (plus
  // a sign); the largest double has 309 integer digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  (void)ec;  // cannot fail: the buffer holds every finite double
  return std::string(buf, end);
}

}  // namespace tarvel
