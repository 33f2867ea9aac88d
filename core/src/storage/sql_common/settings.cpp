/*
 * Runs the SQL settings operations against dashboard_settings. Each store-level function checks
 * out a pooled connection, runs one statement built for the store's dialect, and turns the
 * affected-row count or loaded rows into its answer.
 */
#include "storage/sql_common/settings.h"

#include "storage/statements/setting_statements.h"

namespace tarvel {

std::optional<std::string> sql_get_setting(sql::SqlConnection& conn, std::string_view key) {
  auto row = conn.first<SettingRow>(statements::select_dashboard_settings_by_key(conn.dialect(), key));
  // No row gives nullopt, but a stored empty value is still returned, as a present empty string.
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

bool sql_set_setting_if(const SqlStore& store, std::string_view key,
                        const std::optional<std::string>& expected, std::string_view value, int64_t now) {
  PooledConnection conn = store.checkout();
  // With expected, the write is a compare-and-set: stored "a" with expected "a" changes one row
  // and answers true; expected "b", or no row at all, changes nothing and answers false.
  if (expected) {
    return conn->execute(
               statements::update_dashboard_settings_if_value(store.dialect, key, *expected, value, now)) > 0;
  }
  // Without expected, the write only creates: an existing key, whatever its value, changes 0 rows
  // and answers false.
  return conn->execute(statements::insert_dashboard_settings_if_absent(store.dialect, key, value, now)) > 0;
}

bool sql_delete_setting(const SqlStore& store, std::string_view key) {
  PooledConnection conn = store.checkout();
  return conn->execute(statements::delete_dashboard_settings_by_key(store.dialect, key)) > 0;
}

std::map<std::string, std::string> sql_list_settings(const SqlStore& store) {
  PooledConnection conn = store.checkout();
  std::map<std::string, std::string> out;
  for (SettingRow& row : conn->load<SettingRow>(statements::select_dashboard_settings_all(store.dialect))) {
    // insert_or_assign lets a key seen twice keep its later row, and the map orders by key
    // whatever order the SELECT returns.
    out.insert_or_assign(std::move(row.key), std::move(row.value));
  }
  return out;
}

}  // namespace tarvel
