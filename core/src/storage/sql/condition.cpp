/*
 * Builds expression and condition trees out of shared, immutable Node values and writes them
 * through a SqlWriter. The public builders check types, ranges and element kinds when a tree is
 * built and throw a storage QueueError, so rendering never meets a bad value. Arg::convert turns
 * each C++ value into a SqlValue of the type of the column or expression it meets, and comparisons
 * and sums bind their right-hand value with the left side's type. render_node walks a tree
 * recursively and asks the writer for its dialect only at list and truth tests, so one tree
 * renders in either dialect.
 */
#include "storage/sql/condition.h"

#include <fmt/format.h>

#include <limits>

#include "common/error.h"

namespace tarvel::sql {

// render_node has a case for every kind; describe_node names only Column and looks through Sum and
// Coalesce to their left operand.
enum class NodeKind : uint8_t {
  Column,
  Value,
  Constant,
  Coalesce,
  Truth,
  Sum,
  Compare,
  List,
  ConstantList,
  NullTest,
  And,
  Or,
  Not
};

// One node of an expression or condition tree. Only the fields of its kind
// are used.
struct Node {
  NodeKind kind = NodeKind::Column;
  Column column{};                      // Column, List, NullTest
  std::optional<SqlValue> value{};      // Value; List: the whole list as an array
  std::string_view op{};                // Compare: " = ", " < ", ...; Sum: " + " or " - "
  bool negated = false;                 // List: NOT IN / != ALL; NullTest: IS NOT NULL;
                                        // Truth: compared with false
  std::shared_ptr<const Node> left{};   // Sum, Compare, And, Or, Not, Truth (operand), Coalesce
  std::shared_ptr<const Node> right{};  // Sum, Compare, And, Or, Coalesce (fallback)
  SqlType type = SqlType::Text;         // Column, Value, Constant, Coalesce, Sum: the type values
                                        // bind as
  std::string text{};                   // Constant, ConstantList: the text written as it stands
};

namespace {

// Every node is built here as a const shared object, so subtrees are shared between trees and
// never change after construction.
std::shared_ptr<const Node> make(Node n) {
  return std::make_shared<const Node>(std::move(n));
}

// All build-time checks throw through here; being noreturn lets switch defaults and lambdas end in
// it without a return value.
[[noreturn]] void fail(std::string text) {
  throw QueueError::storage(std::move(text));
}

std::string_view value_kind(const SqlValue& v) {
  return sql_type_name(v.type());
}

// Only text, int4 and int8 columns may carry an id list; any other column type throws here, before
// a list is built.
SqlType array_type_of(const Column& c) {
  switch (c.type) {
    case SqlType::Text:
      return SqlType::TextArray;
    case SqlType::Int32:
      return SqlType::Int32Array;
    case SqlType::Int64:
      return SqlType::Int64Array;
    default:
      fail(fmt::format("id list over column {}.{} of type {} is not supported", c.table, c.name,
                       sql_type_name(c.type)));
  }
}

void render_node(const Node& n, SqlWriter& w);

// Gives a subtree its own pair of parentheses whatever it contains; AND, OR, truth tests and
// clause bodies rely on this for their grouping.
void render_operand(const Node& n, SqlWriter& w) {
  w.sql("(");
  render_node(n, w);
  w.sql(")");
}

// n.value holds the array list_test chose from the column type, so the default case below is not
// reached from the builders in this file.
void render_list(const Node& n, SqlWriter& w) {
  const SqlValue& list = *n.value;
  // One array bind whatever the length, an empty array included, so the text does not vary and the
  // statement stays cacheable.
  if (w.dialect() == Dialect::Postgres) {
    w.column(n.column).sql(n.negated ? " != ALL(" : " = ANY(").bind(list).sql(")");
    return;
  }
  // SQLite binds no arrays: the array is unpacked into scalar binds in list order, duplicates
  // kept. E.g. int8 {7, 7, 9} writes the column, " IN (?, ?, ?)" and three binds.
  std::vector<SqlValue> elements;
  switch (list.type()) {
    case SqlType::TextArray:
      for (const auto& e : list.as_text_array()) elements.push_back(SqlValue::text(e));
      break;
    case SqlType::Int32Array:
      for (int32_t e : list.as_int32_array()) elements.push_back(SqlValue::int32(e));
      break;
    case SqlType::Int64Array:
      for (int64_t e : list.as_int64_array()) elements.push_back(SqlValue::int64(e));
      break;
    default:
      break;
  }
  if (elements.empty()) {
    // A constant condition: the text stays the same for every empty list.
    w.sql(n.negated ? "1=1" : "1=0");
    return;
  }
  // One "?" per element: the text varies with the list's length.
  w.mark_uncacheable();
  w.column(n.column).sql(n.negated ? " NOT IN (" : " IN (");
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) w.sql(", ");
    w.bind(std::move(elements[i]));
  }
  w.sql(")");
}

