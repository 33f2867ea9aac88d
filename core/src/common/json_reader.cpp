// The strict JSON reader. Grammar and positions are described in json.h.
//
// Positions: `pos_` is the number of bytes consumed. An error about a byte the
// reader inspected but did not consume (a peeked byte) is reported as if that
// byte had been read (offset pos_ + 1, capped at the text's end); an error
// found after a whole token was consumed is reported at pos_. Line and column
// are computed only when an error is thrown.
#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "common/json.h"

namespace tarvel {

namespace {

// Only these four bytes count as JSON whitespace; a form feed or vertical tab is not skipped and
// ends up reported as an unexpected byte.
inline bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Bytes that end the fast scan of a string: quote, backslash, control
// characters and every non-ASCII byte (which starts a UTF-8 check).
struct StringStops {
  // stop[b] is true when the fast string scan has to leave its loop at byte value b.
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int i = 0; i < 256; ++i) stop[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
  }
};
// Built at compile time and indexed by unsigned byte value in scan_string's inner loop.
constexpr StringStops kStops;

// Writes cp as 1 to 4 UTF-8 bytes; for example U+00E9 becomes 0xC3 0xA9, because 0xE9 >> 6 = 3
// gives 0xC3 and 0xE9 & 0x3F = 0x29 gives 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Returns -1 for any byte that is not a hex digit, so callers can test h < 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Failures

void JsonReader::fail_at(size_t offset, std::string message) const {
  // Offsets of pos_ + 1 can point one past the text when the peeked byte is at the end, so they
  // are capped here.
  if (offset > text_.size()) offset = text_.size();
  uint64_t line = 1;
  uint64_t column = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // Every failure path ends here, so callers treat fail_at and fail as never returning.
  throw JsonError(std::move(message), line, column);
}

void JsonReader::fail(std::string message) const {
  fail_at(pos_, std::move(message));
}

std::string JsonReader::describe_integer(int64_t i) {
  return fmt::format("integer `{}`", i);
}
std::string JsonReader::describe_unsigned(uint64_t u) {
  return fmt::format("integer `{}`", u);
}
std::string JsonReader::describe_float(double d) {
  std::string s = "floating point `";
  write_json_f64(s, d);
  s += '`';
  return s;
}
// Escapes quotes, backslashes and control bytes so the error message stays on one line; non-ASCII
// bytes are copied unchanged.
std::string JsonReader::describe_string(std::string_view text) {
  std::string s = "string \"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          s += fmt::format("\\u{{{:x}}}", c);
        } else {
          s += ch;
        }
    }
  }
  s += '"';
  return s;
}

// Consumes the token at the cursor in order to describe it, so a malformed token (for example
// "nul") reports its own syntax error instead of a type error. Only the first byte of a container
// is inspected, without consuming it.
void JsonReader::fail_invalid_type(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case -1:
      // fail_at throws, so no case falls through into the next one.
      fail_at(pos_, "EOF while parsing a value");
    case 'n':
      ++pos_;
      expect_ident("ull");
      found = "null";
      break;
    case 't':
      ++pos_;
      expect_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      expect_ident("alse");
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      // The string is scanned into scratch_, so this overwrites any earlier view held in scratch_.
      std::string_view s = scan_string(scratch_);
      found = describe_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n = read_number();
        found = n.type == JsonType::Unsigned ? describe_unsigned(n.u)
                : n.type == JsonType::Signed ? describe_integer(n.i)
                                             : describe_float(n.d);
        break;
      }
      // A byte that cannot start any value is reported as if it had been read.
      fail_at(pos_ + 1, "expected value");
  }
  // Reported at pos_, which is past the described token. For `"abc"` where a number was expected,
  // the offset is just after the closing quote.
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------------------
// Whitespace, literals, nesting

int JsonReader::peek() {
  // Skips whitespace by advancing pos_, even though the returned byte is not consumed; returns -1
  // at end of text.
  const size_t n = text_.size();
  while (pos_ < n && is_ws(text_[pos_])) ++pos_;
  return pos_ < n ? static_cast<unsigned char>(text_[pos_]) : -1;
}

void JsonReader::finish() {
  // Any non-whitespace byte left after the top-level value is refused.
  if (peek() != -1) fail_at(pos_ + 1, "trailing characters");
}

