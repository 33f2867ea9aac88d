#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel {
namespace {

TEST(Utf8ReplacingInvalid, KeepsValidTextAndMarksEachBadByte) {
  struct Case {
    std::string_view input;
    std::string_view output;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF\x62", "a\xEF\xBF\xBD\x62"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short at the end
      {"\xE2\x82\x78", "\xEF\xBF\xBD\xEF\xBF\xBD\x78"},          // cut short: one mark per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {std::string_view("x\0y", 3), std::string_view("x\0y", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_replacing_invalid(c.input), c.output) << ::testing::PrintToString(std::string(c.input));
  }
}

}  // namespace
}  // namespace tarvel
