// The job-control statements over job_dependencies, job_errors and
// replay_history: golden texts with their binds in both dialects, the
// history tables' descriptors against the migrated schema, and each
// statement run on migrated stores of both dialects.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "migrated_store.h"
#include "statement_golden.h"
#include "storage/schema/core_schema.h"
#include "storage/schema/history_tables.h"
#include "storage/statements/dependency_statements.h"
#include "storage/statements/job_control_statements.h"
#include "storage/statements/jobs_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlValue;
using testing::dialect_param_name;
using testing::expect_both;
using testing::expect_statement;
using testing::MigratedStoreTest;
using testing::qualified_list;

const std::string kReplayColumns =
    qualified_list("replay_history", {"id", "original_job_id", "replay_job_id", "replayed_at",
                                      "original_result", "replay_result", "original_error", "replay_error"});

const std::string kJobsRowList =
    qualified_list("jobs", {"id",          "queue",         "task_name",    "payload",    "status",
                            "priority",    "created_at",    "scheduled_at", "started_at", "completed_at",
                            "retry_count", "max_retries",   "result",       "error",      "timeout_ms",
                            "unique_key",  "progress",      "metadata",     "notes",      "cancel_requested",
                            "expires_at",  "result_ttl_ms", "namespace",    "has_deps",   "debounce_key"});

// The single-job cancel read differs between dialects only in its trailing FOR UPDATE. SQLite gets
// the same text put through sqlite_spelling, with identical binds. Status 0 is the pending status,
// as the database test below shows: job a with status 0 is found and job b with status 1 is not.
TEST(JobControlText, PendingReadsOfACancellationLockOnPostgresOnly) {
  const std::string one = "SELECT " + kJobsRowList +
                          " FROM \"jobs\" WHERE ((\"jobs\".\"id\" = $1) AND (\"jobs\".\"status\" = $2)) "
                          "LIMIT $3";
  // Binds follow the WHERE order: the id, then the status, then the LIMIT. The limit of a one-row
  // read travels as an int64 bind rather than as literal text.
  const std::vector<SqlValue> one_binds{SqlValue::text("j"), SqlValue::int32(0), SqlValue::int64(1)};
  expect_statement(select_jobs_pending_for_cancel(Dialect::Postgres, "j"), one + " FOR UPDATE", one_binds);
  expect_statement(select_jobs_pending_for_cancel(Dialect::Sqlite, "j"), testing::sqlite_spelling(one),
                   one_binds);

  // The task and queue variants share one text shape and differ only in the compared column. Their
  // binds put the status before the key value, the reverse of the single-job read. On Postgres
  // they add SKIP LOCKED, so a reader passes over rows another transaction holds instead of
  // waiting for them.
  for (const bool by_task : {true, false}) {
    const char* column = by_task ? "task_name" : "queue";
    // The lambda captures by_task by reference, so it must be called within the same loop
    // iteration, as it is on both lines below.
    auto build = [&](Dialect d) {
      return by_task ? select_jobs_pending_of_task_for_cancel(d, "t", 500)
                     : select_jobs_pending_of_queue_for_cancel(d, "t", 500);
    };
    const std::string text = "SELECT " + kJobsRowList +
                             " FROM \"jobs\" WHERE ((\"jobs\".\"status\" = $1) AND (\"jobs\".\"" + column +
                             "\" = $2)) LIMIT $3";
    const std::vector<SqlValue> binds{SqlValue::int32(0), SqlValue::text("t"), SqlValue::int64(500)};
    expect_statement(build(Dialect::Postgres), text + " FOR UPDATE SKIP LOCKED", binds);
    expect_statement(build(Dialect::Sqlite), testing::sqlite_spelling(text), binds);
  }

  // Postgres binds the whole id list as one text array through = ANY($1), with the namespace as a
  // third term. Rows are ordered by id before FOR UPDATE, so every caller takes the row locks in
  // the same order.
  const std::string among = "SELECT " + kJobsRowList +
                            " FROM \"jobs\" WHERE (((\"jobs\".\"id\" = ANY($1)) AND "
                            "(\"jobs\".\"status\" = $2)) AND (\"jobs\".\"namespace\" = $3)) "
                            "ORDER BY \"jobs\".\"id\" ASC FOR UPDATE";
  expect_statement(select_jobs_pending_among_for_cancel(Dialect::Postgres, {"a", "b"}, "n"), among,
                   {SqlValue::text_array({"a", "b"}), SqlValue::int32(0), SqlValue::text("n")});
  // With no namespace the namespace term disappears instead of becoming an IS NULL test. SQLite
  // gets one placeholder per id, so the text changes with the list length. Like every SQLite IN
  // list in this file, it is marked not cacheable.
  expect_statement(select_jobs_pending_among_for_cancel(Dialect::Sqlite, {"a", "b"}, std::nullopt),
                   "SELECT " + testing::sqlite_spelling(kJobsRowList) +
                       " FROM `jobs` WHERE ((`jobs`.`id` IN (?, ?)) AND (`jobs`.`status` = ?)) "
                       "ORDER BY `jobs`.`id` ASC",
                   {SqlValue::text("a"), SqlValue::text("b"), SqlValue::int32(0)},
                   /*cacheable=*/false);
}