// Matches the rest of a keyword byte by byte, after the caller has consumed its first letter. End
// of text is reported at pos_, a wrong byte at pos_ + 1.
void JsonReader::expect_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) fail_at(pos_, "EOF while parsing a value");
    if (text_[pos_] != want) fail_at(pos_ + 1, "expected ident");
    ++pos_;
  }
}

void JsonReader::enter() {
  // Checked before the bracket is consumed, so the error points at the bracket that would exceed
  // kMaxDepth.
  if (depth_ >= kMaxDepth) fail_at(pos_ + 1, "recursion limit exceeded");
  ++depth_;
}

// ---------------------------------------------------------------------------
// Numbers

JsonReader::Number JsonReader::read_number() {
  const size_t n = text_.size();
  // The start is kept so that from_chars can reparse the whole token, sign included.
  const size_t start = pos_;
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  // A lone "-" at the end of text.
  if (pos_ >= n) fail_at(pos_, "invalid number");
  // Integer part, accumulated while it fits 64 bits.
  uint64_t magnitude = 0;
  bool overflow = false;
  size_t int_digits = 0;  // significant digits of the integer part
  char first = text_[pos_];
  if (first == '0') {
    ++pos_;
    // A leading zero must stand alone: "012" is refused at the '1'.
    if (pos_ < n && is_digit(text_[pos_])) fail_at(pos_ + 1, "invalid number");
  } else if (first >= '1' && first <= '9') {
    while (pos_ < n && is_digit(text_[pos_])) {
      auto d = static_cast<uint64_t>(text_[pos_] - '0');
      // Once the value exceeds 64 bits (for example 18446744073709551616), accumulation stops, but
      // digits are still counted and consumed so the token ends in the right place.
      if (!overflow && (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                        __builtin_add_overflow(magnitude, d, &magnitude))) {
        overflow = true;
      }
      ++int_digits;
      ++pos_;
    }
  } else {
    fail_at(pos_ + 1, "invalid number");
  }
  bool is_float = false;
  // These two are used only when the integer part is "0", to locate the first significant digit
  // inside the fraction.
  size_t leading_fraction_zeros = 0;
  bool fraction_nonzero_seen = false;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    // A dot must be followed by a digit, so "1." and "1.e5" are refused.
    if (pos_ >= n || !is_digit(text_[pos_])) fail_at(pos_ + 1, "invalid number");
    while (pos_ < n && is_digit(text_[pos_])) {
      if (text_[pos_] != '0') fraction_nonzero_seen = true;
      if (!fraction_nonzero_seen) ++leading_fraction_zeros;
      ++pos_;
    }
    is_float = true;
  }
  int64_t exponent = 0;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool exp_negative = false;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= n || !is_digit(text_[pos_])) fail_at(pos_ + 1, "invalid number");
    while (pos_ < n && is_digit(text_[pos_])) {
      // Saturates far beyond any exponent a double can reach.
      if (exponent < 100000000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  Number out;
  if (!is_float && !overflow) {
    // "-0" takes this path too and yields Unsigned 0, not a signed or floating zero.
    if (!negative || magnitude == 0) {
      out.type = JsonType::Unsigned;
      out.u = magnitude;
      return out;
    }
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    // Negative integers down to -2^63 fit int64_t; larger magnitudes fall through to the float
    // path.
    if (magnitude <= kMinMagnitude) {
      out.type = JsonType::Signed;
      out.i =
          magnitude == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
      return out;
    }
  }
  // A float, or an integer that does not fit 64 bits.
  out.type = JsonType::Float;
  double d = 0;
  // The scan above has already checked the grammar, so from_chars only converts; a parse that
  // fails or stops early is still reported.
  auto r = std::from_chars(text_.data() + start, text_.data() + pos_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Decimal exponent of the leading significant digit decides between
    // overflow (refused) and underflow (a zero of the number's sign).
    int64_t e10 = int_digits > 0 ? exponent + static_cast<int64_t>(int_digits)
                                 : exponent - static_cast<int64_t>(leading_fraction_zeros);
    // Reported at pos_, after the whole number token.
    if (e10 > 0) fail("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != text_.data() + pos_) {
    fail("invalid number");
  }
  out.d = d;
  return out;
}

// Accepts only integer tokens within [min, max]; floats are a type error, out-of-range integers a
// value error.
int64_t JsonReader::read_int_in(int64_t min, int64_t max, std::string_view expected) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(expected);
  Number num = read_number();
  switch (num.type) {
    case JsonType::Unsigned:
      if (num.u > static_cast<uint64_t>(max)) {
        fail(fmt::format("invalid value: {}, expected {}", describe_unsigned(num.u), expected));
      }
      // When min <= 0, every Unsigned value already meets the lower bound, so this check is needed
      // only for a positive minimum.
      if (min > 0 && num.u < static_cast<uint64_t>(min)) {
        fail(fmt::format("invalid value: {}, expected {}", describe_unsigned(num.u), expected));
      }
      return static_cast<int64_t>(num.u);
    case JsonType::Signed:
      if (num.i < min || num.i > max) {
        fail(fmt::format("invalid value: {}, expected {}", describe_integer(num.i), expected));
      }
      return num.i;
    default:
      fail(fmt::format("invalid type: {}, expected {}", describe_float(num.d), expected));
  }
}

int64_t JsonReader::read_i64(std::string_view expected) {
  return read_int_in(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), expected);
}

