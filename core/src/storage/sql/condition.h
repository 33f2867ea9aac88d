// Values, expressions and condition trees of the statement builder.
//
// Arg    a C++ value on its way to a bind; it takes the SQL type of the
//        column (or expression) it is compared with or written to, checked:
//        an int64 written to an int4 column must fit, a text never goes to an
//        integer column, and so on. An empty optional (or std::nullopt) is a
//        NULL of that type.
// Expr   a column reference, an explicitly typed bound value, a sum
//        "(L + R)" or difference "(L - R)" (which writes its own parentheses),
//        a constant, or "COALESCE(E, F)".
// Cond   a condition tree: comparisons, list tests, NULL tests, AND, OR, NOT.
//
// Parenthesising. A comparison, list test or NULL test writes no parentheses
// of its own; AND and OR write each operand in its own pair:
//
//   a && b            (a) AND (b)
//   (a && b) && c     ((a) AND (b)) AND (c)
//   a && (b || c)     (a) AND ((b) OR (c))
//
// and the WHERE clause adds the outermost pair: " WHERE (" cond ")". So every
// comparison, NULL test, list test, AND and OR of a statement stands in
// exactly one pair of parentheses of its own. NOT writes "NOT ((" cond "))";
// a WHERE clause holding a NOT at its top reads " WHERE  NOT ((...))" (two
// blanks, no outer group).
//
// List tests. `in_list(c, ids)` is, on PostgreSQL, c " = ANY(" one array
// placeholder ")" whatever the list (an empty array matches nothing); on
// SQLite c " IN (?, ?, ...)" with one bind per element, or the constant "1=0"
// with no bind for an empty list. `not_in_list` writes " != ALL(" / " NOT IN ("
// and "1=1" for an empty SQLite list. A SQLite list with elements makes the
// statement uncacheable (its text depends on the list's length).
//
// Constants. Values are bound, never written into the text, with one
// exception: a constant of the statement's own shape (a status code, the
// empty text) that a planner must read before any value is bound. A partial
// index serves a statement only when the statement's text implies the
// index's condition, and an index on an expression only when the statement
// writes the same expression; a placeholder proves neither. `constant` and
// `in_constants` write such values into the text, in both dialects alike:
// `in_constants(jobs.status, {0, 1})` is "status" IN (0, 1) (PostgreSQL reads
// it as = ANY('{0,1}'), the form of an index condition "status IN (0, 1)").
// They never take data from a caller.
//
// Trees are immutable and cheap to copy (shared nodes); one tree may be
// rendered any number of times, in either dialect.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/sql/column.h"
#include "storage/sql/sql_writer.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

class Expr;

class Arg {
 public:
  Arg(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(INT64_MAX)) {
        value_ = Unsigned{static_cast<uint64_t>(v)};
        return;
      }
    }
    value_ = static_cast<int64_t>(v);
  }
  Arg(bool v) : value_(v) {}                           // NOLINT
  Arg(double v) : value_(v) {}                         // NOLINT
  Arg(const char* v) : value_(std::string(v)) {}       // NOLINT
  Arg(std::string v) : value_(std::move(v)) {}         // NOLINT
  Arg(std::string_view v) : value_(std::string(v)) {}  // NOLINT
  Arg(Bytes v) : value_(std::move(v)) {}               // NOLINT
  Arg(SqlValue v) : value_(std::move(v)) {}            // NOLINT
  template <typename T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg(std::nullopt)) {}  // NOLINT
  template <typename T>
  Arg(std::optional<T>&& v) : Arg(v ? Arg(std::move(*v)) : Arg(std::nullopt)) {}  // NOLINT

  bool is_null() const;

  // The bind of this value as `type`; `what` names the target in the error.
  // Throws QueueError (storage) when the value cannot be bound as `type`.
  // The rvalue forms move a text or byte value instead of copying it.
  SqlValue to(SqlType type, std::string_view what) const&;
  SqlValue to(SqlType type, std::string_view what) &&;
  // The same for a value written to `column` (its type; named "column t.c"
  // in the error, which is only written when there is one).
  SqlValue to(const Column& column) const&;
  SqlValue to(const Column& column) &&;
  // The same for a value compared with or added to `target` (its type; named
  // as Expr::describe says, only when the error is written).
  SqlValue to(const Expr& target) const&;

 private:
  template <class Self, class Describe>
  static SqlValue convert(Self&& self, SqlType type, const Describe& what);

  struct Unsigned {
    uint64_t v;
  };
  std::variant<std::monostate, int64_t, Unsigned, double, bool, std::string, Bytes, SqlValue> value_;
};

