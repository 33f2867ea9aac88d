// The JSON writer: string escaping, the float layout, compact and pretty
// layouts.
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json.h"
#include "common/utf8.h"

namespace tarvel {

namespace {

// Bytes a string cannot hold as they are: quote, backslash, control
// characters; non-ASCII bytes are copied after a UTF-8 check.
struct EscapeStops {
  bool stop[256];
  constexpr EscapeStops() : stop() {
    // Marked bytes stop the fast scan: control bytes, quote, backslash, and every byte from 0x80
    // up, which then gets its UTF-8 check.
    for (int i = 0; i < 256; ++i) stop[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
  }
};
constexpr EscapeStops kEscape;

void append_uint(std::string& out, uint64_t u) {
  // 24 characters hold the 20 digits of the largest uint64 or the sign and 19 digits of the
  // smallest int64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  // run marks the first byte not yet copied. Plain bytes are gathered and copied in one append
  // before each escape and at the end.
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (!kEscape.stop[c]) {
      ++i;
      continue;
    }
    // A valid UTF-8 sequence is stepped over and stays part of the run. A length of 0 means the
    // bytes are invalid, and the write throws.
    if (c >= 0x80) {
      size_t len = utf8_sequence(text, i);
      if (len == 0) throw JsonError("invalid UTF-8 in string");
      i += len;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

// Shortest round-trip digits D (n of them) with value D x 10^k; m = n + k is
// the position of the decimal point relative to the digits.
void write_json_f64(std::string& out, double d) {
  // NaN and the infinities have no JSON number form, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero keeps ".0" so that it reads back as a float, and signbit preserves -0.0.
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // Scientific form with no precision gives the shortest digits that read back to the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  while (*p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exp10 = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exp10);
  // For 1234.5, the text 1.2345e+03 gives n=5, exp10=3, m=4, k=-1, and the second branch writes
  // 1234.5. For 100, the text 1e+02 gives m=3, k=2, and the first branch writes 100.0.
  const int m = exp10 + 1;  // n + k, with k = exp10 - (n - 1)
  const int k = m - n;
  if (k >= 0 && m <= 16) {
    out.append(digits, n);
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (k < 0 && m > 0 && m <= 16) {
    out.append(digits, m);
    out.push_back('.');
    out.append(digits + m, n - m);
  } else if (m > -5 && m <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-m), '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    append_int(out, m - 1);
  }
}

// ---------------------------------------------------------------------------
// JsonWriter

JsonWriter::JsonWriter(std::string& out, Style style) : out_(out), style_(style) {}

void JsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  // Indentation is two spaces per open container.
  out_.append(depth * 2, ' ');
}

// A value that follows a key needs no separator, because key already wrote one.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  // Bit 0 of a stack entry records that the container already holds an item, so commas go only
  // before the second item and later ones.
  if (stack_.back() & 1) out_.push_back(',');
  stack_.back() |= 1;
  if (style_ == Style::Pretty) newline_indent(stack_.size());
}

void JsonWriter::null_value() {
  before_value();
  out_ += "null";
}

void JsonWriter::bool_value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::int_value(int64_t i) {
  before_value();
  append_int(out_, i);
}

void JsonWriter::uint_value(uint64_t u) {
  before_value();
  append_uint(out_, u);
}

void JsonWriter::float_value(double d) {
  before_value();
  write_json_f64(out_, d);
}

void JsonWriter::string_value(std::string_view s) {
  before_value();
  write_json_string(out_, s);
}

void JsonWriter::raw_value(std::string_view json) {
  before_value();
  out_ += json;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(0);
}

// key does its own separator work and then sets after_key_, so that the value which follows skips
// it.
void JsonWriter::key(std::string_view name) {
  assert(!stack_.empty() && !after_key_);
  if (stack_.back() & 1) out_.push_back(',');
  stack_.back() |= 1;
  if (style_ == Style::Pretty) newline_indent(stack_.size());
  write_json_string(out_, name);
  if (style_ == Style::Pretty) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void JsonWriter::end_object() {
  assert(!stack_.empty() && !after_key_);
  const bool had_members = stack_.back() & 1;
  stack_.pop_back();
  // An empty container stays {} or [] in the pretty style, because a new line is added only when
  // it had items.
  if (style_ == Style::Pretty && had_members) newline_indent(stack_.size());
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(0);
}

void JsonWriter::end_array() {
  assert(!stack_.empty());
  const bool had_elements = stack_.back() & 1;
  stack_.pop_back();
  if (style_ == Style::Pretty && had_elements) newline_indent(stack_.size());
  out_.push_back(']');
}

// Recurses through arrays and objects. Object members come out in their stored, sorted order.
void JsonWriter::value(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::Null:
      null_value();
      return;
    case JsonType::Bool:
      bool_value(*v.if_bool());
      return;
    case JsonType::Unsigned:
      uint_value(*v.as_u64());
      return;
    case JsonType::Signed:
      int_value(*v.as_i64());
      return;
    case JsonType::Float:
      float_value(*v.as_f64());
      return;
    case JsonType::String:
      string_value(*v.if_string());
      return;
    case JsonType::Array:
      begin_array();
      for (const auto& item : *v.if_array()) value(item);
      end_array();
      return;
    case JsonType::Object:
      begin_object();
      for (const auto& m : *v.if_object()) {
        key(m.name);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string to_json(const JsonValue& value) {
  std::string out;
  write_json(out, value);
  return out;
}

// Writes the compact layout, appending to out without clearing it.
void write_json(std::string& out, const JsonValue& value) {
  JsonWriter writer(out);
  writer.value(value);
}

void write_json_pretty(std::string& out, const JsonValue& value) {
  JsonWriter writer(out, JsonWriter::Style::Pretty);
  writer.value(value);
}

}  // namespace tarvel
