// The JSON reader, value tree and writer: syntax messages with positions,
// nesting, strings, numbers, member order, float layout, escaping, pretty
// layout.
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.h"

namespace tarvel {
namespace {

// Holds what a thrown JsonError reports, with an absent line or column flattened to 0 by
// failure_of.
struct Failure {
  std::string message;
  uint64_t line;
  uint64_t column;
};

// Parses text that must fail and returns the error's message and position. If nothing throws,
// ADD_FAILURE records a non-fatal failure and the value-initialized Failure (empty message, zeros)
// makes the caller's comparisons fail too.
Failure failure_of(std::string_view text) {
  try {
    parse_json_value(text);
  } catch (const JsonError& e) {
    return {e.message(), e.line().value_or(0), e.column().value_or(0)};
  }
  ADD_FAILURE() << "no error for: " << text;
  return {};
}

struct SyntaxCase {
  std::string text;
  std::string message;
  uint64_t line;
  uint64_t column;
};

// The column counts characters on the current line up to and including the one where parsing
// stopped, and a newline starts the next line at column 0. So "" gives 1:0, "x" gives 1:1, "   \n
// " gives 2:2, and an early EOF points at the last character read, as "[1,2" gives 1:4.
TEST(JsonReader, SyntaxErrorsCarryMessageLineAndColumn) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   \n  ", "EOF while parsing a value", 2, 2},
      {"[1,2", "EOF while parsing a list", 1, 4},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"ab\\", "EOF while parsing a string", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2:3}", "key must be a string", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"[,1]", "expected value", 1, 2},
      {"x", "expected value", 1, 1},
      {"{\"a\":}", "expected value", 1, 6},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"[tru e]", "expected ident", 1, 5},
      {"01", "invalid number", 1, 2},
      {"-", "invalid number", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.", "invalid number", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "invalid number", 1, 2},
      {"1e+x", "invalid number", 1, 4},
      {"1e400", "number out of range", 1, 5},
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 7},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xc3(\"", "invalid unicode code point", 1, 3},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 4},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 2},      // overlong
      {"{} x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"{}{}", "trailing characters", 1, 3},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:`", 3, 7},
      {"[\n1,\n\n  ]", "trailing comma", 4, 3},
  };
  // SCOPED_TRACE prints the input with any failed expectation, so one bad row among many can be
  // found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Failure f = failure_of(c.text);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.line, c.line);
    EXPECT_EQ(f.column, c.column);
  }
}

// what() is the message plus " at line L column C", and the queue error keeps that whole text
// behind the "json error: " prefix.
TEST(JsonReader, ErrorTextAndQueueErrorCarryThePosition) {
  try {
    parse_json_value("[1,]");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "trailing comma at line 1 column 4");
    QueueError q = e.to_queue_error();
    EXPECT_EQ(q.kind(), QueueErrorKind::Json);
    EXPECT_EQ(q.message(), "json error: trailing comma at line 1 column 4");
  }
  // An error built without a position has no suffix, in what() or in the queue message.
  JsonError unpositioned("invalid UTF-8 in string");
  EXPECT_STREQ(unpositioned.what(), "invalid UTF-8 in string");
  EXPECT_EQ(unpositioned.to_queue_error().message(), "json error: invalid UTF-8 in string");
}

// 127 levels parse for both arrays and objects; the error comes with the 128th opening bracket.
TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(parse_json_value(ok));
  std::string objects;
  // Each pass opens one object with key "a", so 127 passes nest 127 objects around the final 1.
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_NO_THROW(parse_json_value(objects));

  Failure f = failure_of(std::string(128, '[') + std::string(128, ']'));
  EXPECT_EQ(f.message, "recursion limit exceeded");
  // Column 128 is the 128th '[', so the limit is hit while opening that level, before its contents
  // are read.
  EXPECT_EQ(f.column, 128u);

  // Failing deep inside must leave no trace: a new read starts from zero.
  EXPECT_NO_THROW(parse_json_value(ok));
}

