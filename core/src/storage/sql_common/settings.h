// The key/value settings store of the SQL backends (dashboard_settings):
// one row per key, the value as given, stamped with the time of its write.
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

std::optional<std::string> sql_get_setting(const SqlStore& store, std::string_view key);

// Creates or overwrites the setting, stamped `now`.
void sql_set_setting(const SqlStore& store, std::string_view key, std::string_view value, int64_t now);

// Compare-and-set in one statement, no retry. With `expected` the value is
// written (stamped `now`, even when it equals the old one) only while the
// stored value is `expected`; without, only while the key is unset. True
// when it was written; an absent key with an expected value, or an existing
// key without one, answers false and changes nothing.
bool sql_set_setting_if(const SqlStore& store, std::string_view key,
                        const std::optional<std::string>& expected, std::string_view value, int64_t now);

// True when a row was deleted.
bool sql_delete_setting(const SqlStore& store, std::string_view key);

// Every setting, key to value (updated_at dropped).
std::map<std::string, std::string> sql_list_settings(const SqlStore& store);

}  // namespace tarvel