// Reads like read_int_in but over the full unsigned range.
uint64_t JsonReader::read_u64(std::string_view expected) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(expected);
  Number num = read_number();
  switch (num.type) {
    case JsonType::Unsigned:
      return num.u;
    case JsonType::Signed:
      // Signed only holds negative values, since zero is always Unsigned, so any negative integer
      // is refused here.
      fail(fmt::format("invalid value: {}, expected {}", describe_integer(num.i), expected));
    default:
      fail(fmt::format("invalid type: {}, expected {}", describe_float(num.d), expected));
  }
}

// Any number token is accepted; integers are converted to double.
double JsonReader::read_f64(std::string_view expected) {
  int c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) fail_invalid_type(expected);
  Number num = read_number();
  switch (num.type) {
    case JsonType::Unsigned:
      // Integers above 2^53 are rounded to the nearest double.
      return static_cast<double>(num.u);
    case JsonType::Signed:
      return static_cast<double>(num.i);
    default:
      return num.d;
  }
}

bool JsonReader::read_null_if() {
  // Anything else is left unconsumed (only whitespace is skipped), so the caller can go on to read
  // the real value.
  if (peek() != 'n') return false;
  ++pos_;
  expect_ident("ull");
  return true;
}

bool JsonReader::read_bool(std::string_view expected) {
  int c = peek();
  if (c == 't') {
    ++pos_;
    expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    expect_ident("alse");
    return false;
  }
  // fail_invalid_type throws, so control never leaves the function without a value.
  fail_invalid_type(expected);
}

// ---------------------------------------------------------------------------
// Strings

// Checks the UTF-8 sequence starting at `at` (a byte >= 0x80) and returns the
// offset after it. Refuses overlong forms, surrogates and values beyond
// U+10FFFF.
size_t JsonReader::check_utf8(size_t at) const {
  // Called with `at` on a byte >= 0x80. Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are refused at
  // once, because they could only start overlong or out-of-range forms.
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t n = text_.size();
  unsigned char b0 = s[at];
  size_t len;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    fail_at(at + 1, "invalid unicode code point");
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the text is reported at the end.
    if (at + k >= n) fail_at(n, "EOF while parsing a string");
    unsigned char b = s[at + k];
    // Each continuation byte must have the form 10xxxxxx; a bad one is reported as if it had been
    // read.
    if ((b & 0xC0) != 0x80) fail_at(at + k + 1, "invalid unicode code point");
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0 (< 0x800, overlong), ED A0 80 decodes to 0xD800 (a surrogate), and F4 90
  // 80 80 decodes to 0x110000 (beyond U+10FFFF); all three are refused at their last byte.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    fail_at(at + len, "invalid unicode code point");
  }
  return at + len;
}

