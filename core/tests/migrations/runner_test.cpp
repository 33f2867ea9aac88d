// The migration runner on real databases of both dialects: bookkeeping,
// ordering, duplicates, failures part-way and SQLite's tolerated failures.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/time.h"
#include "migration_fixtures.h"

namespace tarvel::testing {
namespace {

using sql::Dialect;

// Wraps a statement with StatementTolerance::Strict, so any database error it raises fails its
// migration; case 0003 below shows that an error excused under another tolerance is not excused
// under Strict.
MigrationStatement strict(std::string text) {
  return {std::move(text), StatementTolerance::Strict};
}

// One row of a bookkeeping table. columns() maps the struct's fields to the SELECT's columns by
// position, so its order must match the column list in version_rows.
struct VersionRow {
  std::string version;
  int64_t applied_at = 0;
  static constexpr auto columns() { return std::tuple{&VersionRow::version, &VersionRow::applied_at}; }
};

class MigrationRunnerDb : public MigrationDbTest {};

// Rows are ordered by version, so the check at 181 also requires core_names() to already be in
// sorted order. The table name is pasted into the SQL text, so only fixed names are passed.
std::vector<VersionRow> version_rows(sql::SqlConnection& conn,
                                     const std::string& table = "schema_migrations") {
  return conn.load<VersionRow>(
      sql::Statement{"SELECT version, applied_at FROM " + table + " ORDER BY version", {}, false});
}

// Counts only the connection's own tables. On PostgreSQL the count is limited to current_schema(),
// which PgSchema sets to the test's schema, so tables in other schemas on the same server are not
// seen.
bool has_table(sql::SqlConnection& conn, const std::string& name) {
  const std::string q =
      conn.dialect() == Dialect::Sqlite
          ? "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'"
          : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
            "current_schema() AND table_name = '" +
                name + "'";
  return count(conn, q) > 0;
}

TEST_P(MigrationRunnerDb, RecordsEveryVersionOnce) {
  sql::SqlConnection& conn = this->conn();
  {
    // The pin lasts only for this block, so the first run stamps every row with 1700000000123 and
    // the later runs are not pinned.
    ScopedClockPin pin(1700000000123);
    EXPECT_EQ(run(conn, core_migrations()), core_names());
  }
  const auto rows = version_rows(conn);
  // 18 is the length of the core list; a new core migration means changing this and the count at
  // 185.
  ASSERT_EQ(rows.size(), 18u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].version, core_names()[i]);
    EXPECT_EQ(rows[i].applied_at, 1700000000123);
  }
  // A second run finds every version recorded and applies nothing.
  EXPECT_TRUE(run(conn, core_migrations()).empty());
  EXPECT_EQ(version_rows(conn).size(), 18u);

  // Re-running every migration over its own effect (all version rows gone)
  // fails nowhere and records them again.
  exec(conn, "DELETE FROM schema_migrations");
  // With all bookkeeping rows deleted, each core migration runs again over a schema that already
  // holds its effect, and each must succeed.
  EXPECT_EQ(run(conn, core_migrations()), core_names());
}

TEST_P(MigrationRunnerDb, OrdersRefusesDuplicatesAndIgnoresUnknownRows) {
  sql::SqlConnection& conn = this->conn();
  ListedMigration late("0010_late", {strict("CREATE TABLE late_t (id integer)")});
  ListedMigration early("0002_early", {strict("CREATE TABLE early_t (id integer)")});
  ListedMigration prefix("0002", {strict("CREATE TABLE prefix_t (id integer)")});
  // The list is given as late, early, prefix and is applied in sorted version order, so "0002"
  // comes before "0002_early" and both come before "0010_late". The separate table test_versions
  // keeps these rows apart from schema_migrations.
  const Migration* list[] = {&late, &early, &prefix};
  // A name that is a prefix of another sorts first.
  EXPECT_EQ(run(conn, list, "test_versions"), (std::vector<std::string>{"0002", "0002_early", "0010_late"}));

  ListedMigration dup_a("0003_dup", {strict("CREATE TABLE dup_a (id integer)")});
  ListedMigration dup_b("0003_dup", {strict("CREATE TABLE dup_b (id integer)")});
  ListedMigration fresh("0001_fresh", {strict("CREATE TABLE fresh_t (id integer)")});
  // "0001_fresh" sorts first, yet it is not applied: the duplicate check runs after the
  // bookkeeping table is created (214) but before any migration is applied (215-217).
  const Migration* dups[] = {&dup_a, &fresh, &dup_b};
  try {
    run(conn, dups, "other_versions");
    ADD_FAILURE() << "duplicate accepted";
  } catch (const QueueError& e) {
    // A duplicate is reported as a Config error, and its message carries the "config error: "
    // prefix and the repeated version.
    EXPECT_EQ(e.kind(), QueueErrorKind::Config);
    EXPECT_EQ(e.message(), "config error: duplicate migration version: 0003_dup");
  }
  // The bookkeeping table exists; nothing was applied.
  EXPECT_TRUE(has_table(conn, "other_versions"));
  EXPECT_TRUE(version_rows(conn, "other_versions").empty());
  EXPECT_FALSE(has_table(conn, "fresh_t"));
  EXPECT_FALSE(has_table(conn, "dup_a"));

  // Versions recorded but absent from the list cause no error.
  const Migration* only_late[] = {&late};
  // test_versions already holds 0002, 0002_early and 0010_late. Only 0010_late is listed, so
  // nothing is applied and the two unlisted rows are passed over.
  EXPECT_TRUE(run(conn, only_late, "test_versions").empty());
}

