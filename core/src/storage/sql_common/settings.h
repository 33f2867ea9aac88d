// The SQL stores' side of SettingsOps (storage/ops/settings.h): one
// `dashboard_settings` row per key (key, value, updated_at), updated_at
// stamped with the time of each write. Each operation is a single statement
// on one pooled connection, without a transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql/connection.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// The value stored under `key`, or nothing; on a connection the caller holds.
std::optional<std::string> sql_get_setting(sql::SqlConnection& conn, std::string_view key);

// SettingsOps::get_setting.
std::optional<std::string> sql_get_setting(const SqlStore& store, std::string_view key);

// SettingsOps::set_setting: one upsert (ON CONFLICT ("key") DO UPDATE).
void sql_set_setting(const SqlStore& store, std::string_view key, std::string_view value, int64_t now);

// SettingsOps::set_setting_if: with `expected`, one UPDATE whose WHERE also
// matches the stored value; without, one INSERT ... ON CONFLICT DO NOTHING.
// A row written answers true.
bool sql_set_setting_if(const SqlStore& store, std::string_view key,
                        const std::optional<std::string>& expected, std::string_view value, int64_t now);

// SettingsOps::delete_setting: one DELETE; true when a row went.
bool sql_delete_setting(const SqlStore& store, std::string_view key);

// SettingsOps::list_settings: every row, updated_at dropped, ordered in
// memory.
std::map<std::string, std::string> sql_list_settings(const SqlStore& store);

}  // namespace tarvel
