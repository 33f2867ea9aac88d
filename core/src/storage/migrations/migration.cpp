/*
 * Wraps the ddl builders in MigrationStatement values that carry the tolerance the SQLite runner
 * honours. Also builds the SQL for a named bookkeeping table and for the select and insert the
 * runner runs against it.
 */
#include "storage/migrations/migration.h"

#include <fmt/format.h>

namespace tarvel {

using ddl::Column;
using ddl::ColumnType;
using ddl::Nullability;

// The phrase is searched for as a substring of the SQLite storage error message; a value outside
// the switch also yields empty.
std::string_view tolerance_phrase(StatementTolerance tolerance) {
  switch (tolerance) {
    case StatementTolerance::Strict:
      return {};
    case StatementTolerance::DuplicateColumn:
      return "duplicate column";
    case StatementTolerance::NoSuchColumn:
      return "no such column";
  }
  return {};
}

MigrationStatement migration_add_column(sql::Dialect dialect, std::string_view table, const Column& column) {
  // DuplicateColumn lets a SQLite re-run pass over a column that already exists; the drop below
  // tolerates "no such column" the same way.
  return {ddl::add_column(table, column, dialect), StatementTolerance::DuplicateColumn};
}

MigrationStatement migration_drop_column(sql::Dialect dialect, std::string_view table,
                                         std::string_view column) {
  return {ddl::drop_column(table, column, dialect), StatementTolerance::NoSuchColumn};
}

MigrationStatement migration_update_statement(sql::Dialect dialect, const ddl::Update& statement) {
  return {ddl::update(statement, dialect), StatementTolerance::Strict};
}

std::string migration_versions_table_sql(std::string_view table, sql::Dialect dialect) {
  const ddl::Table bookkeeping{
      .name = table,
      .columns = {Column{.name = "version", .type = ColumnType::Text, .nullability = Nullability::Key},
                  Column{
                      .name = "applied_at", .type = ColumnType::Int64, .nullability = Nullability::NotNull}},
  };
  return ddl::create_table(bookkeeping, dialect);
}

std::string migration_applied_versions_sql(std::string_view table, sql::Dialect) {
  return fmt::format("SELECT \"version\" FROM {}", ddl::quote_identifier(table));
}

std::string migration_record_insert_sql(std::string_view table, std::string_view version, int64_t applied_at,
                                        sql::Dialect dialect) {
  // The version is rendered as a dialect text literal and applied_at is written inline as an
  // integer, so the statement needs no bound values.
  return fmt::format(
      "INSERT INTO {} (\"version\", \"applied_at\") VALUES ({}, {}) ON CONFLICT (\"version\") DO NOTHING",
      ddl::quote_identifier(table), ddl::Literal::text(version).render(dialect), applied_at);
}

}  // namespace tarvel
