// Rows of `archived_jobs`: the whole row, which the move of a finished job
// inserts and the lookup by id reads back, and the reading of listing rows.
//
// ArchivedJobRow::columns() mirrors the whole-row select list of
// archived_jobs_table.h member for member (read by position, see
// storage/sql/row_reader.h); the row owns its data. A job keeps everything it had when it was moved except has_deps
// and debounce_key, which the archive does not hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/rows.h"
#include "storage/sql/connection.h"

namespace tarvel {

// The whole row: the listing row's columns with payload and result, which
// the select list places fourth and thirteenth (Job order).
struct ArchivedJobRow : ArchivedJobListRow {
  Bytes payload;
  std::optional<Bytes> result;

  bool operator==(const ArchivedJobRow&) const = default;

  static constexpr auto columns() {
    using R = ArchivedJobRow;
    return std::tuple{&R::id,          &R::queue,       &R::task_name,  &R::payload,
                      &R::status,      &R::priority,    &R::created_at, &R::scheduled_at,
                      &R::started_at,  &R::completed_at, &R::retry_count, &R::max_retries,
                      &R::result,      &R::error,       &R::timeout_ms, &R::unique_key,
                      &R::progress,    &R::metadata,    &R::notes,      &R::cancel_requested,
                      &R::expires_at,  &R::result_ttl_ms, &R::namespace_};
  }
};

// The archived row of a job at the moment of its move: every field as the
// job holds it (its final status, result, error and completed_at included),
// the status as its code and cancel_requested as 0 or 1. has_deps and
// debounce_key are dropped.
ArchivedJobRow archived_job_row(Job job);

// The job an archived row holds: the listing columns as
// job_from_archived_list_row reads them (has_deps false, no debounce_key),
// with payload and result.
Job job_from_archived_row(ArchivedJobRow row);

// Reads a listing row (the 21 columns of ArchivedJobsTable::listing) into an
// ArchivedJobListRow: conn.load<ArchivedJobListRowReader>(stmt).
struct ArchivedJobListRowReader : ArchivedJobListRow {
  static constexpr auto columns() {
    using R = ArchivedJobListRow;
    return std::tuple{&R::id,           &R::queue,       &R::task_name,    &R::status,
                      &R::priority,     &R::created_at,  &R::scheduled_at, &R::started_at,
                      &R::completed_at, &R::retry_count, &R::max_retries,  &R::error,
                      &R::timeout_ms,   &R::unique_key,  &R::progress,     &R::metadata,
                      &R::notes,        &R::cancel_requested, &R::expires_at, &R::result_ttl_ms,
                      &R::namespace_};
  }
};

// Runs a statement whose select list is the archived listing list and reads
// its rows, in result order, as ArchivedJobListRow. Throws the storage error
// of the connection or the row reader.
std::vector<ArchivedJobListRow> load_archived_job_list_rows(sql::SqlConnection& conn,
                                                            const sql::Statement& stmt);

}  // namespace tarvel
