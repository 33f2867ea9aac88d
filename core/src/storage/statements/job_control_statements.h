// The statements of job control that the jobs and dependency vocabularies do
// not already hold: the dependency graph read one level at a time for the
// cancellation cascade, a job's error history, and the replay history.
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "model/replay_history.h"
#include "storage/sql/statement.h"
#include "storage/statements/job_errors_statements.h"

namespace tarvel::statements {

// ---- jobs: the pending rows a cancellation takes ------------------------------------
//
// A cancellation reads a pending job and then moves it to the archive. On
// PostgreSQL the read locks the row, so that a dispatch claiming the job at
// the same moment cannot have it archived while it starts running: the
// dispatch's scan (FOR UPDATE SKIP LOCKED) passes over a locked row, and a
// read that waits for a dispatch's lock re-tests the status and drops the
// now running job. SQLite writes no lock clause; the write lock its
// immediate transaction takes at BEGIN serialises the two. All three read
// the whole row (the 25 columns of Job, jobs_statements.h).

// One pending job: WHERE (("jobs"."id" = $1) AND ("jobs"."status" = $2))
// LIMIT $3 (1), then " FOR UPDATE".
sql::Statement select_jobs_pending_for_cancel(sql::Dialect d, std::string_view id);

// Up to `limit` pending jobs of one task / one queue, in no particular
// order: WHERE (("jobs"."status" = $1) AND ("jobs"."task_name" = $2))
// (queue: "jobs"."queue") LIMIT $3, then " FOR UPDATE SKIP LOCKED": rows a dispatch is claiming are
// passed over and the batch is filled from the others.
sql::Statement select_jobs_pending_of_task_for_cancel(sql::Dialect d, std::string_view task_name,
                                                      int64_t limit);
sql::Statement select_jobs_pending_of_queue_for_cancel(sql::Dialect d, std::string_view queue, int64_t limit);

// The pending jobs among an id list (a cascade group):
// WHERE ((("jobs"."id" = ANY($1)) AND ("jobs"."status" = $2)) AND
// ("jobs"."namespace" = $3)), the namespace only when given; ORDER BY id ASC (concurrent cascades lock rows
// in one order), then " FOR UPDATE". Bind the list in id_list_chunks pieces on SQLite.
sql::Statement select_jobs_pending_among_for_cancel(sql::Dialect d, std::vector<std::string> ids,
                                                    const NamespaceScope& scope);

// ---- job_dependencies -------------------------------------------------------------

// One edge as the cascade reads it: `job_id` waits for `depends_on_job_id`.
struct DependencyEdgeRow {
  std::string job_id;
  std::string depends_on_job_id;
  static constexpr auto columns() {
    return std::tuple{&DependencyEdgeRow::job_id, &DependencyEdgeRow::depends_on_job_id};
  }
};

// The edges into a list of jobs (the next level of a cascade):
// SELECT "job_dependencies"."job_id", "job_dependencies"."depends_on_job_id"
//   FROM "job_dependencies" WHERE ("job_dependencies"."depends_on_job_id" = ANY($1))
// SQLite writes IN (?, ...) and "1=0" for no ids; bind the list in
// id_list_chunks pieces there (jobs_statements.h). No order is requested.
sql::Statement select_job_dependencies_into(sql::Dialect d, std::vector<std::string> job_ids);

// ---- job_errors -----------------------------------------------------------------

// Reads one job_errors row (the five columns in table order) as a JobError.
struct JobErrorReader : JobError {
  static constexpr auto columns() { return kJobErrorRow.fields; }
};

// A job's failed attempts, oldest attempt first:
// SELECT "job_errors"."id", ..."failed_at" FROM "job_errors"
//   WHERE ("job_errors"."job_id" = $1) ORDER BY "job_errors"."attempt" ASC
sql::Statement select_job_errors_of_job(sql::Dialect d, std::string_view job_id);

// ---- replay_history ---------------------------------------------------------------

// One replay: INSERT INTO "replay_history" (the eight columns) VALUES
// ($1, ..., $8); an absent result or error is DEFAULT on PostgreSQL and
// left out with its column on SQLite.
sql::Statement insert_replay_history(sql::Dialect d, std::string_view id, std::string_view original_job_id,
                                     std::string_view replay_job_id, int64_t replayed_at,
                                     const std::optional<Bytes>& original_result,
                                     const std::optional<Bytes>& replay_result,
                                     const std::optional<std::string>& original_error,
                                     const std::optional<std::string>& replay_error);

// Reads one replay_history row (the eight columns in table order).
struct ReplayHistoryReader : ReplayHistoryEntry {
  static constexpr auto columns() {
    using R = ReplayHistoryEntry;
    return std::tuple{&R::id,
                      &R::original_job_id,
                      &R::replay_job_id,
                      &R::replayed_at,
                      &R::original_result,
                      &R::replay_result,
                      &R::original_error,
                      &R::replay_error};
  }
};

// The removal of the replays of the listed jobs (the purge of archived
// jobs): DELETE FROM "replay_history" WHERE
//   ("replay_history"."original_job_id" = ANY($1)); SQLite IN (?, ...),
//   "1=0" for no ids.
sql::Statement delete_replay_history_by_original_job_ids(sql::Dialect d, std::vector<std::string> job_ids);

// The replays of one job, newest first: the whole row, WHERE
// ("replay_history"."original_job_id" = $1) ORDER BY replayed_at DESC, then
// id DESC, so replays recorded within one millisecond still come newest
// first (ids are time-ordered).
sql::Statement select_replay_history(sql::Dialect d, std::string_view original_job_id);

}  // namespace tarvel::statements