// m3 fails on its third statement. The checks require its table and row to be undone while m1 and
// m2 stay recorded, m4 and m5 never run, and the connection is left outside any transaction.
TEST_P(MigrationRunnerDb, FailurePartWayKeepsEarlierVersions) {
  sql::SqlConnection& conn = this->conn();
  ListedMigration m1("0001_a", {strict("CREATE TABLE t1 (id integer)")});
  ListedMigration m2("0002_b", {strict("CREATE TABLE t2 (id integer)")});
  ListedMigration m3("0003_c",
                     {strict("CREATE TABLE t3 (id integer)"), strict("INSERT INTO t3 (id) VALUES (1)"),
                      strict("INSERT INTO missing_table (id) VALUES (1)")});
  ListedMigration m4("0004_d", {strict("CREATE TABLE t4 (id integer)")});
  ListedMigration m5("0005_e", {strict("CREATE TABLE t5 (id integer)")});
  const Migration* list[] = {&m1, &m2, &m3, &m4, &m5};
  try {
    run(conn, list);
    ADD_FAILURE() << "the failing statement passed";
  } catch (const QueueError& e) {
    // The failing statement's database error comes back as a Storage error whose message names the
    // missing table.
    EXPECT_EQ(e.kind(), QueueErrorKind::Storage);
    EXPECT_NE(e.message().find("missing_table"), std::string::npos) << e.message();
  }
  const auto rows = version_rows(conn);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].version, "0001_a");
  EXPECT_EQ(rows[1].version, "0002_b");
  EXPECT_TRUE(has_table(conn, "t2"));
  EXPECT_FALSE(has_table(conn, "t3"));
  EXPECT_FALSE(has_table(conn, "t4"));
  EXPECT_FALSE(conn.in_transaction());
}

// Runs on SQLite only, with no store parameter, because the tolerance rules tested here apply to
// SQLite statements.
TEST(MigrationRunner, SqliteToleratesOnlyTheNamedFailure) {
  SqliteDb db;
  auto& conn = db.conn();
  exec(conn, "CREATE TABLE t (a integer, b integer)");
  // Column a already exists in t, so adding it again raises a duplicate-column error, which that
  // statement's tolerance excuses.
  const ddl::Column a{.name = "a", .type = ddl::ColumnType::Int32};

  // A duplicate added column and a missing dropped column count as success,
  // and the migration's later statements still run.
  ListedMigration ok("0001_ok", {migration_add_column(Dialect::Sqlite, "t", a),
                                 migration_drop_column(Dialect::Sqlite, "t", "nope"),
                                 strict("CREATE TABLE after_tolerated (id integer)")});
  const Migration* first[] = {&ok};
  // The migration is recorded even though two of its statements failed, and the statement after
  // them still runs (264).
  EXPECT_EQ(run(conn, first), std::vector<std::string>{"0001_ok"});
  EXPECT_TRUE(has_table(conn, "after_tolerated"));

  struct Case {
    const char* name;
    MigrationStatement statement;
    const char* message;
  };
  // Each case's error falls outside its tolerance. Adding a column to a missing table gives "no
  // such table", which the add-column tolerance does not cover. A Strict duplicate column is not
  // excused. The NoSuchColumn tolerance does not excuse a duplicate column.
  const Case failing[] = {
      {"0002_add_to_missing_table", migration_add_column(Dialect::Sqlite, "missing", a),
       "no such table: missing"},
      // The same error under Strict is not excused.
      {"0003_strict_duplicate", strict("ALTER TABLE t ADD COLUMN b integer"), "duplicate column name: b"},
      {"0004_wrong_phrase",
       {"ALTER TABLE t ADD COLUMN b integer", StatementTolerance::NoSuchColumn},
       "duplicate column name: b"},
  };
  for (const Case& c : failing) {
    // Each case is a one-statement migration whose version sorts after 0001_ok, so only that
    // case's statement runs.
    ListedMigration m(c.name, {c.statement});
    const Migration* list[] = {&m};
    try {
      run(conn, list);
      ADD_FAILURE() << c.name << " passed";
    } catch (const QueueError& e) {
      // SQLite's own message comes back with the "storage error: " prefix.
      EXPECT_EQ(e.message(), std::string("storage error: ") + c.message) << c.name;
    }
  }
  // Of the four versions tried, only 0001_ok was recorded.
  EXPECT_EQ(version_rows(conn).size(), 1u);
}

// Runs the suite once for each kind in kSqlStoreKinds, with test names made by store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, MigrationRunnerDb, ::testing::ValuesIn(kSqlStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
