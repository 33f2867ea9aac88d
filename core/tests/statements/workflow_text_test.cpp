// Golden texts of the workflow store's statements: each pinned in its "?"
// form (SQLite) and in its numbered form (PostgreSQL), with its binds and
// their types.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "statement_golden.h"
#include "storage/statements/workflow_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlType;
using sql::SqlValue;
using testing::expect_statement;
using testing::sqlite_spelling;

// The numbers of the "$n" placeholders of a PostgreSQL text, in text order.
std::vector<int> placeholder_numbers(const std::string& text) {
  // Each '$' is followed by the decimal digits after it, which are folded into one number, so "$1
  // AND $12" yields {1, 12}; a '$' with no digits after it yields 0.
  std::vector<int> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    int n = 0;
    // Checking i + 1 before reading keeps a trailing '$' inside the text; the unsigned char cast
    // avoids passing a negative char to isdigit, which is undefined.
    while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
      n = n * 10 + (text[++i] - '0');
    out.push_back(n);
  }
  return out;
}

// SQLite runs `text` as written; PostgreSQL the same text with its marks
// numbered 1, 2, ... left to right. Both bind `binds`.
void expect_both_forms(const std::function<sql::Statement(Dialect)>& build, const std::string& text,
                       const std::vector<SqlValue>& binds) {
  // Labels any failure with the expected text, so a failing case inside a table loop can be told
  // apart.
  SCOPED_TRACE(text);
  // The SQLite form is compared whole, text and binds, against the "?" text.
  expect_statement(build(Dialect::Sqlite), text, binds);
  const sql::Statement pg = build(Dialect::Postgres);
  // The PostgreSQL form must match the same text once respelled with "?" marks; its numbering is
  // checked on its own below.
  EXPECT_EQ(sqlite_spelling(pg.text), text);
  // The marks must be numbered 1..n in text order, one per bind: with three binds the text must
  // read $1, $2, $3, so a repeated or reordered number fails.
  std::vector<int> expected(binds.size());
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i) + 1;
  EXPECT_EQ(placeholder_numbers(pg.text), expected) << pg.text;
  // Both dialects bind the same values in the same order.
  EXPECT_EQ(pg.binds, binds);
}

// The columns every run SELECT returns; namespace is not among them, though the insert below
// writes it.
const std::string kRuns =
    "id, definition_id, params, state, started_at, completed_at, error, parent_run_id, parent_node_name, "
    "created_at";
// The same run columns qualified by the alias r, for listings that join workflow_definitions.
const std::string kJoinedRuns =
    "r.id, r.definition_id, r.params, r.state, r.started_at, r.completed_at, r.error, r.parent_run_id, "
    "r.parent_node_name, r.created_at";
// The fourteen node columns, in the order the node insert also writes them.
const std::string kNodes =
    "id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, completed_at, error, "
    "compensation_job_id, compensation_started_at, compensation_completed_at, compensation_error";
// The definition columns, shared by the three definition reads.
const std::string kDefinitions = "id, name, version, dag_data, step_metadata, created_at";

// A NULL typed as text: what each namespace mark binds when the store has no namespace, and also
// any absent text value.
const SqlValue kNoNamespace = SqlValue::null(SqlType::Text);
// Short builders keep the bind lists readable.
SqlValue t(const char* v) {
  return SqlValue::text(v);
}
SqlValue big(int64_t v) {
  return SqlValue::int64(v);
}

// The namespace filter "CAST(? AS TEXT) IS NULL OR namespace = ?" needs the namespace twice, so
// "a" fills both $4 and $5.
TEST(WorkflowStatementsText, RunStateUpdateNumbersItsFivePlaceholdersLeftToRight) {
  // Binds follow text order, not argument order: state, error, id, then the namespace twice.
  const sql::Statement pg =
      update_workflow_runs_state(Dialect::Postgres, "r1", "failed", std::string("boom"), "a");
  expect_statement(
      pg,
      "UPDATE workflow_runs SET state = $1, error = $2 WHERE id = $3 AND (CAST($4 AS TEXT) IS NULL OR "
      "namespace = $5)",
      {t("failed"), t("boom"), t("r1"), t("a"), t("a")});
  // An absent error writes a typed NULL; a store without a namespace binds
  // the filter's two marks to text NULL.
  expect_statement(
      update_workflow_runs_state(Dialect::Sqlite, "r1", "running", std::nullopt, NamespaceScope()),
      "UPDATE workflow_runs SET state = ?, error = ? WHERE id = ? AND (CAST(? AS TEXT) IS NULL OR "
      "namespace = ?)",
      {t("running"), kNoNamespace, t("r1"), kNoNamespace, kNoNamespace});
}