// A Value becomes a placeholder plus its bind; Constant and ConstantList text is written as it
// stands, because their builders already checked and formatted it.
void render_node(const Node& n, SqlWriter& w) {
  switch (n.kind) {
    case NodeKind::Column:
      w.column(n.column);
      return;
    case NodeKind::Value:
      w.bind(*n.value);
      return;
    case NodeKind::Constant:
      w.sql(n.text);
      return;
    case NodeKind::Coalesce:
      w.sql("COALESCE(");
      render_node(*n.left, w);
      w.sql(", ");
      render_node(*n.right, w);
      w.sql(")");
      return;
    // negated means "compared with false": truth_equals(c, false) writes "(c) IS FALSE" on
    // PostgreSQL and "(c) = 0" on SQLite.
    case NodeKind::Truth:
      render_operand(*n.left, w);
      if (w.dialect() == Dialect::Postgres) {
        w.sql(n.negated ? " IS FALSE" : " IS TRUE");
      } else {
        w.sql(n.negated ? " = 0" : " = 1");
      }
      return;
    case NodeKind::ConstantList:
      w.column(n.column).sql(" IN (").sql(n.text).sql(")");
      return;
    // A sum groups itself, so nesting keeps its meaning: (a + b) - c writes "((a + b) - c)".
    case NodeKind::Sum:
      w.sql("(");
      render_node(*n.left, w);
      w.sql(n.op);
      render_node(*n.right, w);
      w.sql(")");
      return;
    // No parentheses here; op carries its own blanks, and the only operand that could need
    // grouping, a sum, writes its own.
    case NodeKind::Compare:
      render_node(*n.left, w);
      w.sql(n.op);
      render_node(*n.right, w);
      return;
    case NodeKind::List:
      render_list(n, w);
      return;
    case NodeKind::NullTest:
      w.column(n.column).sql(n.negated ? " IS NOT NULL" : " IS NULL");
      return;
    case NodeKind::And:
    case NodeKind::Or:
      render_operand(*n.left, w);
      w.sql(n.kind == NodeKind::And ? " AND " : " OR ");
      render_operand(*n.right, w);
      return;
    // The double pair keeps the operand grouped even where render_clause writes a top-level NOT
    // with no outer group.
    case NodeKind::Not:
      w.sql("NOT ((");
      render_node(*n.left, w);
      w.sql("))");
      return;
  }
}

// Used only for error text. A sum or COALESCE is named after its left operand, the operand whose
// type it also takes; e.g. coalesce(col(t.a), x) + 1 is named "column t.a".
std::string describe_node(const Node& n) {
  switch (n.kind) {
    case NodeKind::Column:
      return fmt::format("column {}.{}", n.column.table, n.column.name);
    case NodeKind::Sum:
    case NodeKind::Coalesce:
      return describe_node(*n.left);
    default:
      return "expression";
  }
}

// A comparison node has no type of its own; op (" = ", " LIKE ", ...) is written verbatim.
Cond compare(const Expr& l, std::string_view op, const Expr& r) {
  return Cond(make(Node{.kind = NodeKind::Compare, .op = op, .left = l.node(), .right = r.node()}));
}

// The right value is converted with the left expression's type before it becomes a bound node, so
// a mismatch throws at build time. A NULL Arg binds as a NULL of that type.
Cond compare(const Expr& l, std::string_view op, const Arg& r) {
  return compare(l, op, val(r.to(l)));
}

// The list is accepted only when T matches the column's array type; a std::string vector over an
// int8 column leaves list empty and throws below.
template <typename T>
Cond list_test(const Column& c, std::vector<T> values, bool negated) {
  const SqlType want = array_type_of(c);
  std::optional<SqlValue> list;
  if constexpr (std::is_same_v<T, std::string>) {
    if (want == SqlType::TextArray) list = SqlValue::text_array(std::move(values));
  } else if constexpr (std::is_same_v<T, int32_t>) {
    if (want == SqlType::Int32Array) list = SqlValue::int32_array(std::move(values));
  } else {
    if (want == SqlType::Int64Array) list = SqlValue::int64_array(std::move(values));
  }
  if (!list) {
    fail(fmt::format("id list of the wrong element type for column {}.{} of type {}", c.table, c.name,
                     sql_type_name(c.type)));
  }
  return Cond(make(Node{.kind = NodeKind::List, .column = c, .value = std::move(list), .negated = negated}));
}

