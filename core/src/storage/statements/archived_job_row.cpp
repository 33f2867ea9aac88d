/*
 * Converts jobs to and from rows of archived_jobs and reads listing rows from a query.
 * archived_job_row moves the owned fields out of its by-value Job. job_from_archived_row reuses
 * the listing conversion through a base-class reference, then adds payload and result. The
 * static_asserts tie each reader's column count to the table's select list at compile time.
 */
#include "storage/statements/archived_job_row.h"

#include <utility>

#include "model/row_conversions.h"
#include "storage/sql/row_reader.h"
#include "storage/schema/archived_jobs_table.h"

namespace tarvel {

ArchivedJobRow archived_job_row(Job job) {
  ArchivedJobRow row;
  row.id = std::move(job.id);
  row.queue = std::move(job.queue);
  row.task_name = std::move(job.task_name);
  row.payload = std::move(job.payload);
  row.status = static_cast<int32_t>(job.status);
  row.priority = job.priority;
  row.created_at = job.created_at;
  row.scheduled_at = job.scheduled_at;
  row.started_at = job.started_at;
  row.completed_at = job.completed_at;
  row.retry_count = job.retry_count;
  row.max_retries = job.max_retries;
  row.result = std::move(job.result);
  row.error = std::move(job.error);
  row.timeout_ms = job.timeout_ms;
  row.unique_key = std::move(job.unique_key);
  row.progress = job.progress;
  row.metadata = std::move(job.metadata);
  row.notes = std::move(job.notes);
  // The flag is stored as an integer, 0 or 1.
  row.cancel_requested = job.cancel_requested ? 1 : 0;
  row.expires_at = job.expires_at;
  row.result_ttl_ms = job.result_ttl_ms;
  row.namespace_ = std::move(job.namespace_);
  return row;
}

Job job_from_archived_row(ArchivedJobRow row) {
  // Only the listing columns move out; payload and result stay put.
  ArchivedJobListRow& listed = row;
  // Moving through the base reference leaves payload and result, members of the derived part,
  // intact for the next two lines.
  Job job = job_from_archived_list_row(std::move(listed));
  job.payload = std::move(row.payload);
  job.result = std::move(row.result);
  return job;
}

// Invariant: each row type reads exactly the columns of its select list.
static_assert(std::tuple_size_v<decltype(ArchivedJobListRowReader::columns())> ==
              sql::ArchivedJobsTable::listing.size());
// If a column is added to the table's list without one here, the build fails.
static_assert(std::tuple_size_v<decltype(ArchivedJobRow::columns())> ==
              sql::ArchivedJobsTable::all.size());

std::vector<ArchivedJobListRow> load_archived_job_list_rows(sql::SqlConnection& conn,
                                                            const sql::Statement& stmt) {
  std::vector<ArchivedJobListRow> rows;
  auto take = [&rows](const sql::RowView& r) {
    // decode_row reads by position, so the order in columns() must match the select list.
    ArchivedJobListRowReader read = sql::decode_row<ArchivedJobListRowReader>(r);
    rows.push_back(std::move(static_cast<ArchivedJobListRow&>(read)));
  };
  // query calls take once per row; if it throws, the rows already read are discarded with it.
  conn.query(stmt, take);
  return rows;
}

}  // namespace tarvel
