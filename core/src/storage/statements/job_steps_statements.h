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
#include "model/namespace_scope.h"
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
    sql::dropped<std::string>(sql::job_steps.id), sql::field(sql::job_steps.job_id, &StepRecord::job_id),
    sql::dropped<std::optional<std::string>>(sql::job_steps.namespace_),
    sql::field(sql::job_steps.step_key, &StepRecord::step_key),
    sql::field(sql::job_steps.seq, &StepRecord::seq),
    sql::field<sql::StepKindText>(sql::job_steps.kind, &StepRecord::kind),
    sql::field(sql::job_steps.result, &StepRecord::result), sql::dropped<int32_t>(sql::job_steps.result_len),
    sql::field(sql::job_steps.wake_at, &StepRecord::wake_at),
    sql::field(sql::job_steps.created_at, &StepRecord::created_at)});

// The step recorded at one position, as a run step's recording compares it.
struct RecordedRunStepRow {
  std::string step_key;
  std::string kind;
  std::optional<Bytes> result;
  static constexpr auto columns() {
    return std::tuple{&RecordedRunStepRow::step_key, &RecordedRunStepRow::kind, &RecordedRunStepRow::result};
  }
};

// The step recorded at one position, as a sleep step's recording compares it.
struct RecordedSleepStepRow {
  std::string step_key;
  std::string kind;
  std::optional<int64_t> wake_at;
  static constexpr auto columns() {
    return std::tuple{&RecordedSleepStepRow::step_key, &RecordedSleepStepRow::kind,
                      &RecordedSleepStepRow::wake_at};
  }
};

// Every recorded step of a job in sequence order, read as kStepRecordRow:
// SELECT (the whole row) FROM "job_steps" WHERE ("job_steps"."job_id" = $1)
//   ORDER BY "job_steps"."seq" ASC
// A namespace (broad reading) adds its condition after the job's:
//   WHERE (("job_steps"."job_id" = $1) AND ("job_steps"."namespace" = $2))
// so rows recorded without a namespace are then left out. No LIMIT.
sql::Statement select_job_steps_by_job(sql::Dialect d, std::string_view job_id, const NamespaceScope& scope);

// The result bytes stored for a job so far, NULL when it has no step:
// SELECT sum("job_steps"."result_len") FROM "job_steps"
//   WHERE ("job_steps"."job_id" = $1) LIMIT $2 (1). Read as optional int8.
sql::Statement select_job_steps_result_bytes(sql::Dialect d, std::string_view job_id);

// SELECT COUNT(*) FROM "job_steps" WHERE ("job_steps"."job_id" = $1)
sql::Statement count_job_steps_by_job(sql::Dialect d, std::string_view job_id);

// The position at which a key is recorded, if it is:
// SELECT "job_steps"."seq" FROM "job_steps" WHERE (("job_steps"."job_id" = $1)
//   AND ("job_steps"."step_key" = $2)) LIMIT $3 (1). Read as int4.
sql::Statement select_job_steps_seq_by_key(sql::Dialect d, std::string_view job_id,
                                           std::string_view step_key);

// The step recorded at a position, for a run step (key, kind, result) and
// for a sleep step (key, kind, wake_at):
// SELECT "job_steps"."step_key", "job_steps"."kind", "job_steps"."result"
//   FROM "job_steps" WHERE (("job_steps"."job_id" = $1) AND
//   ("job_steps"."seq" = $2)) LIMIT $3 (1)
sql::Statement select_job_steps_run_at(sql::Dialect d, std::string_view job_id, int32_t seq);
sql::Statement select_job_steps_sleep_at(sql::Dialect d, std::string_view job_id, int32_t seq);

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

// SELECT "job_steps"."job_id" FROM "job_steps" LIMIT $1 (1): a row when the
// table holds any.
sql::Statement select_job_steps_any(sql::Dialect d);

}  // namespace tarvel::statements