struct Node;

class Expr {
 public:
  explicit Expr(const Column& column);

  // The SQL type a value compared with or added to this expression binds as.
  SqlType type() const;
  std::string describe() const;

  void render(SqlWriter& w) const;

  // Internal: built by the functions below.
  explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  std::shared_ptr<const Node> node_;
};

class Cond {
 public:
  // Writes the condition without an enclosing group of its own.
  void render(SqlWriter& w) const;
  // Writes the condition as the body of a WHERE (or ON) clause: " WHERE "
  // is the caller's; this writes "(" cond ")", or "NOT ((...))" preceded by
  // one blank for a top-level NOT.
  void render_clause(SqlWriter& w) const;

  // Internal: built by the functions below.
  explicit Cond(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const std::shared_ptr<const Node>& node() const { return node_; }

 private:
  std::shared_ptr<const Node> node_;
};

// A qualified column reference as an expression.
inline Expr col(const Column& column) {
  return Expr(column);
}
// A bound value with the type it carries.
Expr val(SqlValue value);

// Constants written into the text: an integer in decimal, typed as
// `type` (an integer type); a text between single quotes, an inner quote
// doubled.
Expr constant(int64_t value, SqlType type);
Expr constant(std::string_view text);

// "COALESCE(" value ", " fallback ")", typed as `value`.
Expr coalesce(const Expr& value, const Expr& fallback);

// Sums; a value on the right binds with the left side's type.
Expr operator+(const Expr& l, const Expr& r);
Expr operator+(const Expr& l, const Arg& r);
// Differences "(L - R)", typed as the left side. A comparison of an instant
// plus a duration with a bound instant may overflow int8 on PostgreSQL (an
// error, not a wrap) for a huge duration; `duration < (bound - instant)`
// states the same test without the sum.
Expr operator-(const Expr& l, const Expr& r);

// Comparisons; a value on the right binds with the left side's type.
Cond operator==(const Expr& l, const Arg& r);
Cond operator!=(const Expr& l, const Arg& r);
Cond operator<(const Expr& l, const Arg& r);
Cond operator<=(const Expr& l, const Arg& r);
Cond operator>(const Expr& l, const Arg& r);
Cond operator>=(const Expr& l, const Arg& r);
Cond operator==(const Expr& l, const Expr& r);
Cond operator!=(const Expr& l, const Expr& r);
Cond operator<(const Expr& l, const Expr& r);
Cond operator<=(const Expr& l, const Expr& r);
Cond operator>(const Expr& l, const Expr& r);
Cond operator>=(const Expr& l, const Expr& r);
Cond like(const Expr& l, const Arg& pattern);

Cond operator&&(const Cond& l, const Cond& r);
Cond operator||(const Cond& l, const Cond& r);
Cond operator!(const Cond& c);

Cond is_null(const Column& column);
Cond is_not_null(const Column& column);

// Id lists. The element type must match the column's type (text, int4 or
// int8 columns); elements are bound in list order, duplicates as they come.
Cond in_list(const Column& column, std::vector<std::string> values);
Cond in_list(const Column& column, std::vector<int32_t> values);
Cond in_list(const Column& column, std::vector<int64_t> values);
Cond not_in_list(const Column& column, std::vector<std::string> values);
Cond not_in_list(const Column& column, std::vector<int32_t> values);
Cond not_in_list(const Column& column, std::vector<int64_t> values);
// Literal lists, typed by the column: in_list(jobs.status, {0, 1}),
// in_list(t.id, {"a", "b"}), in_list(t.id, {}).
Cond in_list(const Column& column, std::initializer_list<Arg> values);
Cond not_in_list(const Column& column, std::initializer_list<Arg> values);

// The truth of a condition that is never NULL (a NULL test), equal to a
// constant, in the form each planner matches to an index on that condition:
// PostgreSQL "(" cond ") IS TRUE" / ") IS FALSE" (it folds "(C) = false" into
// the opposite NULL test, which an index on (C) no longer matches), SQLite
// "(" cond ") = 1" / ") = 0" (it matches an index expression only in an
// equality). For a condition that cannot be NULL the forms agree.
Cond truth_equals(const Cond& cond, bool value);

// A list of constants written into the text, typed by the column (an
// integer column): c " IN (" v ", " v ")" in both dialects. Never empty.
Cond in_constants(const Column& column, std::initializer_list<int64_t> values);

// Joins `next` to an optional condition built so far: absent -> next,
// present F -> F && next. This is how run-time filters accumulate.
Cond and_then(const std::optional<Cond>& so_far, const Cond& next);

}  // namespace tarvel::sql
