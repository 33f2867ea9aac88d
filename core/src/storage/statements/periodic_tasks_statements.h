// The statements over `periodic_tasks` built so far (its columns:
// storage/schema/periodic_tasks_table.h).
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <string_view>

#include "storage/sql/statement.h"

namespace tarvel::statements {

// The removal of one schedule:
// DELETE FROM "periodic_tasks" WHERE ("periodic_tasks"."name" = $1)
sql::Statement delete_periodic_tasks_by_name(sql::Dialect d, std::string_view name);

}  // namespace tarvel::statements