// Each literal is converted through Arg with the column's scalar type, so {0, 1} over an int4
// column range-checks each element; a NULL element throws first. {} gives an empty array and
// renders as the empty-list forms.
Cond literal_list_test(const Column& c, std::initializer_list<Arg> values, bool negated) {
  const std::string what = fmt::format("an element of the id list over column {}.{}", c.table, c.name);
  auto element = [&](const Arg& a, SqlType t) {
    if (a.is_null()) fail(fmt::format("{} is NULL", what));
    return a.to(t, what);
  };
  // array_type_of returns only the three array types, so the default case is the int8 one.
  switch (array_type_of(c)) {
    case SqlType::TextArray: {
      std::vector<std::string> v;
      for (const Arg& a : values) v.push_back(element(a, SqlType::Text).as_text());
      return list_test(c, std::move(v), negated);
    }
    case SqlType::Int32Array: {
      std::vector<int32_t> v;
      for (const Arg& a : values) v.push_back(element(a, SqlType::Int32).as_int32());
      return list_test(c, std::move(v), negated);
    }
    default: {
      std::vector<int64_t> v;
      for (const Arg& a : values) v.push_back(element(a, SqlType::Int64).as_int64());
      return list_test(c, std::move(v), negated);
    }
  }
}

}  // namespace

// ---- Arg -------------------------------------------------------------------

bool Arg::is_null() const {
  // std::nullopt and an empty optional both end up as monostate; a SqlValue Arg reports its own
  // null flag.
  if (std::holds_alternative<std::monostate>(value_)) return true;
  if (const auto* v = std::get_if<SqlValue>(&value_)) return v->is_null();
  return false;
}