// The "state IN (...)" guard makes the update apply only while the run is still in one of the
// states it leaves.
TEST(WorkflowStatementsText, RunTransitionTestsTheStateItLeaves) {
  // With completed_at given (9), the column is set and big(9) is bound between the error and the
  // id, which pushes the id to $4.
  expect_statement(update_workflow_runs_transition(Dialect::Postgres, "r1", {"running"}, "failed",
                                                   std::string("boom"), 9, "a"),
                   "UPDATE workflow_runs SET state = $1, error = $2, completed_at = $3 WHERE id = $4 AND state IN "
                   "($5) AND (CAST($6 AS TEXT) IS NULL OR namespace = $7)",
                   {t("failed"), t("boom"), big(9), t("r1"), t("running"), t("a"), t("a")});
  // Without completed_at the column is not set; one mark per state.
  expect_both_forms(
      [](Dialect d) {
        // Two leaving states give "IN (?, ?)". The absent error still binds a text NULL rather
        // than dropping the column.
        return update_workflow_runs_transition(d, "r1", {"failed", "completed_with_failures"}, "compensating",
                                               std::nullopt, std::nullopt, NamespaceScope());
      },
      "UPDATE workflow_runs SET state = ?, error = ? WHERE id = ? AND state IN (?, ?) AND (CAST(? AS TEXT) IS "
      "NULL OR namespace = ?)",
      {t("compensating"), kNoNamespace, t("r1"), t("failed"), t("completed_with_failures"), kNoNamespace,
       kNoNamespace});
}

// The namespace check of a count uses a plain "namespace = ?" with one bind and no NULL escape,
// unlike the other statements here.
TEST(WorkflowStatementsText, ChecksAndRunStatements) {
  expect_both_forms([](Dialect d) { return count_workflow_runs_in_namespace(d, "r1", "a"); },
                    "SELECT COUNT(*) AS n FROM workflow_runs WHERE id = ? AND namespace = ?",
                    {t("r1"), t("a")});
  // The completed_at value is bound as a 64-bit integer.
  expect_both_forms([](Dialect d) { return update_workflow_runs_completed_at(d, "r1", 7, "a"); },
                    "UPDATE workflow_runs SET completed_at = ? WHERE id = ? AND (CAST(? AS TEXT) IS NULL OR "
                    "namespace = ?)",
                    {big(7), t("r1"), t("a"), t("a")});
  // An empty NamespaceScope binds text NULL to both filter marks, so the filter admits every
  // namespace.
  expect_both_forms(
      [](Dialect d) { return select_workflow_runs_by_id(d, "r1", NamespaceScope()); },
      "SELECT " + kRuns + " FROM workflow_runs WHERE id = ? AND (CAST(? AS TEXT) IS NULL OR namespace = ?)",
      {t("r1"), kNoNamespace, kNoNamespace});
  // Looking a run up by parent keeps the same two-mark namespace filter.
  expect_both_forms(
      [](Dialect d) { return select_workflow_runs_by_parent(d, "p", "a"); },
      "SELECT " + kRuns +
          " FROM workflow_runs WHERE parent_run_id = ? AND (CAST(? AS TEXT) IS NULL OR namespace = ?)",
      {t("p"), t("a"), t("a")});
}

