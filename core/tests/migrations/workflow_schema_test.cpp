// The workflow tables: the statements of the four workflow migrations in
// both dialects, written out here from the tables' definition rather than
// copied from the writer, and the schema a database holds after them, read
// back from the database itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_readback.h"
#include "storage/migrations/workflow_migrations.h"

namespace tarvel::testing {
namespace {

using Tol = StatementTolerance;

// One migration's expected name and its statements in emission order; each statement pairs the SQL
// text with the tolerance the migration list must attach to it.
struct Golden {
  const char* version;
  std::vector<MigrationStatement> statements;
};

// The SQLite statements in the order up() must emit them. Times are integer and dag_data is blob
// here. The ADD COLUMN statements carry no IF NOT EXISTS, and it is these that are marked
// DuplicateColumn, as the DROP COLUMN of 0004 is marked NoSuchColumn; every CREATE is Strict.
const std::vector<Golden> kSqliteStatements = {
    {"0001_workflow_initial",
     {{R"(CREATE TABLE IF NOT EXISTS "workflow_definitions" ("id" text NOT NULL PRIMARY KEY, "name" text NOT NULL, "version" integer NOT NULL DEFAULT 1, "dag_data" blob NOT NULL, "step_metadata" text NOT NULL, "created_at" integer NOT NULL))",
       Tol::Strict},
      {R"(CREATE TABLE IF NOT EXISTS "workflow_runs" ("id" text NOT NULL PRIMARY KEY, "definition_id" text NOT NULL, "params" text, "state" text NOT NULL DEFAULT 'pending', "started_at" integer, "completed_at" integer, "error" text, "parent_run_id" text, "parent_node_name" text, "created_at" integer NOT NULL))",
       Tol::Strict},
      {R"(CREATE TABLE IF NOT EXISTS "workflow_nodes" ("id" text NOT NULL PRIMARY KEY, "run_id" text NOT NULL, "node_name" text NOT NULL, "job_id" text, "status" text NOT NULL DEFAULT 'pending', "result_hash" text, "fan_out_count" integer, "fan_in_data" text, "started_at" integer, "completed_at" integer, "error" text))",
       Tol::Strict},
      {R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_wf_def_name_version" ON "workflow_definitions" ("name", "version"))",
       Tol::Strict},
      {R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_wf_node_run_name" ON "workflow_nodes" ("run_id", "node_name"))",
       Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_def_name" ON "workflow_definitions" ("name"))", Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_run_def" ON "workflow_runs" ("definition_id"))", Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_run_state" ON "workflow_runs" ("state"))", Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_node_run" ON "workflow_nodes" ("run_id"))", Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_node_status" ON "workflow_nodes" ("run_id", "status"))",
       Tol::Strict},
      {R"(ALTER TABLE "workflow_nodes" ADD COLUMN "compensation_job_id" text)", Tol::DuplicateColumn},
      {R"(ALTER TABLE "workflow_nodes" ADD COLUMN "compensation_started_at" integer)", Tol::DuplicateColumn},
      {R"(ALTER TABLE "workflow_nodes" ADD COLUMN "compensation_completed_at" integer)", Tol::DuplicateColumn},
      {R"(ALTER TABLE "workflow_nodes" ADD COLUMN "compensation_error" text)", Tol::DuplicateColumn}}},
    {"0002_workflow_indexes",
     {{R"(CREATE INDEX IF NOT EXISTS "idx_workflow_runs_created_at" ON "workflow_runs" ("created_at"))",
       Tol::Strict}}},
    {"0003_workflow_run_namespace",
     {{R"(ALTER TABLE "workflow_runs" ADD COLUMN "namespace" text)", Tol::DuplicateColumn},
      {R"(CREATE INDEX IF NOT EXISTS "idx_workflow_runs_namespace_created_at" ON "workflow_runs" ("namespace", "created_at"))",
       Tol::Strict}}},
    {"0004_workflow_drop_fan_in_data",
     {{R"(ALTER TABLE "workflow_nodes" DROP COLUMN "fan_in_data")", Tol::NoSuchColumn}}},
};

// The same statements for PostgreSQL, in the same order and with the same tolerances. They differ
// from the SQLite list only in bytea for dag_data, bigint for every time column, and IF NOT EXISTS
// or IF EXISTS on the ADD and DROP COLUMN statements.
const std::vector<Golden> kPgStatements = {
    {"0001_workflow_initial",
     {{R"(CREATE TABLE IF NOT EXISTS "workflow_definitions" ("id" text NOT NULL PRIMARY KEY, "name" text NOT NULL, "version" integer NOT NULL DEFAULT 1, "dag_data" bytea NOT NULL, "step_metadata" text NOT NULL, "created_at" bigint NOT NULL))",
       Tol::Strict},
      {R"(CREATE TABLE IF NOT EXISTS "workflow_runs" ("id" text NOT NULL PRIMARY KEY, "definition_id" text NOT NULL, "params" text, "state" text NOT NULL DEFAULT 'pending', "started_at" bigint, "completed_at" bigint, "error" text, "parent_run_id" text, "parent_node_name" text, "created_at" bigint NOT NULL))",
       Tol::Strict},
      {R"(CREATE TABLE IF NOT EXISTS "workflow_nodes" ("id" text NOT NULL PRIMARY KEY, "run_id" text NOT NULL, "node_name" text NOT NULL, "job_id" text, "status" text NOT NULL DEFAULT 'pending', "result_hash" text, "fan_out_count" integer, "fan_in_data" text, "started_at" bigint, "completed_at" bigint, "error" text))",
       Tol::Strict},
      {R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_wf_def_name_version" ON "workflow_definitions" ("name", "version"))",
       Tol::Strict},
      {R"(CREATE UNIQUE INDEX IF NOT EXISTS "idx_wf_node_run_name" ON "workflow_nodes" ("run_id", "node_name"))",
       Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_def_name" ON "workflow_definitions" ("name"))", Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_run_def" ON "workflow_runs" ("definition_id"))", Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_run_state" ON "workflow_runs" ("state"))", Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_node_run" ON "workflow_nodes" ("run_id"))", Tol::Strict},
      {R"(CREATE INDEX IF NOT EXISTS "idx_wf_node_status" ON "workflow_nodes" ("run_id", "status"))",
       Tol::Strict},
      {R"(ALTER TABLE "workflow_nodes" ADD COLUMN IF NOT EXISTS "compensation_job_id" text)",
       Tol::DuplicateColumn},
      {R"(ALTER TABLE "workflow_nodes" ADD COLUMN IF NOT EXISTS "compensation_started_at" bigint)",
       Tol::DuplicateColumn},
      {R"(ALTER TABLE "workflow_nodes" ADD COLUMN IF NOT EXISTS "compensation_completed_at" bigint)",
       Tol::DuplicateColumn},
      {R"(ALTER TABLE "workflow_nodes" ADD COLUMN IF NOT EXISTS "compensation_error" text)",
       Tol::DuplicateColumn}}},
    {"0002_workflow_indexes",
     {{R"(CREATE INDEX IF NOT EXISTS "idx_workflow_runs_created_at" ON "workflow_runs" ("created_at"))",
       Tol::Strict}}},
    {"0003_workflow_run_namespace",
     {{R"(ALTER TABLE "workflow_runs" ADD COLUMN IF NOT EXISTS "namespace" text)", Tol::DuplicateColumn},
      {R"(CREATE INDEX IF NOT EXISTS "idx_workflow_runs_namespace_created_at" ON "workflow_runs" ("namespace", "created_at"))",
       Tol::Strict}}},
    {"0004_workflow_drop_fan_in_data",
     {{R"(ALTER TABLE "workflow_nodes" DROP COLUMN IF EXISTS "fan_in_data")", Tol::NoSuchColumn}}},
};

// Compares the migration list with the golden lists for each dialect: the number of migrations,
// each name, and each statement by position, so a reordered, renamed or extra statement fails
// here. SCOPED_TRACE labels every failure with dialect and version.
TEST(WorkflowMigrationList, StatementsOfBothDialects) {
  for (Dialect d : {Dialect::Sqlite, Dialect::Postgres}) {
    SCOPED_TRACE(d == Dialect::Sqlite ? "sqlite" : "postgres");
    const std::vector<Golden>& golden = d == Dialect::Sqlite ? kSqliteStatements : kPgStatements;
    // Each migration produces the statements for the requested dialect through up(d), so one list
    // serves both golden tables.
    const auto list = workflow_migrations();
    ASSERT_EQ(list.size(), golden.size());
    size_t total = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(golden[i].version);
      EXPECT_EQ(list[i]->name(), golden[i].version);
      const auto statements = list[i]->up(d);
      // ASSERT ends the test on a count mismatch, before the indexed comparison below could read
      // past either list.
      ASSERT_EQ(statements.size(), golden[i].statements.size());
      for (size_t s = 0; s < statements.size(); ++s) EXPECT_EQ(statements[s], golden[i].statements[s]) << s;
      total += statements.size();
    }
    // 14 statements in 0001 (three tables, two unique and five plain indexes, four added columns),
    // 1 in 0002, 2 in 0003 and 1 in 0004 give 18.
    EXPECT_EQ(total, 18u);
  }
}

// The three tables after the four migrations, and their bookkeeping table.
const std::pair<const char*, const char*> kWorkflowTables[] = {
    {"workflow_definitions",
     "id text PK, name text NN, version int32 =1, dag_data bytes NN, step_metadata text NN, created_at int64 "
     "NN"},
    {"workflow_runs",
     "id text PK, definition_id text NN, params text, state text ='pending', started_at int64, completed_at "
     "int64, error text, parent_run_id text, parent_node_name text, created_at int64 NN, namespace text"},
    {"workflow_nodes",
     "id text PK, run_id text NN, node_name text NN, job_id text, status text ='pending', result_hash text, "
     "fan_out_count int32, started_at int64, completed_at int64, error text, compensation_job_id text, "
     "compensation_started_at int64, compensation_completed_at int64, compensation_error text"},
    {"workflow_schema_migrations", "version text PK, applied_at int64 NN"},
};

// The four version names in migration order; both run() and the bookkeeping table are expected to
// report exactly this list.
std::vector<std::string> workflow_names() {
  return {"0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
          "0004_workflow_drop_fan_in_data"};
}

// Reads the versions recorded in the workflow bookkeeping table, sorted as text; the zero-padded
// number prefixes make that sort the migration order.
std::vector<std::string> recorded(sql::SqlConnection& conn) {
  return strings(conn, "SELECT version FROM workflow_schema_migrations ORDER BY version");
}

// Each index as "name on table (columns) [unique]".
std::vector<std::string> index_shapes(sql::SqlConnection& conn) {
  // Builds each index's shape from the engine's own catalog rather than from the migration text,
  // so the comparison sees the schema the database holds.
  std::vector<std::string> out;
  for (const std::string& name : index_names(conn)) {
    if (conn.dialect() == Dialect::Sqlite) {
      const std::string table =
          strings(conn, "SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'")
              .at(0);
      std::string columns;
      for (const std::string& c :
           strings(conn, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno")) {
        // Joins the columns with ", ": columns a then b give "a, b", the first column taking no
        // separator.
        columns += (columns.empty() ? "" : ", ") + c;
      }
      const bool unique =
          count(conn, "SELECT \"unique\" FROM pragma_index_list('" + table + "') WHERE name = '" + name + "'");
      out.push_back(name + " on " + table + " (" + columns + ")" + (unique ? " unique" : ""));
    } else {
      // "CREATE [UNIQUE] INDEX name ON schema.table USING btree (columns)"
      const std::string def = strings(conn,
                                      "SELECT indexdef::text FROM pg_indexes WHERE schemaname = "
                                      "current_schema() AND indexname = '" +
                                          name + "'")
                                  .at(0);
      // PostgreSQL: parses pg_indexes.indexdef. For "CREATE UNIQUE INDEX x ON public.t USING btree
      // (a, b)" the table is the text between the first '.' after " ON " and " USING btree (",
      // which gives t.
      const size_t on = def.find(" ON ");
      const size_t dot = def.find('.', on);
      const size_t using_at = def.find(" USING btree (", dot);
      // rfind from position 0 can only match at the start, so this is a prefix test.
      const bool unique = def.rfind("CREATE UNIQUE INDEX", 0) == 0;
      // A definition in any other form, for example with a method other than btree, is kept as an
      // "unreadable" entry so the list comparison fails and shows it.
      if (on == std::string::npos || dot == std::string::npos || using_at == std::string::npos) {
        out.push_back("unreadable: " + def);
        continue;
      }
      const std::string table = def.substr(dot + 1, using_at - dot - 1);
      // 14 is the length of " USING btree ("; subtracting one more drops the closing parenthesis,
      // so "... USING btree (a, b)" yields "a, b".
      const std::string columns = def.substr(using_at + 14, def.size() - using_at - 15);
      out.push_back(name + " on " + table + " (" + columns + ")" + (unique ? " unique" : ""));
    }
  }
  return out;
}

// Expected shapes in ascending name order, and the comparison is order-sensitive. The nine are the
// two unique and five plain indexes of 0001 plus one from 0002 and one from 0003.
const std::vector<std::string> kWorkflowIndexes = {
    "idx_wf_def_name on workflow_definitions (name)",
    "idx_wf_def_name_version on workflow_definitions (name, version) unique",
    "idx_wf_node_run on workflow_nodes (run_id)",
    "idx_wf_node_run_name on workflow_nodes (run_id, node_name) unique",
    "idx_wf_node_status on workflow_nodes (run_id, status)",
    "idx_wf_run_def on workflow_runs (definition_id)",
    "idx_wf_run_state on workflow_runs (state)",
    "idx_workflow_runs_created_at on workflow_runs (created_at)",
    "idx_workflow_runs_namespace_created_at on workflow_runs (namespace, created_at)",
};

// Parameterised over the SQL store kinds; conn() and pg() come from the MigrationDbTest base.
class WorkflowSchemaDb : public MigrationDbTest {};

// On a fresh database the first run applies all four versions in order and leaves the tables,
// columns and indexes listed above.
TEST_P(WorkflowSchemaDb, FreshDatabaseGetsTheFourVersionsOnce) {
  EXPECT_EQ(run(conn(), workflow_migrations(), kWorkflowVersionsTable), workflow_names());
  EXPECT_EQ(recorded(conn()), workflow_names());
  expect_tables(conn(), kWorkflowTables);
  EXPECT_EQ(index_shapes(conn()), kWorkflowIndexes);
  // The workflow list keeps to its own bookkeeping table.
  EXPECT_EQ(count(conn(), pg() ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                                 "current_schema() AND table_name = 'schema_migrations'"
                               : "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_migrations'"),
            0);

  // A second run applies nothing and records no further rows, so a rerun leaves the database
  // unchanged.
  EXPECT_TRUE(run(conn(), workflow_migrations(), kWorkflowVersionsTable).empty());
  EXPECT_EQ(recorded(conn()), workflow_names());

  // The defaults a row written without them reads back.
  exec(conn(), "INSERT INTO workflow_definitions (id, name, dag_data, step_metadata, created_at) VALUES "
               "('d1', 'n', " + std::string(pg() ? "'\\x7b7d'::bytea" : "X'7B7D'") + ", '{}', 1)");
  // Each insert leaves out a defaulted column: version in workflow_definitions, state in
  // workflow_runs, status in workflow_nodes. The definition row above gives dag_data as a two-byte
  // literal in each dialect's own blob syntax.
  exec(conn(), "INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ('r1', 'd1', 2)");
  exec(conn(), "INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n1', 'r1', 'a')");
  // The CAST reads version as BIGINT in both dialects; the default gives 1.
  EXPECT_EQ(count(conn(), "SELECT CAST(version AS BIGINT) FROM workflow_definitions"), 1);
  EXPECT_EQ(strings(conn(), "SELECT state FROM workflow_runs"), std::vector<std::string>{"pending"});
  EXPECT_EQ(strings(conn(), "SELECT status FROM workflow_nodes"), std::vector<std::string>{"pending"});
}

// Workflow tables that earlier builds made before the bookkeeping existed.
TEST_P(WorkflowSchemaDb, TablesOfEarlierBuildsPassEveryVersion) {
  // One pre-existing workflow_nodes table: a label for SCOPED_TRACE and the CREATE statement that
  // made it.
  struct Layout {
    const char* what;
    const char* nodes;
  };
  // Both layouts use bigint and integer, which SQLite also accepts. The first already has the
  // compensation columns and still has fan_in_data; the second has neither the compensation
  // columns nor fan_in_data.
  const Layout layouts[] = {
      {"compensation columns present, fan_in_data kept",
       "CREATE TABLE workflow_nodes (id text NOT NULL PRIMARY KEY, run_id text NOT NULL, node_name text NOT "
       "NULL, job_id text, status text NOT NULL DEFAULT 'pending', result_hash text, fan_out_count integer, "
       "fan_in_data text, started_at bigint, completed_at bigint, error text, compensation_job_id text, "
       "compensation_started_at bigint, compensation_completed_at bigint, compensation_error text)"},
      {"no fan_in_data ever",
       "CREATE TABLE workflow_nodes (id text NOT NULL PRIMARY KEY, run_id text NOT NULL, node_name text NOT "
       "NULL, job_id text, status text NOT NULL DEFAULT 'pending', result_hash text, fan_out_count integer, "
       "started_at bigint, completed_at bigint, error text)"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    // Dropping the bookkeeping table makes every version run again against the hand-made table.
    // Any workflow_definitions or workflow_runs left from an earlier pass stay, and the IF NOT
    // EXISTS creates leave them unchanged.
    exec(conn(), "DROP TABLE IF EXISTS workflow_nodes");
    exec(conn(), "DROP TABLE IF EXISTS workflow_schema_migrations");
    exec(conn(), layout.nodes);
    // This row must survive the run, which shows workflow_nodes is altered in place rather than
    // recreated.
    exec(conn(), "INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n1', 'r1', 'a')");
    // On the first layout SQLite's ADD COLUMN fails for each existing compensation column, and on
    // the second the DROP of fan_in_data finds no column. All four versions must still be
    // reported, under the DuplicateColumn and NoSuchColumn marks of those statements.
    EXPECT_EQ(run(conn(), workflow_migrations(), kWorkflowVersionsTable), workflow_names());
    EXPECT_EQ(recorded(conn()), workflow_names());
    EXPECT_EQ(strings(conn(), "SELECT id FROM workflow_nodes"), std::vector<std::string>{"n1"});
    const auto columns = actual_columns(conn(), "workflow_nodes");
    std::vector<std::string> names;
    for (const ColumnInfo& c : columns) names.push_back(c.name);
    // Both layouts must end with the same columns in the same order: fan_in_data gone, and the
    // compensation columns last, whether the CREATE made them or 0001 added them.
    EXPECT_EQ(names, (std::vector<std::string>{"id", "run_id", "node_name", "job_id", "status", "result_hash",
                                               "fan_out_count", "started_at", "completed_at", "error",
                                               "compensation_job_id", "compensation_started_at",
                                               "compensation_completed_at", "compensation_error"}));
  }
}

// Runs every WorkflowSchemaDb test once per store kind in kSqlStoreKinds, with test names from
// store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, WorkflowSchemaDb, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