TEST(JsonReader, StringsDecodeEscapesAndKeepUtf8) {
  EXPECT_EQ(*parse_json_value(R"("a\"b\\c\/d\b\f\n\r\t")").if_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(*parse_json_value(R"("\u0041\u00e9\u20AC")").if_string(), "A\xc3\xa9\xe2\x82\xac");
  // A high and low surrogate escape pair combines into one four-byte UTF-8 character.
  EXPECT_EQ(*parse_json_value(R"("\ud83d\ude00")").if_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(*parse_json_value("\"\xf0\x9f\x98\x80 \xc3\xa9\"").if_string(), "\xf0\x9f\x98\x80 \xc3\xa9");
  EXPECT_EQ(*parse_json_value(R"("")").if_string(), "");
  // An escaped key that equals another after decoding counts as the same name.
  EXPECT_EQ(to_json(parse_json_value(R"({"a":1,"\u0061":2})")), R"({"a":2})");
}

TEST(JsonReader, NumbersKeepTheirIntegerKinds) {
  struct Case {
    const char* text;
    JsonType type;
  };
  // "-0" stays Unsigned, and integers past the uint64 maximum or below the int64 minimum fall back
  // to Float rather than failing.
  const Case cases[] = {
      {"0", JsonType::Unsigned},
      {"5", JsonType::Unsigned},
      {"-0", JsonType::Unsigned},
      {"-5", JsonType::Signed},
      {"18446744073709551615", JsonType::Unsigned},
      {"18446744073709551616", JsonType::Float},
      {"-9223372036854775808", JsonType::Signed},
      {"-9223372036854775809", JsonType::Float},
      {"1.0", JsonType::Float},
      {"1e3", JsonType::Float},
      {"1E-2", JsonType::Float},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json_value(c.text).type(), c.type);
  }
  EXPECT_EQ(parse_json_value("18446744073709551615").as_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse_json_value("-9223372036854775808").as_i64(), std::numeric_limits<int64_t>::min());
  // An Unsigned value still reads through as_i64 when it fits.
  EXPECT_EQ(parse_json_value("-0").as_i64(), 0);
  EXPECT_EQ(parse_json_value("0.1").as_f64(), 0.1);
  EXPECT_EQ(parse_json_value("2.5e-3").as_f64(), 0.0025);
  // Underflow quietly becomes 0.0, while overflow such as 1e400 is a syntax error.
  EXPECT_EQ(parse_json_value("1e-400").as_f64(), 0.0);
  // Floats keep a ".0" when written, so 1e3 comes out as 1000.0 and integers stay bare.
  EXPECT_EQ(to_json(parse_json_value("[1.0,-2,3,1e3]")), "[1.0,-2,3,1000.0]");
}

// Byte order puts "B" (0x42) before "a" (0x61), and the 0xc3 lead byte of the accented name after
// every ASCII name.
TEST(JsonValue, MembersSortByNameBytesAndTheLastRepeatWins) {
  EXPECT_EQ(to_json(parse_json_value(R"({"b":1,"a":2,"a":3})")), R"({"a":3,"b":1})");
  EXPECT_EQ(to_json(parse_json_value("{\"\xc3\xa9\":1,\"b\":2,\"ab\":3,\"a\":4,\"B\":5}")),
            "{\"B\":5,\"a\":4,\"ab\":3,\"b\":2,\"\xc3\xa9\":1}");

  // Many members in reverse order, each given twice: sorted, last value kept.
  std::string big = "{";
  for (int i = 999; i >= 0; --i) {
    // Each key is written twice, first with -i and then with i, so the kept value must equal the
    // key's number.
    big += fmt::format("\"k{:03}\":{},\"k{:03}\":{},", i, -i, i, i);
  }
  // Swaps the last trailing comma for the closing brace.
  big.back() = '}';
  // 2000 members in the text collapse to 1000 names.
  JsonObject many = parse_json_object(big);
  ASSERT_EQ(many.size(), 1000u);
  int expect = 0;
  // Iteration follows the sorted names, k000 first, whatever the text order was.
  for (const JsonMember& m : many) {
    EXPECT_EQ(m.name, fmt::format("k{:03}", expect));
    EXPECT_EQ(m.value.as_i64(), expect);
    ++expect;
  }

  JsonObject obj = parse_json_object(" {\"z\":[true,null,\"s\"]} \n");
  // insert_or_assign adds a new name, then replaces the existing array under "z" with an integer.
  obj.insert_or_assign("codel", JsonValue::boolean(true));
  obj.insert_or_assign("z", JsonValue::integer(-1));
  EXPECT_TRUE(obj.contains("codel"));
  EXPECT_EQ(obj.find("z")->as_i64(), -1);
  EXPECT_TRUE(obj.erase("z"));
  // erase reports false once the name is gone.
  EXPECT_FALSE(obj.erase("z"));
  EXPECT_EQ(to_json(JsonValue(std::move(obj))), R"({"codel":true})");

  // Signed and unsigned integers of equal value compare equal, but an integer never equals a float
  // of the same value.
  EXPECT_EQ(JsonValue::integer(7), JsonValue::unsigned_integer(7));
  EXPECT_FALSE(JsonValue::integer(1) == JsonValue::number(1.0));
}

TEST(JsonValue, ParseJsonObjectRefusesOtherValues) {
  struct Case {
    const char* text;
    const char* message;
    uint64_t column;
  };
  // For a wrong scalar the column is that of the value's last character, as the closing quote of "
  // \"x\"" at 4; the sequence case and empty input both report column 0.
  const Case cases[] = {
      {"[1]", "invalid type: sequence, expected a map", 0},
      {" \"x\"", "invalid type: string \"x\", expected a map", 4},
      {"null", "invalid type: null, expected a map", 4},
      {"5", "invalid type: integer `5`, expected a map", 1},
      {"{} 1", "trailing characters", 4},
      {"", "EOF while parsing a value", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_json_object(c.text);
      ADD_FAILURE() << "no error";
    } catch (const JsonError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.column(), c.column);
    }
  }
}

