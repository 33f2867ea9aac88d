// Reads a SQL store makes about itself on one connection: whether a table
// exists, whether it is migrated, one setting, and the contract floor check that guards a migrate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/sql/connection.h"

namespace tarvel {

// Whether the store has the table (PostgreSQL: in the connection's current
// schema; false while that schema does not exist).
bool store_has_table(sql::SqlConnection& conn, std::string_view table);

// Whether the store has its migration bookkeeping table (schema_migrations;
// PostgreSQL: in the connection's current schema), by the exact statement
// of each dialect.
bool store_is_migrated(sql::SqlConnection& conn);

// The value of one key of dashboard_settings, or nothing.
std::optional<std::string> read_store_setting(sql::SqlConnection& conn, std::string_view key);

// Run before migrating: a store that already has its bookkeeping table and
// settings is refused, untouched, when its contract floor refuses this build
// (or cannot be parsed). A store without them has no floor yet.
void check_floor_before_migrating(sql::SqlConnection& conn);

}  // namespace tarvel
