// How a Job is held by the two tables that keep jobs, `jobs` and
// `archived_jobs`: its fields as column mappings (storage/sql/row_reader.h),
// in Job order, for either table's descriptor.
//
// Both tables store the status as its int4 code (read back through
// job_status_from_stored_code: an unknown code is Pending) and
// cancel_requested as an int4 flag (non-zero is true). Every other field is
// stored as it is. The groups split the shared columns around payload and
// result, the two a listing row leaves out:
//
//   listing  identity, schedule, outcome              (21 columns)
//   whole    identity, payload, schedule, result, outcome  (23 columns)
//
// `jobs` adds has_deps and debounce_key after them; the archive keeps
// neither, so a job read back from it has has_deps false and no
// debounce_key. Fields a select list does not name keep Job's defaults
// (empty payload, no result).
#pragma once

#include <tuple>

#include "model/job.h"
#include "storage/schema/jobs_table.h"
#include "storage/sql/row_reader.h"

namespace tarvel::statements::job_columns {

template <class Table>
constexpr auto identity() {
  return std::tuple{sql::field(Table::id, &Job::id), sql::field(Table::queue, &Job::queue),
                    sql::field(Table::task_name, &Job::task_name)};
}

template <class Table>
constexpr auto payload() {
  return std::tuple{sql::field(Table::payload, &Job::payload)};
}

template <class Table>
constexpr auto schedule() {
  return std::tuple{sql::field<sql::StatusCode>(Table::status, &Job::status),
                    sql::field(Table::priority, &Job::priority),
                    sql::field(Table::created_at, &Job::created_at),
                    sql::field(Table::scheduled_at, &Job::scheduled_at),
                    sql::field(Table::started_at, &Job::started_at),
                    sql::field(Table::completed_at, &Job::completed_at),
                    sql::field(Table::retry_count, &Job::retry_count),
                    sql::field(Table::max_retries, &Job::max_retries)};
}

template <class Table>
constexpr auto result() {
  return std::tuple{sql::field(Table::result, &Job::result)};
}

template <class Table>
constexpr auto outcome() {
  return std::tuple{sql::field(Table::error, &Job::error),
                    sql::field(Table::timeout_ms, &Job::timeout_ms),
                    sql::field(Table::unique_key, &Job::unique_key),
                    sql::field(Table::progress, &Job::progress),
                    sql::field(Table::metadata, &Job::metadata),
                    sql::field(Table::notes, &Job::notes),
                    sql::field<sql::IntFlag>(Table::cancel_requested, &Job::cancel_requested),
                    sql::field(Table::expires_at, &Job::expires_at),
                    sql::field(Table::result_ttl_ms, &Job::result_ttl_ms),
                    sql::field(Table::namespace_, &Job::namespace_)};
}

template <class Table>
constexpr auto listing() {
  return std::tuple_cat(identity<Table>(), schedule<Table>(), outcome<Table>());
}

template <class Table>
constexpr auto whole() {
  return std::tuple_cat(identity<Table>(), payload<Table>(), schedule<Table>(), result<Table>(),
                        outcome<Table>());
}

// has_deps and debounce_key, the two columns only `jobs` has.
constexpr auto live() {
  return std::tuple{sql::field(sql::JobsTable::has_deps, &Job::has_deps),
                    sql::field(sql::JobsTable::debounce_key, &Job::debounce_key)};
}

}  // namespace tarvel::statements::job_columns