// Reads the edges whose depends_on_job_id is in the list, that is, the jobs waiting on any listed
// job.
TEST(JobControlText, DependencyEdgesIntoAListOfJobs) {
  const std::string pg =
      "SELECT \"job_dependencies\".\"job_id\", \"job_dependencies\".\"depends_on_job_id\" FROM "
      "\"job_dependencies\" WHERE (\"job_dependencies\".\"depends_on_job_id\" = ANY($1))";
  expect_statement(select_job_dependencies_into(Dialect::Postgres, {"a", "b"}), pg,
                   {SqlValue::text_array({"a", "b"})});
  expect_statement(select_job_dependencies_into(Dialect::Sqlite, {"a", "b"}),
                   "SELECT `job_dependencies`.`job_id`, `job_dependencies`.`depends_on_job_id` FROM "
                   "`job_dependencies` WHERE (`job_dependencies`.`depends_on_job_id` IN (?, ?))",
                   {SqlValue::text("a"), SqlValue::text("b")}, /*cacheable=*/false);
  // An empty list becomes the always-false WHERE (1=0) with no binds. Unlike the list texts, it
  // keeps the default cacheability, since its text never varies.
  expect_statement(select_job_dependencies_into(Dialect::Sqlite, {}),
                   "SELECT `job_dependencies`.`job_id`, `job_dependencies`.`depends_on_job_id` FROM "
                   "`job_dependencies` WHERE (1=0)",
                   {});
}

// Ascending attempt gives oldest-first order. JobControlDb.ErrorHistoryDecodesInAttemptOrder
// checks that this order holds on real rows inserted out of order.
TEST(JobControlText, ErrorHistoryOldestAttemptFirst) {
  expect_both([](Dialect d) { return select_job_errors_of_job(d, "j"); },
              "SELECT " + qualified_list("job_errors", {"id", "job_id", "attempt", "error", "failed_at"}) +
                  " FROM \"job_errors\" WHERE (\"job_errors\".\"job_id\" = $1) ORDER BY "
                  "\"job_errors\".\"attempt\" ASC",
              {SqlValue::text("j")});
}

// With every optional value present, both dialects list all eight columns and bind eight values.
TEST(JobControlText, ReplayInsertLeavesAbsentValuesOut) {
  // The binds follow the column order: id, original job, replay job, replayed_at, then the two
  // results and the two errors.
  const std::vector<SqlValue> full{SqlValue::text("r1"), SqlValue::text("o"),       SqlValue::text("c"),
                                   SqlValue::int64(5),   SqlValue::bytes(Bytes{1}), SqlValue::bytes(Bytes{2}),
                                   SqlValue::text("e1"), SqlValue::text("e2")};
  expect_both(
      [](Dialect d) {
        return insert_replay_history(d, "r1", "o", "c", 5, Bytes{1}, Bytes{2}, std::string("e1"),
                                     std::string("e2"));
      },
      "INSERT INTO \"replay_history\" (\"id\", \"original_job_id\", \"replay_job_id\", "
      "\"replayed_at\", \"original_result\", \"replay_result\", \"original_error\", "
      "\"replay_error\") VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
      full);

  // As a replay records itself: the original's result, no replay outcome yet.
  auto partial = [](Dialect d) {
    return insert_replay_history(d, "r1", "o", "c", 5, Bytes{1}, std::nullopt, std::nullopt, std::nullopt);
  };
  // Only the five present values are bound in either dialect, so the two texts must still line up
  // with the same bind list.
  const std::vector<SqlValue> binds{SqlValue::text("r1"), SqlValue::text("o"), SqlValue::text("c"),
                                    SqlValue::int64(5), SqlValue::bytes(Bytes{1})};
  // Postgres keeps all eight columns and writes DEFAULT in place of each absent value.
  expect_statement(partial(Dialect::Postgres),
                   "INSERT INTO \"replay_history\" (\"id\", \"original_job_id\", \"replay_job_id\", "
                   "\"replayed_at\", \"original_result\", \"replay_result\", \"original_error\", "
                   "\"replay_error\") VALUES ($1, $2, $3, $4, $5, DEFAULT, DEFAULT, DEFAULT)",
                   binds);
  // SQLite instead drops the absent columns from both the column list and the VALUES list.
  expect_statement(partial(Dialect::Sqlite),
                   "INSERT INTO `replay_history` (`id`, `original_job_id`, `replay_job_id`, "
                   "`replayed_at`, `original_result`) VALUES (?, ?, ?, ?, ?)",
                   binds);
}

