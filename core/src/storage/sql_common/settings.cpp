#include "storage/sql_common/settings.h"

#include "storage/statements/setting_statements.h"

namespace tarvel {

std::optional<std::string> sql_get_setting(sql::SqlConnection& conn, std::string_view key) {
  auto row = conn.first<SettingRow>(statements::select_dashboard_settings_by_key(conn.dialect(), key));
  if (!row) return std::nullopt;
  return std::move(row->value);
}

std::optional<std::string> sql_get_setting(const SqlStore& store, std::string_view key) {
  PooledConnection conn = store.checkout();
  return sql_get_setting(*conn, key);
}

void sql_set_setting(const SqlStore& store, std::string_view key, std::string_view value, int64_t now) {
  PooledConnection conn = store.checkout();
  conn->execute(statements::upsert_dashboard_settings(store.dialect, key, value, now));
}

}  // namespace tarvel
