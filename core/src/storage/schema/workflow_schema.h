// The workflow tables of the SQL stores, as data: definitions, runs and nodes
// of the workflow engine, beside the core tables in the same database file
// or PostgreSQL schema, with a version history of their own
// (workflow_migrations.h).
//
//   workflow_definitions  one row per (name, version) [id]: the step graph's
//                         JSON bytes (dag_data) and the step-metadata JSON
//                         text; version defaults to 1.
//   workflow_runs         one row per run, sub-workflow runs included [id];
//                         state holds the run state's name (default
//                         'pending'); namespace is NULL for runs stored
//                         without one.
//   workflow_nodes        one row per node of a run, fan-out children
//                         included [id]; status holds the node status's name
//                         (default 'pending').
//
// No foreign keys, CHECKs or table-level constraints: a node's run, a run's
// definition and a run's parent run are kept by the store operations alone.
// A definition is unique by (name, version) and a node by (run_id,
// node_name); nothing else is unique.
//
// How the tables came to be: "0001_workflow_initial" creates the three
// tables, workflow_nodes with a text column fan_in_data after
// fan_out_count, and adds the four compensation columns of workflow_nodes by
// ALTER TABLE; "0002_workflow_indexes" indexes runs by created_at;
// "0003_workflow_run_namespace" adds workflow_runs.namespace and its index;
// "0004_workflow_drop_fan_in_data" drops fan_in_data again. A fresh database
// so ends with 6, 11 and 14 columns, in the order the tables list them
// (fan_in_data aside).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/schema/ddl.h"

namespace tarvel::schema {

// The three tables, every column in its physical order on a fresh database,
// except that workflow_nodes still lists fan_in_data, which its CREATE TABLE
// holds and "0004" drops (kWorkflowDroppedColumn).
const std::vector<ddl::Table>& workflow_tables();

// The table of that name; throws std::out_of_range for an unknown name.
const ddl::Table& workflow_table(std::string_view name);

struct WorkflowDroppedColumn {
  std::string_view table;
  std::string_view column;
  uint8_t dropped_in;
};
inline constexpr WorkflowDroppedColumn kWorkflowDroppedColumn{"workflow_nodes", "fan_in_data", 4};

// An index and the migration that creates it.
struct WorkflowIndex {
  uint8_t since;
  ddl::Index index;
};

// The nine indexes, in statement order.
const std::vector<WorkflowIndex>& workflow_indexes();

}  // namespace tarvel::schema