// Absent values bind typed NULLs, never an empty text or 0; the run takes
// the store's namespace.
TEST(WorkflowStatementsText, Inserts) {
  // Typed NULLs for each absent text field and each absent time field.
  const SqlValue no_text = SqlValue::null(SqlType::Text);
  const SqlValue no_big = SqlValue::null(SqlType::Int64);
  // Fields left unset here (params, started_at, completed_at, error, parent_node_name) must bind
  // typed NULLs. The state enum is bound as its snake_case text.
  WorkflowRun run;
  run.id = "r1";
  run.definition_id = "d1";
  run.state = WorkflowState::CompletedWithFailures;
  run.parent_run_id = "p";
  run.created_at = 10;
  // The namespace is appended as an eleventh column after created_at.
  expect_both_forms(
      [&](Dialect d) { return insert_workflow_runs(d, run, "a"); },
      "INSERT INTO workflow_runs (id, definition_id, params, state, started_at, completed_at, error, "
      "parent_run_id, parent_node_name, created_at, namespace) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {t("r1"), t("d1"), no_text, t("completed_with_failures"), no_big, no_big, no_text, t("p"), no_text,
       big(10), t("a")});

  // Only compensation_started_at is set among the times, so it is the only one bound as a value.
  WorkflowNode node;
  node.id = "n1";
  node.run_id = "r1";
  node.node_name = "a[0]";
  // WaitingApproval must be spelled "waiting_approval".
  node.status = NodeStatus::WaitingApproval;
  // fan_out_count binds as a 32-bit integer, while times bind as 64-bit.
  node.fan_out_count = 4;
  node.compensation_started_at = 3;
  expect_both_forms(
      [&](Dialect d) { return insert_workflow_nodes(d, node); },
      "INSERT INTO workflow_nodes (id, run_id, node_name, job_id, status, result_hash, fan_out_count, "
      "started_at, completed_at, error, compensation_job_id, compensation_started_at, "
      "compensation_completed_at, compensation_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {t("n1"), t("r1"), t("a[0]"), no_text, t("waiting_approval"), no_text, SqlValue::int32(4), no_big,
       no_big, no_text, no_text, big(3), no_big, no_text});

  // version binds as int32 and dag_data as raw bytes. step_metadata comes from the separate "{}"
  // argument, not from the definition.
  WorkflowDefinition definition;
  definition.id = "d1";
  definition.name = "etl";
  definition.version = 3;
  definition.dag_data = Bytes{'{', '}'};
  definition.created_at = 1;
  expect_both_forms(
      [&](Dialect d) { return insert_workflow_definitions(d, definition, "{}"); },
      "INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {t("d1"), t("etl"), SqlValue::int32(3), SqlValue::bytes(Bytes{'{', '}'}), t("{}"), big(1)});
}

// Each update kind has a fixed SET clause. Status literals are written into the text and only the
// caller's values are bound, followed by run_id and node_name. For example, Complete with {5, "h"}
// binds {5, "h", "r1", "n"}.
TEST(WorkflowStatementsText, NodeUpdates) {
  using U = WorkflowNodeUpdate;
  // One update kind, the values handed to it, and the SET clause it must produce.
  struct Case {
    U update;
    std::vector<SqlValue> values;
    std::string set;
  };
  // Complete appears twice: a NULL result_hash keeps the same text and binds the NULL in its
  // place.
  const std::vector<Case> cases = {
      {U::JobId, {t("j")}, "job_id = ?"},
      {U::Fail, {t("e")}, "status = 'failed', error = ?"},
      {U::Running, {big(5)}, "status = 'running', started_at = ?"},
      {U::Complete, {big(5), t("h")}, "status = 'completed', completed_at = ?, result_hash = ?"},
      {U::Complete,
       {big(5), SqlValue::null(SqlType::Text)},
       "status = 'completed', completed_at = ?, result_hash = ?"},
      {U::Status, {t("skipped")}, "status = ?"},
      {U::Compensated, {big(5)}, "status = 'compensated', compensation_completed_at = ?"},
      {U::FanOutCount, {SqlValue::int32(3)}, "fan_out_count = ?, status = 'running'"},
      {U::Compensating,
       {t("cj"), big(5)},
       "status = 'compensating', compensation_job_id = ?, compensation_started_at = ?"},
      {U::CompensationFailed,
       {big(5), t("e")},
       "status = 'compensation_failed', compensation_completed_at = ?, compensation_error = ?"},
  };
  // Each case is checked both as a plain UPDATE and with "RETURNING node_name", and both take the
  // same binds.
  for (const Case& c : cases) {
    // Copies the case's values so run_id and node_name can be appended without altering the case.
    std::vector<SqlValue> binds = c.values;
    binds.push_back(t("r1"));
    binds.push_back(t("n"));
    expect_both_forms([&](Dialect d) { return update_workflow_nodes(d, c.update, c.values, "r1", "n"); },
                      "UPDATE workflow_nodes SET " + c.set + " WHERE run_id = ? AND node_name = ?", binds);
    expect_both_forms(
        [&](Dialect d) { return update_workflow_nodes_returning_name(d, c.update, c.values, "r1", "n"); },
        "UPDATE workflow_nodes SET " + c.set + " WHERE run_id = ? AND node_name = ? RETURNING node_name",
        binds);
  }
}