// After a backslash: decodes one escape into `out`.
void JsonReader::parse_escape(std::string& out) {
  // Called with pos_ just after the backslash; the decoded bytes are appended, so earlier contents
  // of out are kept.
  const size_t n = text_.size();
  if (pos_ >= n) fail_at(n, "EOF while parsing a string");
  char c = text_[pos_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return;
    case '\\':
      out.push_back('\\');
      return;
    case '/':
      out.push_back('/');
      return;
    case 'b':
      out.push_back('\b');
      return;
    case 'f':
      out.push_back('\f');
      return;
    case 'n':
      out.push_back('\n');
      return;
    case 'r':
      out.push_back('\r');
      return;
    case 't':
      out.push_back('\t');
      return;
    case 'u':
      break;
    default:
      // Reported at pos_, which has already moved past the unknown escape letter.
      fail_at(pos_, "invalid escape");
  }
  // Reads exactly four hex digits at pos_ and advances past them only when all four are valid.
  auto hex4 = [&]() -> uint32_t {
    // pos_ never exceeds n here, so n - pos_ cannot wrap around.
    if (n - pos_ < 4) fail_at(n, "EOF while parsing a string");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(text_[pos_ + k]);
      if (h < 0) fail_at(pos_ + 4, "invalid escape");
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return v;
  };
  uint32_t cp = hex4();
  // Reported at pos_, after the four hex digits of the escape.
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate must be followed by an escaped trailing one.
    if (pos_ >= n) fail_at(n, "EOF while parsing a string");
    if (text_[pos_] != '\\') fail_at(pos_ + 1, "unexpected end of hex escape");
    ++pos_;
    if (pos_ >= n) fail_at(n, "EOF while parsing a string");
    if (text_[pos_] != 'u') fail_at(pos_ + 1, "unexpected end of hex escape");
    ++pos_;
    uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
}

// After the opening quote: reads up to and including the closing quote. The
// result views the text when there was no escape, else `scratch`.
std::string_view JsonReader::scan_string(std::string& scratch) {
  const size_t n = text_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  // Bytes from run to pos_ still belong to the result but have not yet been copied into scratch.
  size_t run = pos_;  // start of the bytes not yet copied to scratch
  bool copied = false;
  for (;;) {
    while (pos_ < n && !kStops.stop[s[pos_]]) ++pos_;
    if (pos_ >= n) fail_at(n, "EOF while parsing a string");
    unsigned char c = s[pos_];
    if (c == '"') {
      std::string_view out;
      // Once an escape has been seen, the result lives in scratch and stays valid only until
      // scratch is next written.
      if (copied) {
        scratch.append(text_.data() + run, pos_ - run);
        out = scratch;
      } else {
        out = text_.substr(run, pos_ - run);
      }
      ++pos_;
      return out;
    }
    if (c == '\\') {
      if (!copied) {
        // The first escape replaces whatever scratch held before, so scratch can be reused from
        // string to string without clearing it.
        scratch.assign(text_.data() + run, pos_ - run);
        copied = true;
      } else {
        scratch.append(text_.data() + run, pos_ - run);
      }
      ++pos_;
      parse_escape(scratch);
      run = pos_;
      continue;
    }
    // Raw bytes below 0x20 must be escaped inside strings.
    if (c < 0x20) {
      fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Jumps past a valid multi-byte character, or throws.
    pos_ = check_utf8(pos_);
  }
}

std::string_view JsonReader::read_string(std::string& scratch, std::string_view expected) {
  if (peek() != '"') fail_invalid_type(expected);
  ++pos_;
  return scan_string(scratch);
}

std::string JsonReader::read_string(std::string_view expected) {
  // Copied, because the view may point into scratch_, which the next string read overwrites.
  return std::string(read_string(scratch_, expected));
}

// ---------------------------------------------------------------------------
// Containers

void JsonReader::begin_object(std::string_view expected) {
  // Pairs with next_key/next_member, which pop first_ and call leave() when they reach the closing
  // brace.
  if (peek() != '{') fail_invalid_type(expected);
  enter();
  ++pos_;
  // first_ holds one flag per open container, true until its first item has been read, so the
  // comma rules can be checked.
  first_.push_back(true);
}

// Returns false and closes the object at '}'. Otherwise it checks the separator and reads the key,
// leaving pos_ before the colon; the caller must then call expect_colon and read exactly one
// value.
bool JsonReader::next_key(std::string_view& key) {
  int c = peek();
  if (c == -1) fail_at(pos_, "EOF while parsing an object");
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    if (c != '"') fail_at(pos_ + 1, "key must be a string");
  } else if (c == ',') {
    ++pos_;
    c = peek();
    // A comma directly followed by '}' is refused as a trailing comma.
    if (c == '}') fail_at(pos_ + 1, "trailing comma");
    if (c == -1) fail_at(pos_, "EOF while parsing a value");
    if (c != '"') fail_at(pos_ + 1, "key must be a string");
  } else {
    fail_at(pos_ + 1, "expected `,` or `}`");
  }
  ++pos_;
  // The key may view scratch_, so it must be copied before another string is read.
  key = scan_string(scratch_);
  return true;
}

