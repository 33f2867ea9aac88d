// The operation helpers (ops/ops_fixture.h) with direct SQL beside them, for
// the suites of what only a SQL store has.
#pragma once

#include "ops/ops_fixture.h"
#include "support/sql_only.h"

namespace tarvel::testing {

using SqlOpsTest = SqlOnly<OpsTest>;

}  // namespace tarvel::testing
