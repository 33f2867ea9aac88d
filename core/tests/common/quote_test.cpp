#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel {
namespace {

TEST(DebugQuote, EscapesLikeTheMessagesShowThem) {
  struct Case {
    std::string_view input;
    std::string_view quoted;
  };
  // Apostrophes stay as they are; only double quotes and backslashes get a backslash.
  const Case cases[] = {
      {"", R"("")"},
      {"10/x", R"("10/x")"},
      {"abc", R"("abc")"},
      {" 2 ", R"(" 2 ")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"it's", R"("it's")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {std::string_view("x\0y", 3), R"("x\0y")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x1f", R"("\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"~", R"("~")"},
      {"\xC2\x85", R"("\u{85}")"},           // NEL, a C1 control
      {"\xC2\xA0", "\"\xC2\xA0\""},          // no-break space is printable
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},  // two-byte character kept
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},  // euro sign kept
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.input), c.quoted) << c.input;
}

TEST(DebugQuote, EachInvalidByteBecomesOneReplacementCharacter) {
  // The replacement character's UTF-8 encoding, written once for each bad byte.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view input;
    std::string quoted;
  };
  // The number of r in each result equals the number of bytes in the bad sequence, never one per
  // sequence.
  const Case cases[] = {
      {"\xFF", "\"" + r + "\""},
      {"a\x80z", "\"a" + r + "z\""},      // stray continuation
      {"\xE2\x82", "\"" + r + r + "\""},  // truncated at the end
      {"\xE2\x82"
       "A",
       "\"" + r + r + "A\""},                             // truncated before ASCII
      {"\xC0\xAF", "\"" + r + r + "\""},                  // overlong '/'
      {"\xE0\x80\xAF", "\"" + r + r + r + "\""},          // overlong
      {"\xED\xA0\x80", "\"" + r + r + r + "\""},          // surrogate half
      {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""},  // beyond U+10FFFF
      {"\"\xF8\\", "\"\\\"" + r + "\\\\\""},              // escapes around a bad byte
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.input), c.quoted);
}

}  // namespace
}  // namespace tarvel