void JsonReader::expect_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c == -1) fail_at(pos_, "EOF while parsing an object");
  fail_at(pos_ + 1, "expected `:`");
}

bool JsonReader::next_member(std::string_view& key) {
  if (!next_key(key)) return false;
  expect_colon();
  return true;
}

void JsonReader::begin_array(std::string_view expected) {
  if (peek() != '[') fail_invalid_type(expected);
  enter();
  ++pos_;
  first_.push_back(true);
}

// Returns true with pos_ at the next element (whitespace skipped); the caller must read exactly
// one value before calling again. At ']' it closes the array and returns false.
bool JsonReader::next_element() {
  int c = peek();
  if (c == -1) fail_at(pos_, "EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (first_.back()) {
    first_.back() = false;
    // The first element needs no comma; "[,1]" fails later, at the value read.
    return true;
  }
  if (c != ',') fail_at(pos_ + 1, "expected `,` or `]`");
  ++pos_;
  c = peek();
  if (c == ']') fail_at(pos_ + 1, "trailing comma");
  if (c == -1) fail_at(pos_, "EOF while parsing a value");
  return true;
}

// Used when a caller has read a fixed number of elements: anything except ']' is an error, and a
// comma followed by ']' is reported as a trailing comma.
void JsonReader::end_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return;
  }
  if (c == -1) fail_at(pos_, "EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    if (peek() == ']') fail_at(pos_ + 1, "trailing comma");
  }
  fail_at(pos_ + 1, "trailing characters");
}

// Payloads are long runs of small integers: take a plain 1-3 digit element
// directly, and leave anything else (signs, fractions, leading zeros, large
// values) to the general path with its messages.
void JsonReader::read_byte_array(std::vector<uint8_t>& out) {
  out.clear();
  begin_array();
  const char* s = text_.data();
  const size_t n = text_.size();
  while (next_element()) {
    // Elements are read in text order and pushed one by one; out is cleared first.
    const size_t p = pos_;  // next_element left pos_ at the element
    if (p < n && s[p] >= '1' && s[p] <= '9') {
      unsigned v = static_cast<unsigned>(s[p] - '0');
      size_t q = p + 1;
      while (q < n && q - p < 3 && is_digit(s[q])) v = v * 10 + static_cast<unsigned>(s[q++] - '0');
      // "200," is taken directly; "256", "1000", "12.5" and "1e2" fall to the general path, which
      // reports the value or type error with its position.
      if (v <= 255 && (q >= n || (!is_digit(s[q]) && s[q] != '.' && s[q] != 'e' && s[q] != 'E'))) {
        out.push_back(static_cast<uint8_t>(v));
        pos_ = q;
        continue;
      }
    }
    // Also handles "0", "-1" and tokens that are not numbers, through read_int_in's checks.
    out.push_back(static_cast<uint8_t>(read_int_in(0, 255, "u8")));
  }
}

// ---------------------------------------------------------------------------
// Whole values

JsonValue JsonReader::read_value() {
  return read_value_at(peek());
}