// Orders newest replayed_at first and breaks ties by descending id. In the round-trip test, r3 and
// r2 share replayed_at 7, so r3 comes first.
TEST(JobControlText, ReplayHistoryNewestFirst) {
  expect_both([](Dialect d) { return select_replay_history(d, "o"); },
              "SELECT " + kReplayColumns +
                  " FROM \"replay_history\" WHERE (\"replay_history\".\"original_job_id\" = $1) "
                  "ORDER BY \"replay_history\".\"replayed_at\" DESC, \"replay_history\".\"id\" DESC",
              {SqlValue::text("o")});
}

// Each descriptor names exactly the schema's columns, in declaration order,
// with the same bind types and nullability.
TEST(JobControlText, HistoryDescriptorsMatchTheSchema) {
  auto check = [](std::string_view table, std::span<const sql::Column> columns) {
    SCOPED_TRACE(std::string(table));
    // Looks up the migrated schema's own declaration of the table by name, so the descriptor is
    // compared against the real schema.
    const ddl::Table& schema = schema::core_table(table);
    // This is an ASSERT rather than an EXPECT so that a count mismatch stops the check before the
    // loop indexes past the end of schema.columns.
    ASSERT_EQ(columns.size(), schema.columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      const ddl::Column& c = schema.columns[i];
      EXPECT_EQ(columns[i].table, table);
      EXPECT_EQ(columns[i].name, c.name);
      EXPECT_EQ(columns[i].nullable, c.nullability == ddl::Nullability::Nullable) << c.name;
      // Schema types collapse onto bind types as follows. Text maps to Text. Bytes and Bytes1 both
      // map to Bytes. Int32 maps to Int32. Any other column type is expected to bind as Int64.
      const bool text = c.type == ddl::ColumnType::Text;
      const bool bytes = c.type == ddl::ColumnType::Bytes || c.type == ddl::ColumnType::Bytes1;
      const sql::SqlType want = text                               ? sql::SqlType::Text
                                : bytes                            ? sql::SqlType::Bytes
                                : c.type == ddl::ColumnType::Int32 ? sql::SqlType::Int32
                                                                   : sql::SqlType::Int64;
      EXPECT_EQ(columns[i].type, want) << c.name;
    }
  };
  check("job_errors", sql::job_errors.all);
  check("replay_history", sql::replay_history.all);
}

// Runs each statement on a migrated store of the dialect under test.
class JobControlDb : public MigratedStoreTest {
 protected:
  // Asserts that exactly one row was inserted, so a silently ignored insert fails the test here
  // rather than in a later read.
  void add_edge(const char* id, const char* job, const char* depends_on) {
    ASSERT_EQ(conn().execute(insert_job_dependencies(d(), id, job, depends_on)), 1);
  }
};

// Job a has dependents b and c, and b has dependent d. The edge x→y is unrelated and must not be
// returned.
TEST_P(JobControlDb, EdgesIntoAListOfJobs) {
  add_edge("e1", "b", "a");
  add_edge("e2", "c", "a");
  add_edge("e3", "d", "b");
  add_edge("e4", "x", "y");
  auto edges = conn().load<DependencyEdgeRow>(select_job_dependencies_into(d(), {"a", "b"}));
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : edges) got.emplace_back(e.job_id, e.depends_on_job_id);
  // The statement has no ORDER BY, so the pairs are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"b", "a"}, {"c", "a"}, {"d", "b"}}));
  // The empty list must return nothing on both dialects; on SQLite this is the 1=0 text.
  EXPECT_TRUE(conn().load<DependencyEdgeRow>(select_job_dependencies_into(d(), {})).empty());
}

TEST_P(JobControlDb, ErrorHistoryDecodesInAttemptOrder) {
  // Attempts are inserted in the order 3, 1, 2, so a result in attempt order cannot come from
  // insertion order.
  for (int attempt : {3, 1, 2}) {
    conn().execute(sql::raw("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e" +
                                std::to_string(attempt) + "', 'j', " + std::to_string(attempt) + ", 'boom " +
                                std::to_string(attempt) + "', " + std::to_string(attempt * 10) + ")",
                            {}, false));
  }
  auto rows = conn().load<JobErrorReader>(select_job_errors_of_job(d(), "j"));
  ASSERT_EQ(rows.size(), 3u);
  // Row i must be the attempt numbered i + 1. For example, i = 0 expects id e1, attempt 1, error
  // "boom 1" and failed_at 10.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        static_cast<const JobError&>(rows[i]),
        (JobError{"e" + std::to_string(i + 1), "j", i + 1, "boom " + std::to_string(i + 1), (i + 1) * 10}));
  }
}