// Finalizing a fan-out parent must leave a node that already reached one of the four listed
// statuses unchanged.
TEST(WorkflowStatementsText, FanOutFinalizeIsGuardedByStatus) {
  // Appended verbatim after the node match in both finalize statements.
  const std::string guard = " AND status NOT IN ('completed', 'failed', 'skipped', 'cache_hit')";
  // The completion time 9 is bound first, before the run and node keys.
  expect_both_forms([](Dialect d) { return update_workflow_nodes_finalize_completed(d, "r1", "p", 9); },
                    "UPDATE workflow_nodes SET status = 'completed', completed_at = ? WHERE run_id = ? AND "
                    "node_name = ?" +
                        guard,
                    {big(9), t("r1"), t("p")});
  // The failure message is bound as a value, not written into the text.
  expect_both_forms(
      [](Dialect d) { return update_workflow_nodes_finalize_failed(d, "r1", "p", "fan-out child failed"); },
      "UPDATE workflow_nodes SET status = 'failed', error = ? WHERE run_id = ? AND node_name = ?" + guard,
      {t("fan-out child failed"), t("r1"), t("p")});
}

// Reads by node name, by run, by prefix and by definition key.
TEST(WorkflowStatementsText, NodeAndDefinitionReads) {
  // A node is matched by the run and name together.
  expect_both_forms([](Dialect d) { return select_workflow_nodes_by_name(d, "r1", "n"); },
                    "SELECT " + kNodes + " FROM workflow_nodes WHERE run_id = ? AND node_name = ?",
                    {t("r1"), t("n")});
  expect_both_forms([](Dialect d) { return select_workflow_nodes_by_run(d, "r1"); },
                    "SELECT " + kNodes + " FROM workflow_nodes WHERE run_id = ?", {t("r1")});
  // The prefix is compared exactly, bound twice.
  expect_both_forms(
      [](Dialect d) { return select_workflow_nodes_by_prefix(d, "r1", "p["); },
      "SELECT " + kNodes + " FROM workflow_nodes WHERE run_id = ? AND substr(node_name, 1, length(?)) = ?",
      {t("r1"), t("p["), t("p[")});
  // The version is bound as int32, matching the insert.
  expect_both_forms([](Dialect d) { return select_workflow_definitions_by_version(d, "etl", 2); },
                    "SELECT " + kDefinitions + " FROM workflow_definitions WHERE name = ? AND version = ?",
                    {t("etl"), SqlValue::int32(2)});
  // "Latest" is the highest version: the LIMIT 1 is written into the text, so only the name is
  // bound.
  expect_both_forms(
      [](Dialect d) { return select_workflow_definitions_latest(d, "etl"); },
      "SELECT " + kDefinitions + " FROM workflow_definitions WHERE name = ? ORDER BY version DESC LIMIT 1",
      {t("etl")});
  // A definition looked up by id alone takes no namespace filter.
  expect_both_forms([](Dialect d) { return select_workflow_definitions_by_id(d, "d1"); },
                    "SELECT " + kDefinitions + " FROM workflow_definitions WHERE id = ?", {t("d1")});
}

