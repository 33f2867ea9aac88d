/*
 * Builds the three workflow tables and nine indexes as ddl data, each list once on first use, kept
 * in a function-local static and handed out by const reference. Columns come from the ddl helpers
 * key, req, opt and def. added(column, n) wraps the columns that migration n adds after the tables
 * were created. Each index is paired with the number of the migration that creates it.
 * workflow_table finds a table by name in the kept list and throws std::out_of_range when none
 * matches.
 */
#include "storage/schema/workflow_schema.h"

#include <stdexcept>
#include <string>

namespace tarvel::schema {
namespace {

using ddl::added;
using ddl::Column;
using ddl::def;
using ddl::Index;
using ddl::key;
using ddl::Literal;
using ddl::opt;
using ddl::req;
using ddl::Table;
using T = ddl::ColumnType;

// One literal shared as the default of workflow_runs.state and workflow_nodes.status.
const Literal kPending = Literal::text("pending");

// fan_in_data takes its name from kWorkflowDroppedColumn.column, so the column list and the record
// of its drop cannot disagree on the name.
std::vector<Table> build_tables() {
  return {
      Table{.name = "workflow_definitions",
            .columns = {key("id"), req("name", T::Text), def("version", T::Int32, Literal::integer(1)),
                        req("dag_data", T::Bytes), req("step_metadata", T::Text), req("created_at", T::Int64)}},
      Table{.name = "workflow_runs",
            .columns = {key("id"), req("definition_id", T::Text), opt("params", T::Text),
                        def("state", T::Text, kPending), opt("started_at", T::Int64),
                        opt("completed_at", T::Int64), opt("error", T::Text), opt("parent_run_id", T::Text),
                        opt("parent_node_name", T::Text), req("created_at", T::Int64),
                        added(opt("namespace", T::Text), 3)}},
      Table{.name = "workflow_nodes",
            .columns = {key("id"), req("run_id", T::Text), req("node_name", T::Text), opt("job_id", T::Text),
                        def("status", T::Text, kPending), opt("result_hash", T::Text),
                        opt("fan_out_count", T::Int32), opt(kWorkflowDroppedColumn.column, T::Text),
                        opt("started_at", T::Int64), opt("completed_at", T::Int64), opt("error", T::Text),
                        added(opt("compensation_job_id", T::Text), 1),
                        added(opt("compensation_started_at", T::Int64), 1),
                        added(opt("compensation_completed_at", T::Int64), 1),
                        added(opt("compensation_error", T::Text), 1)}},
  };
}

// Helper for build_indexes: an index is non-unique unless the caller passes true.
Index index(std::string_view name, std::string_view table, std::vector<ddl::IndexColumn> columns,
            bool unique = false) {
  return Index{.name = name, .table = table, .columns = std::move(columns), .unique = unique};
}

// The first number of each pair is the creating migration: seven indexes come from 1, one from 2
// and one from 3.
std::vector<WorkflowIndex> build_indexes() {
  return {
      {1, index("idx_wf_def_name_version", "workflow_definitions", {{"name"}, {"version"}}, true)},
      {1, index("idx_wf_node_run_name", "workflow_nodes", {{"run_id"}, {"node_name"}}, true)},
      {1, index("idx_wf_def_name", "workflow_definitions", {{"name"}})},
      {1, index("idx_wf_run_def", "workflow_runs", {{"definition_id"}})},
      {1, index("idx_wf_run_state", "workflow_runs", {{"state"}})},
      {1, index("idx_wf_node_run", "workflow_nodes", {{"run_id"}})},
      {1, index("idx_wf_node_status", "workflow_nodes", {{"run_id"}, {"status"}})},
      {2, index("idx_workflow_runs_created_at", "workflow_runs", {{"created_at"}})},
      {3, index("idx_workflow_runs_namespace_created_at", "workflow_runs", {{"namespace"}, {"created_at"}})},
  };
}

}  // namespace

const std::vector<Table>& workflow_tables() {
  // Built once, on the first call, with C++'s thread-safe static initialisation; the reference
  // stays valid until the program ends.
  static const std::vector<Table> tables = build_tables();
  return tables;
}

// A linear scan of the three tables by exact name. workflow_table("workflow_runs") returns the
// second table, and any other text throws.
const Table& workflow_table(std::string_view name) {
  for (const Table& t : workflow_tables()) {
    if (t.name == name) return t;
  }
  throw std::out_of_range("no workflow table " + std::string(name));
}

const std::vector<WorkflowIndex>& workflow_indexes() {
  // The same once-only static as workflow_tables.
  static const std::vector<WorkflowIndex> indexes = build_indexes();
  return indexes;
}

}  // namespace tarvel::schema
