/*
 * Turns a NamespaceScope into WHERE conditions on a namespace column: owned_by and owned_by_key
 * match exactly one namespace, NULL meaning none; admitted_by and with_scope narrow only when a
 * name is given.
 */
#include "storage/statements/namespace_conditions.h"

namespace tarvel::statements {

using sql::col;

sql::Cond owned_by(const sql::Column& column, const NamespaceScope& scope) {
  return scope.name() ? col(column) == *scope.name() : sql::is_null(column);
}

sql::Cond owned_by_key(const sql::Column& column, const NamespaceScope& scope) {
  const std::optional<std::string>& name = scope.name();
  // The IS NULL part keeps a NULL row apart from a row holding '', since COALESCE alone would make
  // both equal ''.
  return sql::truth_equals(sql::is_null(column), !name.has_value()) &&
         sql::coalesce(col(column), sql::constant("")) == name.value_or("");
}

std::optional<sql::Cond> admitted_by(const sql::Column& column, const NamespaceScope& scope) {
  if (!scope.name()) return std::nullopt;
  return col(column) == *scope.name();
}

sql::Cond with_scope(const sql::Cond& c, const sql::Column& column, const NamespaceScope& scope) {
  const std::optional<sql::Cond> narrow = admitted_by(column, scope);
  return narrow ? c && *narrow : c;
}

}  // namespace tarvel::statements
