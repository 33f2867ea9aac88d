/*
 * Answers catalog questions about a SQL store on one connection, with one COUNT query per dialect:
 * sqlite_master, or information_schema limited to the current schema. Before a migrate it reads
 * the contract floor only once both the bookkeeping and settings tables exist.
 */
#include "storage/open/store_probe.h"

#include "storage/sql_common/settings.h"

#include "storage/migrations/contract_floor.h"
#include "storage/migrations/core_migrations.h"

namespace tarvel {

using sql::Dialect;
using sql::SqlValue;
using sql::Statement;

bool store_has_table(sql::SqlConnection& conn, std::string_view table) {
  const char* text = conn.dialect() == Dialect::Sqlite
                         ? "SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = ?"
                         : "SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = "
                           "current_schema() AND table_name = $1";
  const auto count = conn.first<int64_t>(Statement{text, {SqlValue::text(std::string(table))}, true});
  // When `first` yields no row, the table is treated as missing.
  return count && *count > 0;
}

bool store_is_migrated(sql::SqlConnection& conn) {
  const char* text = conn.dialect() == Dialect::Sqlite
                         ? "SELECT COUNT(*) AS count FROM sqlite_master WHERE type = 'table' AND name = "
                           "'schema_migrations'"
                         : "SELECT COUNT(*) AS count FROM information_schema.tables WHERE table_schema = "
                           "current_schema() AND table_name = 'schema_migrations'";
  const auto count = conn.first<int64_t>(Statement{text, {}, true});
  // When `first` yields no row, the store counts as not migrated.
  return count && *count > 0;
}

std::optional<std::string> read_store_setting(sql::SqlConnection& conn, std::string_view key) {
  return sql_get_setting(conn, key);
}

void check_floor_before_migrating(sql::SqlConnection& conn) {
  // A store lacking either table passes without any floor being read.
  if (!store_has_table(conn, kCoreVersionsTable) || !store_has_table(conn, "dashboard_settings")) return;
  // The floor's settings are read through this same connection, before the runner touches it.
  check_contract_floor([&conn](std::string_view key) { return read_store_setting(conn, key); });
}

}  // namespace tarvel
