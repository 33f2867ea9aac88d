// Statements over the `job_steps` table (its columns: storage/schema/).
//
// One row per committed durable step of a job [id]; (job_id, seq) and
// (job_id, step_key) each occur at most once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "model/bytes.h"
#include "model/records.h"
#include "storage/schema/job_steps_table.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// One job_steps row as it is written, field for field in column order: the
// step's own id, its job's namespace and the result's length in bytes beside
// the recorded step, and the kind as its stored text ("run" or "sleep").
struct JobStepRow {
  std::string id;
  std::string job_id;
  std::optional<std::string> namespace_;
  std::string step_key;
  int32_t seq = 0;
  std::string kind;
  std::optional<Bytes> result;
  int32_t result_len = 0;
  std::optional<int64_t> wake_at;
  int64_t created_at = 0;

  bool operator==(const JobStepRow&) const = default;
  static constexpr auto columns() {
    using R = JobStepRow;
    using T = sql::JobStepsTable;
    return std::tuple{sql::field(T::id, &R::id),
                      sql::field(T::job_id, &R::job_id),
                      sql::field(T::namespace_, &R::namespace_),
                      sql::field(T::step_key, &R::step_key),
                      sql::field(T::seq, &R::seq),
                      sql::field(T::kind, &R::kind),
                      sql::field(T::result, &R::result),
                      sql::field(T::result_len, &R::result_len),
                      sql::field(T::wake_at, &R::wake_at),
                      sql::field(T::created_at, &R::created_at)};
  }
};

// A whole job_steps row read as a recorded step: Sleep exactly when the kind
// text is "sleep"; the row's id, namespace and result_len are read (and
// checked) but not carried.
inline constexpr auto kStepRecordRow = sql::row_columns<StepRecord>(std::tuple{
    sql::dropped<std::string>(sql::job_steps.id),
    sql::field(sql::job_steps.job_id, &StepRecord::job_id),
    sql::dropped<std::optional<std::string>>(sql::job_steps.namespace_),
    sql::field(sql::job_steps.step_key, &StepRecord::step_key),
    sql::field(sql::job_steps.seq, &StepRecord::seq),
    sql::field<sql::StepKindText>(sql::job_steps.kind, &StepRecord::kind),
    sql::field(sql::job_steps.result, &StepRecord::result),
    sql::dropped<int32_t>(sql::job_steps.result_len),
    sql::field(sql::job_steps.wake_at, &StepRecord::wake_at),
    sql::field(sql::job_steps.created_at, &StepRecord::created_at)});

// One committed step (or durable sleep):
// INSERT INTO "job_steps" ("id", "job_id", "namespace", "step_key", "seq",
//   "kind", "result", "result_len", "wake_at", "created_at")
//   VALUES ($1, ..., $10)
// An absent namespace, result or wake_at is DEFAULT on PostgreSQL and left
// out with its column on SQLite. A second row for the same (job_id, seq) or
// (job_id, step_key) fails on the table's unique indexes.
sql::Statement insert_job_steps(sql::Dialect d, const JobStepRow& row);

// DELETE FROM "job_steps" WHERE ("job_steps"."job_id" = $1)
sql::Statement delete_job_steps_by_job_id(sql::Dialect d, std::string_view job_id);

}  // namespace tarvel::statements
