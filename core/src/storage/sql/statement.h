// The statement contract between the SQL statement builder and the
// connections that run statements.
//
// A Statement is the complete, dialect-specific text of one SQL statement plus
// the values bound to its placeholders, in placeholder order. Values are never
// written into the text:
//
//   - PostgreSQL text numbers its placeholders "$1", "$2", ... over the whole
//     statement in the order the text is written;
//   - SQLite text writes "?" for every placeholder.
//
// Invariant: the number of placeholders in `text` equals `binds.size()`, and
// binds[i] belongs to the (i+1)-th placeholder in text order.
//
// Every bind carries its SQL type, also when it is NULL (a typed NULL): on
// PostgreSQL the type is sent with the parameter (text, bytea, int4, int8,
// float8, bool, text[] / int4[] / int8[] for id lists); on SQLite the type
// only picks the bind call (a bool binds as the integer 0 or 1).
//
// `cacheable` tells the connection whether it may keep the prepared form of
// the statement in its per-connection cache (keyed by text and, on PostgreSQL,
// the bind types). It is false for shapes whose text varies with the data and
// for shapes that must be prepared afresh each time:
//   - a SQLite id list with at least one element (one "?" per element);
//   - an upsert whose action is DO UPDATE (even when it falls back to
//     DO NOTHING because nothing was left to set);
//   - hand-written statements that the caller marks so.
// An empty SQLite id list ("1=0" / "1=1") and every PostgreSQL id list (one
// array bind) leave a statement cacheable.
//
// Types here are plain values: a Statement is built by one storage operation
// and used by one thread for one execution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/bytes.h"

namespace tarvel::sql {

// The SQL dialect of a connection; fixes identifier quoting, placeholders and
// the forms of id lists, absent insert values, upserts and row locks.
enum class Dialect : uint8_t { Postgres, Sqlite };

// The SQL type of a bound value (and of a column as the builder binds it).
enum class SqlType : uint8_t {
  Int32,       // PostgreSQL int4,   SQLite INTEGER
  Int64,       // PostgreSQL int8,   SQLite INTEGER
  Float64,     // PostgreSQL float8, SQLite REAL
  Bool,        // PostgreSQL bool,   SQLite INTEGER 0/1
  Text,        // PostgreSQL text,   SQLite TEXT (UTF-8)
  Bytes,       // PostgreSQL bytea,  SQLite BLOB
  TextArray,   // PostgreSQL text[] (id lists only; never bound on SQLite)
  Int32Array,  // PostgreSQL int4[] (id lists only; never bound on SQLite)
  Int64Array,  // PostgreSQL int8[] (id lists only; never bound on SQLite)
};

// Name of a type for debug listings and test output ("int4", "text[]", ...;
// the PostgreSQL names).
std::string_view sql_type_name(SqlType type);

using Bytes = ::tarvel::Bytes;  // opaque byte buffer (payloads, results)

// One bound value: a type plus a value of that type, or a NULL of that type.
// Arrays are never NULL and never hold NULL elements.
class SqlValue {
 public:
  static SqlValue int32(int32_t v) { return SqlValue(SqlType::Int32, v); }
  static SqlValue int64(int64_t v) { return SqlValue(SqlType::Int64, v); }
  static SqlValue float64(double v) { return SqlValue(SqlType::Float64, v); }
  static SqlValue boolean(bool v) { return SqlValue(SqlType::Bool, v); }
  static SqlValue text(std::string v) { return SqlValue(SqlType::Text, std::move(v)); }
  static SqlValue text(std::string_view v) { return text(std::string(v)); }
  static SqlValue text(const char* v) { return text(std::string(v)); }
  static SqlValue bytes(Bytes v) { return SqlValue(SqlType::Bytes, std::move(v)); }
  static SqlValue text_array(std::vector<std::string> v) {
    return SqlValue(SqlType::TextArray, std::move(v));
  }
  static SqlValue int32_array(std::vector<int32_t> v) { return SqlValue(SqlType::Int32Array, std::move(v)); }
  static SqlValue int64_array(std::vector<int64_t> v) { return SqlValue(SqlType::Int64Array, std::move(v)); }
  // A typed NULL. `type` must be a scalar type (not an array).
  static SqlValue null(SqlType type) { return SqlValue(type, std::monostate{}); }

  // Nullable forms: NULL of the type when `v` is empty.
  static SqlValue int32(std::optional<int32_t> v) { return v ? int32(*v) : null(SqlType::Int32); }
  static SqlValue int64(std::optional<int64_t> v) { return v ? int64(*v) : null(SqlType::Int64); }
  static SqlValue float64(std::optional<double> v) { return v ? float64(*v) : null(SqlType::Float64); }
  static SqlValue boolean(std::optional<bool> v) { return v ? boolean(*v) : null(SqlType::Bool); }
  static SqlValue text(std::optional<std::string> v) { return v ? text(std::move(*v)) : null(SqlType::Text); }
  static SqlValue bytes(std::optional<Bytes> v) { return v ? bytes(std::move(*v)) : null(SqlType::Bytes); }

  SqlType type() const noexcept { return type_; }
  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(value_); }

  // Accessors; each requires the matching type and a non-NULL value.
  int32_t as_int32() const { return std::get<int32_t>(value_); }
  int64_t as_int64() const { return std::get<int64_t>(value_); }
  double as_float64() const { return std::get<double>(value_); }
  bool as_bool() const { return std::get<bool>(value_); }
  const std::string& as_text() const { return std::get<std::string>(value_); }
  const Bytes& as_bytes() const { return std::get<Bytes>(value_); }
  const std::vector<std::string>& as_text_array() const { return std::get<std::vector<std::string>>(value_); }
  const std::vector<int32_t>& as_int32_array() const { return std::get<std::vector<int32_t>>(value_); }
  const std::vector<int64_t>& as_int64_array() const { return std::get<std::vector<int64_t>>(value_); }

  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  using Storage = std::variant<std::monostate, int32_t, int64_t, double, bool, std::string, Bytes,
                               std::vector<std::string>, std::vector<int32_t>, std::vector<int64_t>>;
  template <typename T>
  SqlValue(SqlType type, T&& v) : type_(type), value_(std::forward<T>(v)) {}

  SqlType type_;
  Storage value_;
};

// A readable rendering of a value for debug listings ("NULL::int8", "'abc'",
// "42", "x'00ff'", "{'a','b'}").
std::string debug_value(const SqlValue& value);

// One complete statement, ready to run on a connection of the dialect it was
// built for. Built by the statement builder, or directly for a hand-written
// text (keep the invariant above: one bind per placeholder, in text order).
struct Statement {
  std::string text;
  std::vector<SqlValue> binds;
  bool cacheable = true;
};

}  // namespace tarvel::sql