// Floats use the shortest digits that read back exactly, plain with ".0" below 1e16 and an
// exponent from 1e16 up; 0.00001 stays plain while 1e-7 takes an exponent. NaN and both infinities
// become null.
TEST(JsonWriter, FloatLayout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2500.0, "2500.0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {12.34, "12.34"},
      {0.8, "0.8"},
      {0.5, "0.5"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.2345e20, "1.2345e20"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    write_json_f64(out, c.value);
    EXPECT_EQ(out, c.text);
    // Only finite values are read back, since the non-finite ones were written as null.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(parse_json_value(out).as_f64(), c.value);
    }
  }
}

TEST(JsonWriter, StringsEscapeOnlyWhatMustBeEscaped) {
  std::string out;
  write_json_string(out, "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\xf0\x9f\x98\x80\"");
  EXPECT_EQ(*parse_json_value(out).if_string(), "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80");

  std::string bad;
  // Invalid UTF-8, a stray 0xff or a lead byte with no continuation, throws instead of being
  // written.
  EXPECT_THROW(write_json_string(bad, "a\xff"), JsonError);
  EXPECT_THROW(write_json_string(bad, "\xc3"), JsonError);
}

// Pretty output sorts members, indents by two spaces, puts a space after each colon, keeps empty
// containers on one line and ends without a newline.
TEST(JsonWriter, PrettyLayout) {
  JsonValue v =
      parse_json_value(R"({"name":"a","list":[1,{"x":null,"w":2.0}],"empty_list":[],"empty_map":{}})");
  std::string out;
  write_json_pretty(out, v);
  EXPECT_EQ(out,
            "{\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"w\": 2.0,\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"name\": \"a\"\n"
            "}");
  // Reading the pretty text back yields the same tree, so the layout carries no extra meaning.
  EXPECT_EQ(parse_json_value(out), v);
  EXPECT_EQ(to_json(v), R"({"empty_list":[],"empty_map":{},"list":[1,{"w":2.0,"x":null}],"name":"a"})");
}

TEST(JsonReader, StreamingAccessAndSkipping) {
  // skip_value checks what it skips and is not held to the nesting limit.
  std::string deep = "[" + std::string(500, '[') + std::string(500, ']') + ",{\"k\":[1,\"s\"]}] 7";
  JsonReader reader(deep);
  // One call consumes the whole outer array, 501 levels deep, and leaves the reader at the 7.
  reader.skip_value();
  EXPECT_EQ(reader.read_i64(), 7);
  reader.finish();

  JsonReader bad("[[1,{\"a\" 2}]]");
  try {
    bad.skip_value();
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "expected `:`");
    // Column 10 is the '2' where the colon was expected, so the skip validates syntax as it goes.
    EXPECT_EQ(e.column(), 10u);
  }

  JsonReader r(R"({"a": [1, 2], "b": "x"})");
  r.begin_object();
  std::string_view key;
  std::vector<std::string> keys;
  int64_t sum = 0;
  // next_member puts each name in key and returns false at the closing brace; each pass reads the
  // member's value before asking for the next.
  while (r.next_member(key)) {
    keys.emplace_back(key);
    if (key == "a") {
      // next_element returns false at ']', so the loop adds 1 and 2 for a sum of 3.
      r.begin_array();
      while (r.next_element()) sum += r.read_i64();
    } else {
      EXPECT_EQ(r.read_string(), "x");
    }
  }
  r.finish();
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sum, 3);
}

}  // namespace
}  // namespace tarvel
