/*
 * Builds the four workflow migrations. Each WrittenMigration pairs a version name with a function
 * that appends one dialect's statements. Those statements come from the workflow schema's tables,
 * indexes and columns whose `since` field names that migration's number. workflow_migrations gives
 * the runner a span over a static array of the four.
 */
#include "storage/migrations/workflow_migrations.h"

#include <array>

#include "storage/schema/workflow_schema.h"

namespace tarvel {
namespace {

using sql::Dialect;
using Statements = std::vector<MigrationStatement>;

void create_indexes_of(Dialect d, Statements& out, uint8_t migration) {
  for (const schema::WorkflowIndex& i : schema::workflow_indexes()) {
    // Only indexes whose `since` equals this migration's number are taken, and each becomes one
    // Strict statement.
    if (i.since == migration) out.push_back({ddl::create_index(i.index, d), StatementTolerance::Strict});
  }
}

void add_columns_of(Dialect d, Statements& out, uint8_t migration) {
  for (const ddl::Table& t : schema::workflow_tables()) {
    for (const ddl::Column& c : t.columns) {
      // Only columns flagged `added` whose `since` matches are emitted here, one statement each
      // from migration_add_column.
      if (c.added && c.since == migration) out.push_back(migration_add_column(d, t.name, c));
    }
  }
}

void m0001_initial(Dialect d, Statements& out) {
  for (const ddl::Table& t : schema::workflow_tables()) {
    out.push_back({ddl::create_table(t, d), StatementTolerance::Strict});
  }
  create_indexes_of(d, out, 1);
  // Databases whose workflow_nodes predate compensation lack these.
  add_columns_of(d, out, 1);
}

void m0002_indexes(Dialect d, Statements& out) {
  create_indexes_of(d, out, 2);
}

void m0003_run_namespace(Dialect d, Statements& out) {
  add_columns_of(d, out, 3);
  create_indexes_of(d, out, 3);
}

void m0004_drop_fan_in_data(Dialect d, Statements& out) {
  const auto& dropped = schema::kWorkflowDroppedColumn;
  out.push_back(migration_drop_column(d, dropped.table, dropped.column));
}

const WrittenMigration k0001("0001_workflow_initial", &m0001_initial);
const WrittenMigration k0002("0002_workflow_indexes", &m0002_indexes);
const WrittenMigration k0003("0003_workflow_run_namespace", &m0003_run_namespace);
const WrittenMigration k0004("0004_workflow_drop_fan_in_data", &m0004_drop_fan_in_data);
// The runner sorts a copy by version name, so this array's order is not relied on. The four-digit
// prefixes keep byte order and numeric order alike.
const std::array<const Migration*, 4> kAll = {&k0001, &k0002, &k0003, &k0004};

}  // namespace

std::span<const Migration* const> workflow_migrations() {
  return kAll;
}

}  // namespace tarvel
