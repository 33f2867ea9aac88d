/*
 * Builds the statements over dashboard_settings: reads of one key or of all keys, removal, and
 * three kinds of write. These are an unconditional upsert, an insert only when absent, and a
 * compare-and-set on the current value. setting_row gives the upsert and the insert-if-absent the
 * same three-column row.
 */
#include "storage/statements/setting_statements.h"

#include "storage/schema/coordination_tables.h"
#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::dashboard_settings;
using sql::Dialect;
using sql::Statement;

// Rows are read by position, so SettingRow must name as many fields as the table has columns.
static_assert(std::tuple_size_v<decltype(SettingRow::columns())> == sql::DashboardSettingsTable::all.size());

namespace {

sql::InsertRow setting_row(std::string_view key, std::string_view value, int64_t now) {
  sql::InsertRow row;
  row.set(dashboard_settings.key, key)
      .set(dashboard_settings.value, value)
      .set(dashboard_settings.updated_at, now);
  return row;
}

}  // namespace

Statement select_dashboard_settings_by_key(Dialect d, std::string_view key) {
  return sql::Select()
      .columns(dashboard_settings.all)
      .from(dashboard_settings)
      .where(col(dashboard_settings.key) == key)
      .limit(int64_t{1})
      .build(d);
}

Statement select_dashboard_settings_all(Dialect d) {
  return sql::Select().columns(dashboard_settings.all).from(dashboard_settings).build(d);
}

Statement upsert_dashboard_settings(Dialect d, std::string_view key, std::string_view value, int64_t now) {
  sql::Assignments set;
  // key is not reassigned: the conflict is on key, so only value and updated_at change.
  set.set(dashboard_settings.value, value).set(dashboard_settings.updated_at, now);
  return sql::Insert(dashboard_settings)
      .row(setting_row(key, value, now))
      .on_conflict_do_update({dashboard_settings.key}, std::move(set))
      .build(d);
}

Statement insert_dashboard_settings_if_absent(Dialect d, std::string_view key, std::string_view value,
                                              int64_t now) {
  // With no conflict target, any unique conflict skips the row, and the written-row count tells
  // the caller whether the key was new.
  return sql::Insert(dashboard_settings).row(setting_row(key, value, now)).on_conflict_do_nothing().build(d);
}

Statement update_dashboard_settings_if_value(Dialect d, std::string_view key, std::string_view expected,
                                             std::string_view value, int64_t now) {
  return sql::Update(dashboard_settings)
      .set(dashboard_settings.value, value)
      .set(dashboard_settings.updated_at, now)
      .where(col(dashboard_settings.key) == key && col(dashboard_settings.value) == expected)
      .build(d);
}

Statement delete_dashboard_settings_by_key(Dialect d, std::string_view key) {
  return sql::Delete(dashboard_settings).where(col(dashboard_settings.key) == key).build(d);
}

}  // namespace tarvel::statements
