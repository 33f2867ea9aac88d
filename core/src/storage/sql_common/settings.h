// The key/value settings store of the SQL backends (dashboard_settings):
// one row per key, the value as given, stamped with the time of its write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sql/connection.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// The value stored under `key`, or nothing; on a connection the caller holds.
std::optional<std::string> sql_get_setting(sql::SqlConnection& conn, std::string_view key);

std::optional<std::string> sql_get_setting(const SqlStore& store, std::string_view key);

// Creates or overwrites the setting, stamped `now`.
void sql_set_setting(const SqlStore& store, std::string_view key, std::string_view value, int64_t now);

}  // namespace tarvel