// The four forms of each listing, by which filters are given; both order
// ties of created_at by id.
TEST(WorkflowStatementsText, RunListings) {
  // The join is used only when the filter names a definition, since the name lives in
  // workflow_definitions.
  const std::string join =
      " FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id WHERE ";
  // The unjoined namespace filter.
  const std::string ns = "(CAST(? AS TEXT) IS NULL OR namespace = ?)";
  // The same filter qualified by r for the joined form.
  const std::string rns = "(CAST(? AS TEXT) IS NULL OR r.namespace = ?)";
  // id breaks created_at ties, so the order is total and pages neither skip nor repeat rows that
  // share an instant.
  const std::string joined_order = " ORDER BY r.created_at DESC, r.id DESC";
  const std::string order = " ORDER BY created_at DESC, id DESC";
  // A filter, the text up to its ordering, the filter's binds, and whether the join is expected.
  struct Case {
    WorkflowRunsFilter filter;
    std::string head;
    std::vector<SqlValue> binds;
    bool joined;
  };
  // The four combinations: name and state, name only, state only, neither. The join appears
  // exactly when a name is given.
  const std::vector<Case> cases = {
      {{"etl", "running"},
       "SELECT " + kJoinedRuns + join + "d.name = ? AND r.state = ? AND " + rns,
       {t("etl"), t("running"), t("a"), t("a")},
       true},
      {{"etl", std::nullopt},
       "SELECT " + kJoinedRuns + join + "d.name = ? AND " + rns,
       {t("etl"), t("a"), t("a")},
       true},
      {{std::nullopt, "running"},
       "SELECT " + kRuns + " FROM workflow_runs WHERE state = ? AND " + ns,
       {t("running"), t("a"), t("a")},
       false},
      {{}, "SELECT " + kRuns + " FROM workflow_runs WHERE " + ns, {t("a"), t("a")}, false},
  };
  // Offset paging: LIMIT 20 and OFFSET 40 are bound after the filter's values.
  for (const Case& c : cases) {
    std::vector<SqlValue> page = c.binds;
    page.push_back(big(20));
    page.push_back(big(40));
    expect_both_forms([&](Dialect d) { return select_workflow_runs_page(d, c.filter, "a", 20, 40); },
                      c.head + (c.joined ? joined_order : order) + " LIMIT ? OFFSET ?", page);

    // Keyset paging takes rows strictly after the cursor in (created_at DESC, id DESC) order. For
    // the cursor {100, "x"}, a row qualifies if created_at < 100, or if created_at = 100 and id <
    // "x".
    const std::string keyset = c.joined ? " AND (r.created_at < ? OR (r.created_at = ? AND r.id < ?))"
                                        : " AND (created_at < ? OR (created_at = ? AND id < ?))";
    std::vector<SqlValue> after = c.binds;
    // created_at is bound twice, then the cursor id, then the limit.
    for (const SqlValue& v : {big(100), big(100), t("x"), big(20)}) after.push_back(v);
    expect_both_forms(
        [&](Dialect d) { return select_workflow_runs_after(d, c.filter, "a", 20, KeysetCursor{100, "x"}); },
        c.head + keyset + (c.joined ? joined_order : order) + " LIMIT ?", after);
  }
  // Without a cursor: the largest instant and the empty id.
  expect_statement(
      select_workflow_runs_after(Dialect::Postgres, {}, NamespaceScope(), 5, std::nullopt),
      "SELECT " + kRuns +
          " FROM workflow_runs WHERE (CAST($1 AS TEXT) IS NULL OR namespace = $2) AND (created_at < $3 OR "
          "(created_at = $4 AND id < $5)) ORDER BY created_at DESC, id DESC LIMIT $6",
      {kNoNamespace, kNoNamespace, big(9223372036854775807), big(9223372036854775807), t(""), big(5)});
  // Owned only: without a namespace, the runs stored without one; with one,
  // the same filter as ever.
  WorkflowRunsFilter owned{.definition_name = "flow", .owned_only = true};
  // With owned_only and no namespace, the two-mark filter becomes "r.namespace IS NULL" with no
  // bind, so numbering runs from $1 to $5.
  expect_statement(
      select_workflow_runs_after(Dialect::Postgres, owned, NamespaceScope(), 5, std::nullopt),
      "SELECT " + kJoinedRuns +
          " FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id WHERE d.name = $1 AND "
          "r.namespace IS NULL AND (r.created_at < $2 OR (r.created_at = $3 AND r.id < $4)) ORDER BY "
          "r.created_at DESC, r.id DESC LIMIT $5",
      {t("flow"), big(9223372036854775807), big(9223372036854775807), t(""), big(5)});
  // With a namespace given, owned_only changes nothing: dropping the name also drops the join.
  owned.definition_name.reset();
  // An offset of 0 is still bound, not omitted.
  expect_statement(select_workflow_runs_page(Dialect::Sqlite, owned, "a", 5, 0),
                   "SELECT " + kRuns +
                       " FROM workflow_runs WHERE (CAST(? AS TEXT) IS NULL OR namespace = ?) ORDER BY "
                       "created_at DESC, id DESC LIMIT ? OFFSET ?",
                   {t("a"), t("a"), big(5), big(0)});
}

}  // namespace
}  // namespace tarvel::statements
