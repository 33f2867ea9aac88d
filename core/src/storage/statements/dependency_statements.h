// The statements over `job_dependencies`, built for one dialect: one row per
// edge, job_id waiting for depends_on_job_id.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sql/statement.h"

namespace tarvel::statements {

// One edge of a new job, written after the job's own row in the same
// transaction, one statement per dependency in the order of the job's list
// (never a multi-row VALUES list):
// INSERT INTO "job_dependencies" ("id", "job_id", "depends_on_job_id")
//   VALUES ($1, $2, $3); `id` is a fresh UUID v7 of the caller's.
sql::Statement insert_job_dependencies(sql::Dialect d, std::string_view id, std::string_view job_id,
                                       std::string_view depends_on_job_id);

// The jobs a job waits for:
// SELECT depends_on_job_id FROM "job_dependencies" WHERE (job_id = $1).
// Rows: one text each.
sql::Statement select_job_dependencies_of_job(sql::Dialect d, std::string_view job_id);

// The jobs that wait for a job (also the cascade of a cancelled or dead job):
// SELECT job_id FROM "job_dependencies" WHERE (depends_on_job_id = $1).
// Rows: one text each.
sql::Statement select_job_dependencies_dependents(sql::Dialect d, std::string_view job_id);

// The most ids one edge purge takes: the same chunk is bound twice, so a
// SQLite statement holds at most 900 binds.
inline constexpr size_t kDependencyPurgeChunk = 450;

// Every edge touching one of the purged jobs, on either end:
// DELETE FROM "job_dependencies"
//   WHERE ((job_id = ANY($1)) OR (depends_on_job_id = ANY($2)))
// with the ids bound to both lists; SQLite writes IN (?, ...) per list, and
// "(1=0) OR (1=0)" for no ids. Callers pass at most kDependencyPurgeChunk
// ids per statement.
sql::Statement delete_job_dependencies_by_job_ids(sql::Dialect d, const std::vector<std::string>& ids);

}  // namespace tarvel::statements
