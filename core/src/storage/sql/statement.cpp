/*
 * Renders SQL types and bound values as readable text for debug listings and test output, using
 * PostgreSQL type names. sql_type_name maps each SqlType to its name, and debug_value uses it to
 * label typed NULLs; other values are formatted by type.
 */
#include "storage/sql/statement.h"

#include <fmt/format.h>

namespace tarvel::sql {

std::string_view sql_type_name(SqlType type) {
  switch (type) {
    case SqlType::Int32:
      return "int4";
    case SqlType::Int64:
      return "int8";
    case SqlType::Float64:
      return "float8";
    case SqlType::Bool:
      return "bool";
    case SqlType::Text:
      return "text";
    case SqlType::Bytes:
      return "bytea";
    case SqlType::TextArray:
      return "text[]";
    case SqlType::Int32Array:
      return "int4[]";
    case SqlType::Int64Array:
      return "int8[]";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "unknown";
}

namespace {

// Doubles each single quote and wraps the result in quotes: it's becomes 'it''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string debug_value(const SqlValue& value) {
  // NULL is checked first because the accessors require a non-NULL value; a NULL Int64 renders as
  // "NULL::int8".
  if (value.is_null()) return fmt::format("NULL::{}", sql_type_name(value.type()));
  switch (value.type()) {
    case SqlType::Int32:
      return fmt::format("{}", value.as_int32());
    case SqlType::Int64:
      return fmt::format("{}", value.as_int64());
    case SqlType::Float64:
      return fmt::format("{}", value.as_float64());
    case SqlType::Bool:
      return value.as_bool() ? "true" : "false";
    case SqlType::Text:
      return quoted(value.as_text());
    case SqlType::Bytes: {
      std::string out = "x'";
      // Two lowercase hex digits per byte: bytes 0x00, 0xff give x'00ff'.
      for (uint8_t b : value.as_bytes()) out += fmt::format("{:02x}", b);
      return out + "'";
    }
    case SqlType::TextArray: {
      std::string out = "{";
      const auto& items = value.as_text_array();
      // A comma goes before every item but the first: {'a','b'}.
      for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + quoted(items[i]);
      return out + "}";
    }
    case SqlType::Int32Array:
      // The doubled braces are literal braces around the joined list: {1,2}, or {} when empty.
      return fmt::format("{{{}}}", fmt::join(value.as_int32_array(), ","));
    case SqlType::Int64Array:
      return fmt::format("{{{}}}", fmt::join(value.as_int64_array(), ","));
  }
  return "?";
}

}  // namespace tarvel::sql
