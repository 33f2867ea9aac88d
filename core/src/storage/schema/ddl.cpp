/*
 * Renders the schema descriptions of ddl.h as complete SQL text for PostgreSQL or SQLite, with
 * every value written inline. Conditions are trees of immutable Nodes shared through const
 * pointers; the Expr factories build them and render_into walks them recursively, appending into
 * one output string. Identifiers and text literals at the leaves pass through quote_identifier and
 * append_text_literal. Each statement builder assembles one statement from these pieces. The
 * dialect only switches type names, the IF [NOT] EXISTS of column changes and the escape-string
 * form of text literals.
 */
#include "storage/schema/ddl.h"

#include <fmt/format.h>

#include <stdexcept>

namespace tarvel::ddl {

// One struct serves every kind: only the fields noted for a node's kind are filled and the rest
// stay empty. Since nodes are const and shared, copying an Expr shares its whole subtree instead
// of duplicating it.
struct Expr::Node {
  Kind kind;
  std::string_view name{};           // Column, IsNotNull, InIntegers, InSelect, Like: the column
  std::string_view op{};             // Compare
  std::string_view select_column{};  // InSelect
  std::string_view from_table{};     // InSelect
  std::string_view pattern{};        // Like
  std::string_view escape{};         // Like
  std::optional<Literal> literal{};  // Literal
  std::vector<int64_t> integers{};   // InIntegers
  std::vector<Expr> children{};      // Compare (left, right), And, Or
};

namespace {

// Example: the text a\b' renders for PostgreSQL as E'a\\b''' and for SQLite as 'a\b''', because
// only the escape form needs the backslash doubled.
void append_text_literal(std::string_view text, Dialect dialect, std::string& out) {
  // PostgreSQL reads a backslash in a plain literal as itself only while
  // standard_conforming_strings is on; the escape-string form means the same
  // text whatever that setting is.
  const bool escape_form = dialect == Dialect::Postgres && text.find('\\') != std::string_view::npos;
  if (escape_form) out += 'E';
  out += '\'';
  for (char c : text) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\\' && escape_form) {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  out += '\'';
}

}  // namespace

// Real is written from its stored text unchanged, so real("0.8") renders 0.8 with no
// floating-point round trip. Boolean is TRUE for any nonzero number_.
std::string Literal::render(Dialect dialect) const {
  switch (kind_) {
    case Kind::Integer:
      return fmt::format("{}", number_);
    case Kind::Real:
      return std::string(text_);
    case Kind::Boolean:
      return number_ != 0 ? "TRUE" : "FALSE";
    case Kind::Text: {
      std::string out;
      append_text_literal(text_, dialect, out);
      return out;
    }
  }
  // Reached only if kind_ holds a value outside the enum; the result is then empty text.
  return {};
}

// Linear search in declaration order, so the first column with a matching name wins.
const Column& Table::column(std::string_view column_name) const {
  for (const Column& c : columns) {
    if (c.name == column_name) return c;
  }
  throw std::out_of_range(fmt::format("table {} has no column {}", name, column_name));
}

Expr Expr::column(std::string_view name) {
  // The factories store the given string_views without owning them, so the named text must outlive
  // every Expr that refers to it.
  return Expr(std::make_shared<const Node>(Node{.kind = Kind::Column, .name = name}));
}

Expr Expr::literal(Literal value) {
  return Expr(std::make_shared<const Node>(Node{.kind = Kind::Literal, .literal = value}));
}

Expr Expr::is_not_null(std::string_view column_name) {
  return Expr(std::make_shared<const Node>(Node{.kind = Kind::IsNotNull, .name = column_name}));
}

Expr Expr::compare(Expr left, std::string_view op, Expr right) {
  return Expr(std::make_shared<const Node>(
      Node{.kind = Kind::Compare, .op = op, .children = {std::move(left), std::move(right)}}));
}

Expr Expr::in_integers(std::string_view column_name, std::vector<int64_t> values) {
  return Expr(std::make_shared<const Node>(
      Node{.kind = Kind::InIntegers, .name = column_name, .integers = std::move(values)}));
}

Expr Expr::in_select(std::string_view column_name, std::string_view select_column,
                     std::string_view from_table) {
  return Expr(std::make_shared<const Node>(Node{.kind = Kind::InSelect,
                                                .name = column_name,
                                                .select_column = select_column,
                                                .from_table = from_table}));
}

Expr Expr::like(std::string_view column_name, std::string_view pattern, std::string_view escape) {
  return Expr(std::make_shared<const Node>(
      Node{.kind = Kind::Like, .name = column_name, .pattern = pattern, .escape = escape}));
}

Expr Expr::all_of(std::vector<Expr> terms) {
  return Expr(std::make_shared<const Node>(Node{.kind = Kind::And, .children = std::move(terms)}));
}

Expr Expr::any_of(std::vector<Expr> terms) {
  return Expr(std::make_shared<const Node>(Node{.kind = Kind::Or, .children = std::move(terms)}));
}

std::string Expr::render(Dialect dialect) const {
  std::string out;
  render_into(*node_, dialect, out);
  return out;
}

// grouped renders a child in place and adds parentheses only when its caller asks, so the
// precedence rules live in the cases below.
void Expr::render_into(const Node& n, Dialect dialect, std::string& out) {
  auto grouped = [&](const Expr& child, bool parenthesise) {
    if (parenthesise) out += '(';
    render_into(*child.node_, dialect, out);
    if (parenthesise) out += ')';
  };
  switch (n.kind) {
    case Kind::Column:
      out += quote_identifier(n.name);
      return;
    case Kind::Literal:
      out += n.literal->render(dialect);
      return;
    case Kind::IsNotNull:
      out += quote_identifier(n.name);
      out += " IS NOT NULL";
      return;
    // The left side is never parenthesised; the right side is, unless it is a bare column or
    // literal. Example: compare(column("a"), "=", literal(integer(1))) renders "a" = 1.
    case Kind::Compare: {
      grouped(n.children[0], false);
      out += ' ';
      out += n.op;
      out += ' ';
      const Kind right = n.children[1].node_->kind;
      grouped(n.children[1], right != Kind::Column && right != Kind::Literal);
      return;
    }
    // Values are written in the order given, in decimal, separated by ", ".
    case Kind::InIntegers:
      out += quote_identifier(n.name);
      out += " IN (";
      for (size_t i = 0; i < n.integers.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("{}", n.integers[i]);
      }
      out += ')';
      return;
    case Kind::InSelect:
      out += fmt::format("{} IN (SELECT {} FROM {})", quote_identifier(n.name),
                         quote_identifier(n.select_column), quote_identifier(n.from_table));
      return;
    // Pattern and escape are quoted like any text literal, so on PostgreSQL a backslash in either
    // switches that literal to the E'' form.
    case Kind::Like:
      out += quote_identifier(n.name);
      out += " LIKE ";
      append_text_literal(n.pattern, dialect, out);
      out += " ESCAPE ";
      append_text_literal(n.escape, dialect, out);
      return;
    // Only a child of the opposite kind is parenthesised; an AND nested in an AND is written flat,
    // which means the same. Example: all_of({a, any_of({b, c})}) renders a AND (b OR c). A single
    // child gets no joiner.
    case Kind::And:
    case Kind::Or: {
      const Kind other = n.kind == Kind::And ? Kind::Or : Kind::And;
      for (size_t i = 0; i < n.children.size(); ++i) {
        if (i > 0) out += n.kind == Kind::And ? " AND " : " OR ";
        grouped(n.children[i], n.children[i].node_->kind == other);
      }
      return;
    }
  }
}

// Example: my"col becomes "my""col"; the reserve covers the two outer quotes.
std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string_view type_name(ColumnType type, Dialect dialect) {
  const bool pg = dialect == Dialect::Postgres;
  switch (type) {
    case ColumnType::Text:
      return "text";
    case ColumnType::Bytes:
      return pg ? "bytea" : "blob";
    case ColumnType::Bytes1:
      return pg ? "bytea" : "blob(1)";
    case ColumnType::Int32:
      return "integer";
    case ColumnType::Int64:
      return pg ? "bigint" : "integer";
    case ColumnType::Double:
      return pg ? "double precision" : "double";
    case ColumnType::Bool:
      return pg ? "bool" : "boolean";
  }
  return "";
}

// A Key column also gets NOT NULL, because only Nullable skips that clause. Example: key("id")
// renders "id" text NOT NULL PRIMARY KEY.
std::string column_definition(const Column& column, Dialect dialect) {
  std::string out = fmt::format("{} {}", quote_identifier(column.name), type_name(column.type, dialect));
  if (column.nullability != Nullability::Nullable) out += " NOT NULL";
  if (column.default_value) {
    out += " DEFAULT ";
    out += column.default_value->render(dialect);
  }
  if (column.nullability == Nullability::Key) out += " PRIMARY KEY";
  return out;
}

// Columns marked added, or brought by a later migration than created_in, are left out; their own
// ALTER TABLE steps bring them. A composite key follows the columns as a table constraint.
std::string create_table(const Table& table, Dialect dialect) {
  std::string out = fmt::format("CREATE TABLE IF NOT EXISTS {} (", quote_identifier(table.name));
  bool first = true;
  for (const Column& c : table.columns) {
    if (c.added || c.since != table.created_in) continue;
    if (!first) out += ", ";
    first = false;
    out += column_definition(c, dialect);
  }
  if (!table.primary_key.empty()) {
    out += ", PRIMARY KEY (";
    for (size_t i = 0; i < table.primary_key.size(); ++i) {
      if (i > 0) out += ", ";
      out += quote_identifier(table.primary_key[i]);
    }
    out += ')';
  }
  out += ')';
  return out;
}

// A set where turns the statement into a partial index, with the condition rendered in the same
// dialect.
std::string create_index(const Index& index, Dialect dialect) {
  std::string out = fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {} (", index.unique ? "UNIQUE " : "",
                                quote_identifier(index.name), quote_identifier(index.table));
  for (size_t i = 0; i < index.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_identifier(index.columns[i].name);
    if (index.columns[i].descending) out += " DESC";
  }
  out += ')';
  if (index.where) {
    out += " WHERE ";
    out += index.where->render(dialect);
  }
  return out;
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a column that already exists, so there
// the statement may only run where the column is missing.
std::string add_column(std::string_view table, const Column& column, Dialect dialect) {
  return fmt::format("ALTER TABLE {} ADD COLUMN {}{}", quote_identifier(table),
                     dialect == Dialect::Postgres ? "IF NOT EXISTS " : "",
                     column_definition(column, dialect));
}

std::string drop_column(std::string_view table, std::string_view column, Dialect dialect) {
  return fmt::format("ALTER TABLE {} DROP COLUMN {}{}", quote_identifier(table),
                     dialect == Dialect::Postgres ? "IF EXISTS " : "", quote_identifier(column));
}

// Written alike in both dialects, so no dialect is taken.
std::string drop_index(std::string_view name) {
  return fmt::format("DROP INDEX IF EXISTS {}", quote_identifier(name));
}

std::string drop_table(std::string_view name) {
  return fmt::format("DROP TABLE IF EXISTS {}", quote_identifier(name));
}

// Assignments are written in the order of set. Without a where, the statement updates every row of
// the table.
std::string update(const Update& statement, Dialect dialect) {
  std::string out = fmt::format("UPDATE {} SET ", quote_identifier(statement.table));
  for (size_t i = 0; i < statement.set.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_identifier(statement.set[i].first);
    out += " = ";
    out += statement.set[i].second.render(dialect);
  }
  if (statement.where) {
    out += " WHERE ";
    out += statement.where->render(dialect);
  }
  return out;
}

}  // namespace tarvel::ddl