// r9 belongs to another original job and must be filtered out. Of the remaining rows, r3 and r2
// share replayed_at 7 and r1 has 5, so the order is r3, r2, r1.
TEST_P(JobControlDb, ReplayRowsRoundTripWithAbsentValuesAsNull) {
  conn().execute(insert_replay_history(d(), "r1", "o", "c1", 5, Bytes{1, 0, 2}, std::nullopt, std::nullopt,
                                       std::nullopt));
  // r3 stores an empty Bytes{} as replay_result, which must come back as empty bytes rather than
  // as null.
  conn().execute(insert_replay_history(d(), "r3", "o", "c2", 7, std::nullopt, Bytes{}, std::string("was"),
                                       std::string("now")));
  conn().execute(
      insert_replay_history(d(), "r2", "o", "c3", 7, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  conn().execute(insert_replay_history(d(), "r9", "other", "c9", 9, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt));
  auto rows = conn().load<ReplayHistoryReader>(select_replay_history(d(), "o"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(static_cast<const ReplayHistoryEntry&>(rows[0]),
            (ReplayHistoryEntry{"r3", "o", "c2", 7, std::nullopt, Bytes{}, "was", "now"}));
  EXPECT_EQ(rows[1].id, "r2");
  // r1's payload has a zero byte in the middle; it must round-trip whole. Its absent values must
  // read back as nullopt.
  EXPECT_EQ(
      static_cast<const ReplayHistoryEntry&>(rows[2]),
      (ReplayHistoryEntry{"r1", "o", "c1", 5, Bytes{1, 0, 2}, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_P(JobControlDb, PendingReadsTakeOnlyPendingRows) {
  // The payload literal is spelled per dialect: an escaped bytea string on Postgres, a blob
  // literal on SQLite.
  auto insert = [&](const char* id, const char* task, const char* queue, int status, const char* ns) {
    conn().execute(sql::raw(std::string("INSERT INTO jobs (id, queue, task_name, payload, status, "
                                        "priority, created_at, scheduled_at, retry_count, "
                                        "max_retries, timeout_ms, namespace) VALUES ('") +
                                id + "', '" + queue + "', '" + task + "', " + (pg() ? "'\\x00'" : "x'00'") +
                                ", " + std::to_string(status) + ", 0, 1, 1, 0, 0, 1, " + ns + ")",
                            {}, false));
  };
  // a is pending with task t, queue q and no namespace. b is like a but running. c is pending with
  // task t, queue other and namespace n. d is pending with task u, queue q and namespace n.
  insert("a", "t", "q", 0, "NULL");
  insert("b", "t", "q", 1, "NULL");
  insert("c", "t", "other", 0, "'n'");
  insert("d", "u", "q", 0, "'n'");
  // Opened before the reads so the locking reads run inside one transaction, which also contains
  // them.
  sql::Transaction tx(conn(), sql::TxBegin::Immediate);
  auto ids = [&](const sql::Statement& s) {
    std::vector<std::string> out;
    for (Job& r : conn().load(s, kJobRow)) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(select_jobs_pending_for_cancel(d(), "a")), V{"a"});
  EXPECT_EQ(ids(select_jobs_pending_for_cancel(d(), "b")), V{});
  // Task t matches a and c, but not the running b. A limit of 1 returns just one of them.
  EXPECT_EQ(ids(select_jobs_pending_of_task_for_cancel(d(), "t", 500)), (V{"a", "c"}));
  EXPECT_EQ(ids(select_jobs_pending_of_task_for_cancel(d(), "t", 1)).size(), 1u);
  EXPECT_EQ(ids(select_jobs_pending_of_queue_for_cancel(d(), "q", 500)), (V{"a", "d"}));
  // With no namespace there is no namespace filter. The result is a, c and d: x does not exist and
  // b is not pending.
  EXPECT_EQ(ids(select_jobs_pending_among_for_cancel(d(), {"a", "b", "c", "d", "x"}, std::nullopt)),
            (V{"a", "c", "d"}));
  // Namespace n narrows the same list to c and d.
  EXPECT_EQ(ids(select_jobs_pending_among_for_cancel(d(), {"a", "b", "c", "d"}, "n")), (V{"c", "d"}));
  EXPECT_EQ(ids(select_jobs_pending_among_for_cancel(d(), {}, std::nullopt)), V{});
}

// Each JobControlDb test runs once per dialect, named by dialect_param_name.
INSTANTIATE_TEST_SUITE_P(Dialects, JobControlDb, ::testing::Values(Dialect::Sqlite, Dialect::Postgres),
                         dialect_param_name);

}  // namespace
}  // namespace tarvel::statements
