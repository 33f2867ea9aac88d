// Golden texts of the statements that move finished jobs to the archive,
// and of the execution-claim and step statements they use.
#include <gtest/gtest.h>

#include "storage/statements/archive_statements.h"
#include "storage/statements/execution_claims_statements.h"
#include "storage/statements/job_steps_statements.h"

namespace tarvel::statements {
namespace {

using sql::Dialect;
using sql::SqlType;

// The same 23 columns serve as both the INSERT target list and the SELECT list of the bulk copy,
// so values move column for column by position. The Job fields has_deps and debounce_key have no
// column here, so the copy carries neither.
const std::string kColumns =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, completed_at, "
    "retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, notes, "
    "cancel_requested, expires_at, result_ttl_ms, namespace";

// Every bulk statement below takes the cut-off 77 as its one and only bind, typed Int64. That
// holds even where the condition sits inside a subquery, because the condition refers to that bind
// once.
void expect_cutoff_bind(const sql::Statement& s) {
  ASSERT_EQ(s.binds.size(), 1u);
  EXPECT_EQ(s.binds[0].type(), SqlType::Int64);
  EXPECT_EQ(s.binds[0].as_int64(), 77);
}

TEST(ArchiveStatements, BulkCopyAndRemovalAreWrittenByHand) {
  // The finished statuses are written into the text as literals, not bound, which keeps the
  // cut-off the single bind. Status 3 is not in the list, so rows with that status are never
  // copied or deleted by these statements.
  EXPECT_EQ(finished_status_list(), "2, 4, 5");
  // PostgreSQL numbers the placeholder $1. The SQLite text uses the numbered form ?1 rather than a
  // bare ?, unlike the builder-made statements in the next test.
  const std::string pg_cond = "status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < $1";
  const std::string lite_cond = "status IN (2, 4, 5) AND completed_at IS NOT NULL AND completed_at < ?1";

  // On PostgreSQL, ON CONFLICT (id) DO NOTHING skips a job whose id is already archived instead of
  // failing the whole copy. SQLite gets the same effect from INSERT OR IGNORE.
  auto copy = insert_archived_jobs_finished_before(Dialect::Postgres, 77);
  EXPECT_EQ(copy.text, "INSERT INTO archived_jobs (" + kColumns + ") SELECT " + kColumns +
                           " FROM jobs WHERE " + pg_cond + " ON CONFLICT (id) DO NOTHING");
  expect_cutoff_bind(copy);
  copy = insert_archived_jobs_finished_before(Dialect::Sqlite, 77);
  EXPECT_EQ(copy.text, "INSERT OR IGNORE INTO archived_jobs (" + kColumns + ") SELECT " + kColumns +
                           " FROM jobs WHERE " + lite_cond);
  expect_cutoff_bind(copy);

  // The delete repeats the copy's exact condition, so it targets the same rows the copy selected.
  EXPECT_EQ(delete_jobs_finished_before(Dialect::Postgres, 77).text, "DELETE FROM jobs WHERE " + pg_cond);
  EXPECT_EQ(delete_jobs_finished_before(Dialect::Sqlite, 77).text, "DELETE FROM jobs WHERE " + lite_cond);
  expect_cutoff_bind(delete_jobs_finished_before(Dialect::Sqlite, 77));

  // These deletes find their rows through a subquery on jobs. They therefore only match while the
  // finished jobs still exist, that is, before delete_jobs_finished_before removes them.
  EXPECT_EQ(delete_job_steps_of_finished_before(Dialect::Postgres, 77).text,
            "DELETE FROM job_steps WHERE job_id IN (SELECT id FROM jobs WHERE " + pg_cond + ")");
  EXPECT_EQ(delete_execution_claims_of_finished_before(Dialect::Sqlite, 77).text,
            "DELETE FROM execution_claims WHERE job_id IN (SELECT id FROM jobs WHERE " + lite_cond + ")");
  expect_cutoff_bind(delete_execution_claims_of_finished_before(Dialect::Postgres, 77));
}

// The per-job deletes come from the statement builder. It quotes identifiers and qualifies each
// column with its table, and uses a bare ? on SQLite where PostgreSQL uses $1.
TEST(ArchiveStatements, PerJobDeletesOfStepsAndClaims) {
  const auto steps = delete_job_steps_by_job_id(Dialect::Postgres, "j");
  EXPECT_EQ(steps.text, "DELETE FROM \"job_steps\" WHERE (\"job_steps\".\"job_id\" = $1)");
  EXPECT_EQ(delete_job_steps_by_job_id(Dialect::Sqlite, "j").text,
            "DELETE FROM `job_steps` WHERE (`job_steps`.`job_id` = ?)");
  EXPECT_EQ(steps.binds.at(0).as_text(), "j");
  EXPECT_EQ(delete_execution_claims_by_job_id(Dialect::Postgres, "j").text,
            "DELETE FROM \"execution_claims\" WHERE (\"execution_claims\".\"job_id\" = $1)");
  EXPECT_EQ(delete_execution_claims_by_job_id(Dialect::Sqlite, "j").text,
            "DELETE FROM `execution_claims` WHERE (`execution_claims`.`job_id` = ?)");
}

// PostgreSQL binds the whole id list as one TextArray behind = ANY($1), so its text does not
// change with the list's length. SQLite expands one ? per id, so its bind count equals the list
// size, two here.
TEST(ExecutionClaimsStatements, ClaimedIdsAmongAList) {
  const auto pg = select_execution_claims_job_ids(Dialect::Postgres, {"a", "b"});
  EXPECT_EQ(pg.text,
            "SELECT \"execution_claims\".\"job_id\" FROM \"execution_claims\" WHERE "
            "(\"execution_claims\".\"job_id\" = ANY($1))");
  EXPECT_EQ(pg.binds.at(0).type(), SqlType::TextArray);
  const auto lite = select_execution_claims_job_ids(Dialect::Sqlite, {"a", "b"});
  EXPECT_EQ(
      lite.text,
      "SELECT `execution_claims`.`job_id` FROM `execution_claims` WHERE (`execution_claims`.`job_id` IN "
      "(?, ?))");
  EXPECT_EQ(lite.binds.size(), 2u);
}

}  // namespace
}  // namespace tarvel::statements
