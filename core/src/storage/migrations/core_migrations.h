// The core migration list: eighteen versions, "0001_initial" to
// "0018_dequeue_order", whose statements build the schema described in
// core_schema.h for either dialect.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/migrations/migration.h"

namespace tarvel {

// The bookkeeping table of the core list.
inline constexpr std::string_view kCoreVersionsTable = "schema_migrations";

// The eighteen core migrations in version order. The instances are
// stateless and live for the whole program.
std::span<const Migration* const> core_migrations();

// The twenty-six index statements of "0001_initial", appended to `out`.
void core_index_statements(sql::Dialect dialect, std::vector<MigrationStatement>& out);

}  // namespace tarvel