// Shared body of all the to overloads. Self is either a const Arg or an rvalue Arg, and its text
// and bytes are moved only in the rvalue case. `what` is a callable, so the target's name is
// formatted only when an error is thrown.
template <class Self, class Describe>
SqlValue Arg::convert(Self&& self, SqlType type, const Describe& what) {
  auto mismatch = [&](std::string_view got) -> SqlValue {
    fail(fmt::format("cannot bind a {} value to {} of type {}", got, what(), sql_type_name(type)));
  };
  // An Arg always becomes a scalar bind, so an array target throws before the value is looked at.
  switch (type) {
    case SqlType::TextArray:
    case SqlType::Int32Array:
    case SqlType::Int64Array:
      return mismatch("scalar");
    default:
      break;
  }
  return std::visit(
      [&](auto&& v) -> SqlValue {
        using V = std::decay_t<decltype(v)>;
        // The NULL takes the target's type, e.g. a NULL int4 for an int4 column.
        if constexpr (std::is_same_v<V, std::monostate>) {
          return SqlValue::null(type);
        } else if constexpr (std::is_same_v<V, SqlValue>) {
          // A ready SqlValue must already have exactly the target type, with no widening: an int4
          // SqlValue against an int8 column throws.
          if (v.type() != type) return mismatch(value_kind(v));
          return std::forward<decltype(v)>(v);
        } else if constexpr (std::is_same_v<V, Unsigned>) {
          // Unsigned is stored only for values above INT64_MAX, which fit no target type, so this
          // branch always throws.
          fail(fmt::format("value {} is out of range for {} of type {}", v.v, what(), sql_type_name(type)));
        } else if constexpr (std::is_same_v<V, int64_t>) {
          // Integers widen to int8 or float8 unchanged; int4 takes only values in range (-5
          // becomes int4 -5, 3000000000 throws); a text, bool or bytea target throws.
          switch (type) {
            case SqlType::Int64:
              return SqlValue::int64(v);
            case SqlType::Float64:
              return SqlValue::float64(static_cast<double>(v));
            case SqlType::Int32:
              if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
                fail(fmt::format("value {} is out of range for {} of type int4", v, what()));
              }
              return SqlValue::int32(static_cast<int32_t>(v));
            default:
              return mismatch("integer");
          }
        } else if constexpr (std::is_same_v<V, double>) {
          // A double binds only as float8; it never narrows to an integer.
          if (type != SqlType::Float64) return mismatch("float8");
          return SqlValue::float64(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          if (type != SqlType::Bool) return mismatch("bool");
          return SqlValue::boolean(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          if (type != SqlType::Text) return mismatch("text");
          return SqlValue::text(std::string(std::forward<decltype(v)>(v)));
        } else {
          static_assert(std::is_same_v<V, Bytes>);
          if (type != SqlType::Bytes) return mismatch("bytea");
          return SqlValue::bytes(Bytes(std::forward<decltype(v)>(v)));
        }
      },
      std::forward<Self>(self).value_);
}

SqlValue Arg::to(SqlType type, std::string_view what) const& {
  return convert(*this, type, [what] { return what; });
}

SqlValue Arg::to(SqlType type, std::string_view what) && {
  return convert(std::move(*this), type, [what] { return what; });
}

SqlValue Arg::to(const Column& column) const& {
  return convert(*this, column.type,
                 [&column] { return fmt::format("column {}.{}", column.table, column.name); });
}

SqlValue Arg::to(const Column& column) && {
  return convert(std::move(*this), column.type,
                 [&column] { return fmt::format("column {}.{}", column.table, column.name); });
}

// There is no rvalue form for an Expr target, so text and bytes are copied when converted here.
SqlValue Arg::to(const Expr& target) const& {
  return convert(*this, target.type(), [&target] { return target.describe(); });
}

// ---- Expr / Cond -------------------------------------------------------------

Expr::Expr(const Column& column)
    : node_(make(Node{.kind = NodeKind::Column, .column = column, .type = column.type})) {}

SqlType Expr::type() const {
  return node_->type;
}
std::string Expr::describe() const {
  return describe_node(*node_);
}
void Expr::render(SqlWriter& w) const {
  render_node(*node_, w);
}

void Cond::render(SqlWriter& w) const {
  render_node(*node_, w);
}

// A top-level NOT already writes "NOT ((...))", so it gets one leading blank and no outer pair;
// every other condition gets exactly one enclosing pair.
void Cond::render_clause(SqlWriter& w) const {
  if (node_->kind == NodeKind::Not) {
    w.sql(" ");
    render_node(*node_, w);
    return;
  }
  render_operand(*node_, w);
}

// The value's own type becomes the expression's type, so a value compared with val(x) converts to
// x's type.
Expr val(SqlValue value) {
  const SqlType t = value.type();
  return Expr(make(Node{.kind = NodeKind::Value, .value = std::move(value), .type = t}));
}

// The type must be int4 or int8 and the value must fit it; constant(1, Int32) writes 1, and
// constant(3000000000, Int32) throws.
Expr constant(int64_t value, SqlType type) {
  if (type != SqlType::Int32 && type != SqlType::Int64) {
    fail(fmt::format("an integer constant cannot be of type {}", sql_type_name(type)));
  }
  if (type == SqlType::Int32 &&
      (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())) {
    fail(fmt::format("constant {} is out of range for int4", value));
  }
  return Expr(make(Node{.kind = NodeKind::Constant, .type = type, .text = fmt::format("{}", value)}));
}

// An inner quote is doubled: "it's" writes 'it''s', and the empty text writes ''.
Expr constant(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  quoted += '\'';
  return Expr(make(Node{.kind = NodeKind::Constant, .type = SqlType::Text, .text = std::move(quoted)}));
}

// The fallback's type is not checked against the value's type; the result takes the value's.
Expr coalesce(const Expr& value, const Expr& fallback) {
  return Expr(make(Node{
      .kind = NodeKind::Coalesce, .left = value.node(), .right = fallback.node(), .type = value.type()}));
}

Expr operator+(const Expr& l, const Expr& r) {
  return Expr(
      make(Node{.kind = NodeKind::Sum, .op = " + ", .left = l.node(), .right = r.node(), .type = l.type()}));
}
// Only addition takes an Arg on the right; a difference needs an expression on both sides.
Expr operator+(const Expr& l, const Arg& r) {
  return l + val(r.to(l));
}
Expr operator-(const Expr& l, const Expr& r) {
  return Expr(
      make(Node{.kind = NodeKind::Sum, .op = " - ", .left = l.node(), .right = r.node(), .type = l.type()}));
}

Cond operator==(const Expr& l, const Arg& r) {
  return compare(l, " = ", r);
}
Cond operator!=(const Expr& l, const Arg& r) {
  return compare(l, " != ", r);
}
Cond operator<(const Expr& l, const Arg& r) {
  return compare(l, " < ", r);
}
Cond operator<=(const Expr& l, const Arg& r) {
  return compare(l, " <= ", r);
}
Cond operator>(const Expr& l, const Arg& r) {
  return compare(l, " > ", r);
}
Cond operator>=(const Expr& l, const Arg& r) {
  return compare(l, " >= ", r);
}
Cond operator==(const Expr& l, const Expr& r) {
  return compare(l, " = ", r);
}
Cond operator!=(const Expr& l, const Expr& r) {
  return compare(l, " != ", r);
}
Cond operator<(const Expr& l, const Expr& r) {
  return compare(l, " < ", r);
}
Cond operator<=(const Expr& l, const Expr& r) {
  return compare(l, " <= ", r);
}
Cond operator>(const Expr& l, const Expr& r) {
  return compare(l, " > ", r);
}
Cond operator>=(const Expr& l, const Expr& r) {
  return compare(l, " >= ", r);
}
Cond like(const Expr& l, const Arg& pattern) {
  return compare(l, " LIKE ", pattern);
}

// The operands are kept as they are; their grouping is added when the tree is rendered.
Cond operator&&(const Cond& l, const Cond& r) {
  return Cond(make(Node{.kind = NodeKind::And, .left = l.node(), .right = r.node()}));
}
Cond operator||(const Cond& l, const Cond& r) {
  return Cond(make(Node{.kind = NodeKind::Or, .left = l.node(), .right = r.node()}));
}
Cond operator!(const Cond& c) {
  return Cond(make(Node{.kind = NodeKind::Not, .left = c.node()}));
}

Cond is_null(const Column& column) {
  return Cond(make(Node{.kind = NodeKind::NullTest, .column = column, .negated = false}));
}
Cond is_not_null(const Column& column) {
  return Cond(make(Node{.kind = NodeKind::NullTest, .column = column, .negated = true}));
}

Cond in_list(const Column& c, std::vector<std::string> v) {
  return list_test(c, std::move(v), false);
}
Cond in_list(const Column& c, std::vector<int32_t> v) {
  return list_test(c, std::move(v), false);
}
Cond in_list(const Column& c, std::vector<int64_t> v) {
  return list_test(c, std::move(v), false);
}
Cond not_in_list(const Column& c, std::vector<std::string> v) {
  return list_test(c, std::move(v), true);
}
Cond not_in_list(const Column& c, std::vector<int32_t> v) {
  return list_test(c, std::move(v), true);
}
Cond not_in_list(const Column& c, std::vector<int64_t> v) {
  return list_test(c, std::move(v), true);
}

Cond in_list(const Column& c, std::initializer_list<Arg> v) {
  return literal_list_test(c, v, false);
}
Cond not_in_list(const Column& c, std::initializer_list<Arg> v) {
  return literal_list_test(c, v, true);
}

// negated is the inverse of value: true writes IS TRUE or = 1, false writes IS FALSE or = 0.
Cond truth_equals(const Cond& cond, bool value) {
  return Cond(make(Node{.kind = NodeKind::Truth, .negated = !value, .left = cond.node()}));
}

// Each value is range-checked by building and discarding an integer constant of the column's type,
// so {0, 3000000000} over an int4 column throws. An empty list throws rather than writing " IN
// ()".
Cond in_constants(const Column& c, std::initializer_list<int64_t> values) {
  if (c.type != SqlType::Int32 && c.type != SqlType::Int64) {
    fail(fmt::format("a constant list over column {}.{} of type {} is not supported", c.table, c.name,
                     sql_type_name(c.type)));
  }
  if (values.size() == 0) fail(fmt::format("an empty constant list over column {}.{}", c.table, c.name));
  std::string text;
  for (int64_t v : values) {
    if (!text.empty()) text += ", ";
    (void)constant(v, c.type);  // range check
    text += fmt::format("{}", v);
  }
  return Cond(make(Node{.kind = NodeKind::ConstantList, .column = c, .text = std::move(text)}));
}

// Repeated calls nest on the left: and_then(and_then(a, b), c) is ((a) AND (b)) AND (c), before
// the clause adds its own pair.
Cond and_then(const std::optional<Cond>& so_far, const Cond& next) {
  return so_far ? *so_far && next : next;
}

}  // namespace tarvel::sql