// c is the byte already peeked at pos_; containers recurse through read_value, so every level
// passes through enter().
JsonValue JsonReader::read_value_at(int c) {
  switch (c) {
    case -1:
      fail_at(pos_, "EOF while parsing a value");
    case 'n':
      ++pos_;
      expect_ident("ull");
      return JsonValue();
    case 't':
      ++pos_;
      expect_ident("rue");
      return JsonValue::boolean(true);
    case 'f':
      ++pos_;
      expect_ident("alse");
      return JsonValue::boolean(false);
    case '"': {
      ++pos_;
      return JsonValue(std::string(scan_string(scratch_)));
    }
    case '[': {
      begin_array();
      JsonArray items;
      while (next_element()) items.push_back(read_value());
      return JsonValue(std::move(items));
    }
    case '{': {
      begin_object();
      // Collected in text order, then sorted once: inserting each member in
      // place would be quadratic for a large object in reverse order.
      JsonObject object;
      std::vector<JsonMember>& members = object.members_;
      bool sorted = true;
      std::string_view key;
      while (next_key(key)) {
        std::string name(key);  // the key may live in scratch_, which values reuse
        expect_colon();
        JsonValue value = read_value();
        // An equal name clears sorted too, so when sorted stays true the names are strictly
        // increasing and contain no duplicates.
        if (!members.empty() && !(members.back().name < name)) sorted = false;
        members.push_back(JsonMember{std::move(name), std::move(value)});
      }
      if (!sorted) {
        std::stable_sort(members.begin(), members.end(),
                         [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
        // Of equal names keep the last one read (stable sort kept text order).
        size_t out = 0;
        // Keys b, a, b with values 1, 2, 3 sort to a:2, b:1, b:3; b:1 is skipped because the next
        // entry has the same name, leaving a:2, b:3.
        for (size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
          if (out != i) members[out] = std::move(members[i]);
          ++out;
        }
        // Entries past out have been moved from or skipped, so they are dropped.
        members.resize(out);
      }
      return JsonValue(std::move(object));
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number num = read_number();
        if (num.type == JsonType::Unsigned) return JsonValue::unsigned_integer(num.u);
        if (num.type == JsonType::Signed) return JsonValue::integer(num.i);
        return JsonValue::number(num.d);
      }
      fail_at(pos_ + 1, "expected value");
  }
}

// Validates and decodes the string like a real read, escapes and UTF-8 included, so scratch_ may
// be overwritten.
void JsonReader::skip_string() {
  (void)scan_string(scratch_);
}

// Iterative: the containers being skipped are kept on a local stack of
// bracket bytes, so a deeply nested value cannot exhaust the call stack.
// Uncounted, it is not held to the nesting limit; counted, each container
// (empty ones too) takes a level as read_value's would, refused at its
// opening bracket.
void JsonReader::skip_value(bool counted) {
  // open.size() is the current nesting depth within the skipped value.
  std::string open;  // '[' or '{' per open container
  auto count_level = [&] {
    // With depth_ at 0, containers at levels 0 through kMaxDepth - 1 are accepted, and the bracket
    // that would open level kMaxDepth is refused.
    if (counted && depth_ + static_cast<int64_t>(open.size()) >= kMaxDepth) {
      fail_at(pos_ + 1, "recursion limit exceeded");
    }
  };
  for (;;) {
    // A value starts here.
    int c = peek();
    switch (c) {
      case -1:
        fail_at(pos_, "EOF while parsing a value");
      case 'n':
        ++pos_;
        expect_ident("ull");
        break;
      case 't':
        ++pos_;
        expect_ident("rue");
        break;
      case 'f':
        ++pos_;
        expect_ident("alse");
        break;
      case '"':
        ++pos_;
        skip_string();
        break;
      case '[':
        count_level();
        ++pos_;
        // An empty container is finished at once and never pushed, but it has already been counted
        // against the limit.
        c = peek();
        if (c == ']') {
          ++pos_;
          break;
        }
        if (c == -1) fail_at(pos_, "EOF while parsing a list");
        open.push_back('[');
        continue;
      case '{':
        count_level();
        ++pos_;
        c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c == -1) fail_at(pos_, "EOF while parsing an object");
        if (c != '"') fail_at(pos_ + 1, "key must be a string");
        ++pos_;
        skip_string();
        expect_colon();
        // Pushed only after its first key and colon have been read, so the top of the outer loop
        // always starts at a value.
        open.push_back('{');
        continue;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          (void)read_number();
          break;
        }
        fail_at(pos_ + 1, "expected value");
    }
    // A value ended: close finished containers, or move to the next item.
    for (;;) {
      // The value that just ended was the outermost one, so skipping is done and pos_ sits just
      // past it.
      if (open.empty()) return;
      const char top = open.back();
      c = peek();
      if (top == '[') {
        if (c == ']') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c == -1) fail_at(pos_, "EOF while parsing a list");
        if (c != ',') fail_at(pos_ + 1, "expected `,` or `]`");
        ++pos_;
        c = peek();
        if (c == ']') fail_at(pos_ + 1, "trailing comma");
        if (c == -1) fail_at(pos_, "EOF while parsing a value");
        // pos_ is at the next element, so control goes back to read a value.
        break;
      }
      if (c == '}') {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c == -1) fail_at(pos_, "EOF while parsing an object");
      if (c != ',') fail_at(pos_ + 1, "expected `,` or `}`");
      ++pos_;
      c = peek();
      if (c == '}') fail_at(pos_ + 1, "trailing comma");
      if (c == -1) fail_at(pos_, "EOF while parsing a value");
      if (c != '"') fail_at(pos_ + 1, "key must be a string");
      ++pos_;
      skip_string();
      expect_colon();
      // The next key and colon have been read, so control goes back to read that member's value.
      break;
    }
  }
}

}  // namespace tarvel
