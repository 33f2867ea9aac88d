// The statements over `dashboard_settings`, built for one dialect, and the
// setting row they read: the key/value settings store (it also holds the
// contract floor and the published retention windows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "storage/sql/statement.h"

namespace tarvel {

// One setting row, in the column order of the table (read by position).
struct SettingRow {
  std::string key;
  std::string value;
  int64_t updated_at = 0;

  bool operator==(const SettingRow&) const = default;

  static constexpr auto columns() {
    return std::tuple{&SettingRow::key, &SettingRow::value, &SettingRow::updated_at};
  }
};

}  // namespace tarvel

namespace tarvel::statements {

// SELECT key, value, updated_at FROM "dashboard_settings" WHERE (key = $1)
//   LIMIT $2; binds the key and 1. Read as SettingRow.
sql::Statement select_dashboard_settings_by_key(sql::Dialect d, std::string_view key);

// Every setting, in no particular order:
// SELECT key, value, updated_at FROM "dashboard_settings". Read as SettingRow.
sql::Statement select_dashboard_settings_all(sql::Dialect d);

// The write of a setting, both dialects:
// INSERT INTO "dashboard_settings" ("key", "value", "updated_at")
//   VALUES ($1, $2, $3) ON CONFLICT ("key")
//   DO UPDATE SET "value" = $4, "updated_at" = $5
// (binds key, value, now, value, now; never cacheable).
sql::Statement upsert_dashboard_settings(sql::Dialect d, std::string_view key, std::string_view value,
                                         int64_t now);

// The write of a setting only when its key is absent, both dialects:
// INSERT INTO "dashboard_settings" (...) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING.
// One row written means the key was absent.
sql::Statement insert_dashboard_settings_if_absent(sql::Dialect d, std::string_view key,
                                                   std::string_view value, int64_t now);

// The compare-and-set of a setting:
// UPDATE "dashboard_settings" SET "value" = $1, "updated_at" = $2
//   WHERE ((key = $3) AND (value = $4))
// (binds the new value, now, the key, the expected value). One row written
// means the stored value was the expected one.
sql::Statement update_dashboard_settings_if_value(sql::Dialect d, std::string_view key,
                                                  std::string_view expected, std::string_view value,
                                                  int64_t now);

// DELETE FROM "dashboard_settings" WHERE (key = $1).
sql::Statement delete_dashboard_settings_by_key(sql::Dialect d, std::string_view key);

}  // namespace tarvel::statements
