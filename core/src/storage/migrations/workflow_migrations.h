// The workflow migration list: four versions, "0001_workflow_initial" to
// "0004_workflow_drop_fan_in_data", whose statements build the tables of
// workflow_schema.h for either dialect. They are recorded in a bookkeeping
// table of their own and applied by the same runner as the core list.
#pragma once

#include <span>
#include <string_view>

#include "storage/migrations/migration.h"

namespace tarvel {

inline constexpr std::string_view kWorkflowVersionsTable = "workflow_schema_migrations";

// The four workflow migrations in version order. The instances are stateless
// and live for the whole program.
std::span<const Migration* const> workflow_migrations();

}  // namespace tarvel
