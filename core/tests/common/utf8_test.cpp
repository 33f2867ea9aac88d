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

// Long ASCII runs are checked a word at a time: a bad or a good sequence
// behaves the same wherever it sits against the word boundaries, and a
// sequence cut short by the end of the text is refused.
TEST(Utf8Valid, ASequenceCountsWhereverItSitsInAnAsciiRun) {
  struct Case {
    std::string_view sequence;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\x80", false},
  };
  for (const Case& c : cases) {
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + std::string(c.sequence) + std::string(after, 'b');
        EXPECT_EQ(utf8_valid(text), c.valid) << ::testing::PrintToString(text);
      }
    }
  }
  EXPECT_FALSE(utf8_valid(std::string(16, 'a') + "\xE2\x82"));
  EXPECT_TRUE(utf8_valid(std::string_view("x\0y", 3)));
}

}  // namespace
}  // namespace tarvel
