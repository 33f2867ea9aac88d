// The `archived_jobs` table as the query layer sees it: finished jobs moved
// out of `jobs`, 23 columns in declaration order.
//
// Invariant: the columns are exactly the first 22 columns of `jobs` (same
// names, types and nullability, same order), then `namespace`. The `jobs`
// columns has_deps, topic, subscription_name and debounce_key do not exist
// here. `cancel_requested` is an int4 flag (0 or 1), not a boolean.
//
// Select lists:
//   all      the whole row, 23 columns (statements: kArchivedJobRow)
//   listing  the listing row, 21 columns: all but payload and result
//            (statements: kArchivedJobListRow)
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

struct ArchivedJobsTable : TableRef {
  constexpr ArchivedJobsTable() : TableRef("archived_jobs") {}

  static constexpr Column id{"archived_jobs", "id", SqlType::Text, false};
  static constexpr Column queue{"archived_jobs", "queue", SqlType::Text, false};
  static constexpr Column task_name{"archived_jobs", "task_name", SqlType::Text, false};
  static constexpr Column payload{"archived_jobs", "payload", SqlType::Bytes, false};
  static constexpr Column status{"archived_jobs", "status", SqlType::Int32, false};
  static constexpr Column priority{"archived_jobs", "priority", SqlType::Int32, false};
  static constexpr Column created_at{"archived_jobs", "created_at", SqlType::Int64, false};
  static constexpr Column scheduled_at{"archived_jobs", "scheduled_at", SqlType::Int64, false};
  static constexpr Column started_at{"archived_jobs", "started_at", SqlType::Int64, true};
  static constexpr Column completed_at{"archived_jobs", "completed_at", SqlType::Int64, true};
  static constexpr Column retry_count{"archived_jobs", "retry_count", SqlType::Int32, false};
  static constexpr Column max_retries{"archived_jobs", "max_retries", SqlType::Int32, false};
  static constexpr Column result{"archived_jobs", "result", SqlType::Bytes, true};
  static constexpr Column error{"archived_jobs", "error", SqlType::Text, true};
  static constexpr Column timeout_ms{"archived_jobs", "timeout_ms", SqlType::Int64, false};
  static constexpr Column unique_key{"archived_jobs", "unique_key", SqlType::Text, true};
  static constexpr Column progress{"archived_jobs", "progress", SqlType::Int32, true};
  static constexpr Column metadata{"archived_jobs", "metadata", SqlType::Text, true};
  static constexpr Column notes{"archived_jobs", "notes", SqlType::Text, true};
  static constexpr Column cancel_requested{"archived_jobs", "cancel_requested", SqlType::Int32, false};
  static constexpr Column expires_at{"archived_jobs", "expires_at", SqlType::Int64, true};
  static constexpr Column result_ttl_ms{"archived_jobs", "result_ttl_ms", SqlType::Int64, true};
  static constexpr Column namespace_{"archived_jobs", "namespace", SqlType::Text, true};

  // Every column, in declaration order: the whole-row select list and the
  // INSERT column order.
  static constexpr std::array<Column, 23> all{id,         queue,         task_name,   payload,
                                              status,     priority,      created_at,  scheduled_at,
                                              started_at, completed_at,  retry_count, max_retries,
                                              result,     error,         timeout_ms,  unique_key,
                                              progress,   metadata,      notes,       cancel_requested,
                                              expires_at, result_ttl_ms, namespace_};

  // The listing row: every column but payload and result, in the same order.
  static constexpr std::array<Column, 21> listing{
      id,         queue,        task_name,   status,           priority,   created_at,    scheduled_at,
      started_at, completed_at, retry_count, max_retries,      error,      timeout_ms,    unique_key,
      progress,   metadata,     notes,       cancel_requested, expires_at, result_ttl_ms, namespace_};
};

inline constexpr ArchivedJobsTable archived_jobs;

}  // namespace tarvel::sql
