// The DDL writer: schema descriptions as data, rendered as SQL text for
// PostgreSQL or SQLite.
//
// Migrations describe tables, columns, indexes and the few data corrections
// they make with the plain values below, and this writer turns them into
// complete statements with every value written inline (schema statements take
// no bind parameters). Both dialects share one writer; the dialect changes
// only what differs:
//
//   what                      PostgreSQL                      SQLite
//   text / bytes / bytes(1)   text / bytea / bytea            text / blob / blob(1)
//   int32 / int64             integer / bigint                integer / integer
//   double / bool             double precision / bool         double / boolean
//   add column                ADD COLUMN IF NOT EXISTS def    ADD COLUMN def
//   drop column               DROP COLUMN IF EXISTS "c"       DROP COLUMN "c"
//   text literal with '\'     E'..' with the '\' doubled      '..' unchanged
//
// Everything else is written alike: identifiers between double quotes (an
// inner double quote doubled), single blanks between parts, lists separated by
// ", ", integers in decimal, booleans as TRUE / FALSE, text literals between
// single quotes with an inner quote doubled. A column definition is the name,
// the type, then NOT NULL, DEFAULT with the bare literal and PRIMARY KEY, each
// only where it applies and in that order; a nullable column carries no
// nullability clause at all.
//
// Conditions: comparisons joined by AND carry no parentheses; an OR group
// inside an AND (and an AND group inside an OR) stands in parentheses; a
// compound expression on the right of a comparison stands in parentheses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/statement.h"

namespace tarvel::ddl {

using sql::Dialect;

enum class ColumnType : uint8_t { Text, Bytes, Bytes1, Int32, Int64, Double, Bool };

// A value written into DDL text. Text is kept as a view: every literal of the
// schema is a constant of the program.
class Literal {
 public:
  enum class Kind : uint8_t { Integer, Real, Text, Boolean };

  static constexpr Literal integer(int64_t v) { return Literal(Kind::Integer, v, {}); }
  // A double written exactly as given ("0.8").
  static constexpr Literal real(std::string_view as_written) { return Literal(Kind::Real, 0, as_written); }
  static constexpr Literal text(std::string_view v) { return Literal(Kind::Text, 0, v); }
  static constexpr Literal boolean(bool v) { return Literal(Kind::Boolean, v ? 1 : 0, {}); }

  constexpr Kind kind() const { return kind_; }

  std::string render(Dialect dialect) const;

 private:
  constexpr Literal(Kind kind, int64_t number, std::string_view text)
      : kind_(kind), number_(number), text_(text) {}
  Kind kind_;
  int64_t number_;
  std::string_view text_;
};

enum class Nullability : uint8_t {
  Nullable,  // no clause
  NotNull,   // NOT NULL
  Key,       // NOT NULL PRIMARY KEY (the column alone is the key)
};

// One column as the schema declares it.
//
// `since` is the number of the migration that brings the column (1 for
// "0001_initial"); `added` marks a column that an ALTER TABLE ... ADD COLUMN
// brings instead of the CREATE TABLE of its table.
struct Column {
  std::string_view name;
  ColumnType type = ColumnType::Text;
  Nullability nullability = Nullability::Nullable;
  std::optional<Literal> default_value{};  // rendered NOT NULL DEFAULT x
  uint8_t since = 1;
  bool added = false;
};

// Column shorthands: key = NOT NULL PRIMARY KEY; req = NOT NULL;
// opt = nullable; def = NOT NULL DEFAULT x.
inline Column key(std::string_view name, ColumnType type = ColumnType::Text) {
  return {.name = name, .type = type, .nullability = Nullability::Key};
}
inline Column req(std::string_view name, ColumnType type) {
  return {.name = name, .type = type, .nullability = Nullability::NotNull};
}
inline Column opt(std::string_view name, ColumnType type) {
  return {.name = name, .type = type};
}
inline Column def(std::string_view name, ColumnType type, Literal value) {
  return {.name = name, .type = type, .nullability = Nullability::NotNull, .default_value = value};
}
// A column brought by ALTER TABLE ... ADD COLUMN in migration `since`.
inline Column added(Column column, uint8_t since = 1) {
  column.added = true;
  column.since = since;
  return column;
}

// A table: its columns in final physical order, and the columns of a
// table-level composite key (empty when a single column is the key).
struct Table {
  std::string_view name;
  uint8_t created_in = 1;
  std::vector<Column> columns;
  std::vector<std::string_view> primary_key{};

  // The column of that name; throws std::out_of_range when the table has none.
  const Column& column(std::string_view column_name) const;
};

// A boolean or value expression of a condition or a SET list.
class Expr {
 public:
  static Expr column(std::string_view name);
  static Expr literal(Literal value);
  static Expr is_not_null(std::string_view column_name);
  // `op` is "=" or "<>".
  static Expr compare(Expr left, std::string_view op, Expr right);
  static Expr in_integers(std::string_view column_name, std::vector<int64_t> values);
  // column IN (SELECT select_column FROM from_table)
  static Expr in_select(std::string_view column_name, std::string_view select_column,
                        std::string_view from_table);
  // column LIKE 'pattern' ESCAPE 'escape'
  static Expr like(std::string_view column_name, std::string_view pattern, std::string_view escape);
  static Expr all_of(std::vector<Expr> terms);  // AND
  static Expr any_of(std::vector<Expr> terms);  // OR

  std::string render(Dialect dialect) const;

 private:
  enum class Kind : uint8_t { Column, Literal, IsNotNull, Compare, InIntegers, InSelect, Like, And, Or };
  struct Node;
  explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static void render_into(const Node& node, Dialect dialect, std::string& out);
  std::shared_ptr<const Node> node_;
};

struct IndexColumn {
  std::string_view name;
  bool descending = false;
};

struct Index {
  std::string_view name;
  std::string_view table;
  std::vector<IndexColumn> columns;
  bool unique = false;
  std::optional<Expr> where{};
};

struct Update {
  std::string_view table;
  std::vector<std::pair<std::string_view, Expr>> set;
  std::optional<Expr> where{};
};

// "name" with an inner double quote doubled.
std::string quote_identifier(std::string_view name);

std::string_view type_name(ColumnType type, Dialect dialect);

std::string column_definition(const Column& column, Dialect dialect);

// CREATE TABLE IF NOT EXISTS with the columns that the table's creating
// migration declares (those neither added nor brought later).
std::string create_table(const Table& table, Dialect dialect);

std::string create_index(const Index& index, Dialect dialect);

std::string add_column(std::string_view table, const Column& column, Dialect dialect);

std::string drop_column(std::string_view table, std::string_view column, Dialect dialect);

std::string drop_index(std::string_view name);

std::string drop_table(std::string_view name);

std::string update(const Update& statement, Dialect dialect);

}  // namespace tarvel::ddl
