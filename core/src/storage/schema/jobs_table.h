// The `jobs` table as the query layer sees it: 27 columns in declaration
// order (the order of the all-columns select list), each with the SQL type it
// is bound and read with and its nullability.
//
// `cancel_requested` is a 32-bit integer flag (0 or 1), not a boolean;
// `has_deps` is a boolean. Instants are int8 Unix milliseconds, durations int8
// milliseconds.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

// Every Column repeats the table text "jobs". The builder's check_table compares it with
// TableRef::name() before any statement for this table is written.
struct JobsTable : TableRef {
  constexpr JobsTable() : TableRef("jobs") {}

  static constexpr Column id{"jobs", "id", SqlType::Text, false};
  static constexpr Column queue{"jobs", "queue", SqlType::Text, false};
  static constexpr Column task_name{"jobs", "task_name", SqlType::Text, false};
  static constexpr Column payload{"jobs", "payload", SqlType::Bytes, false};
  // Holds the JobStatus enumerator's integer (column_value casts it to int32_t), so renumbering
  // that enum changes what stored rows mean.
  static constexpr Column status{"jobs", "status", SqlType::Int32, false};
  static constexpr Column priority{"jobs", "priority", SqlType::Int32, false};
  static constexpr Column created_at{"jobs", "created_at", SqlType::Int64, false};
  static constexpr Column scheduled_at{"jobs", "scheduled_at", SqlType::Int64, false};
  static constexpr Column started_at{"jobs", "started_at", SqlType::Int64, true};
  static constexpr Column completed_at{"jobs", "completed_at", SqlType::Int64, true};
  static constexpr Column retry_count{"jobs", "retry_count", SqlType::Int32, false};
  static constexpr Column max_retries{"jobs", "max_retries", SqlType::Int32, false};
  static constexpr Column result{"jobs", "result", SqlType::Bytes, true};
  static constexpr Column error{"jobs", "error", SqlType::Text, true};
  static constexpr Column timeout_ms{"jobs", "timeout_ms", SqlType::Int64, false};
  static constexpr Column unique_key{"jobs", "unique_key", SqlType::Text, true};
  static constexpr Column progress{"jobs", "progress", SqlType::Int32, true};
  static constexpr Column metadata{"jobs", "metadata", SqlType::Text, true};
  static constexpr Column notes{"jobs", "notes", SqlType::Text, true};
  // Written by column_value(bool, IntFlag): true as 1, false as 0.
  static constexpr Column cancel_requested{"jobs", "cancel_requested", SqlType::Int32, false};
  static constexpr Column expires_at{"jobs", "expires_at", SqlType::Int64, true};
  static constexpr Column result_ttl_ms{"jobs", "result_ttl_ms", SqlType::Int64, true};
  // Named namespace_ because namespace is a C++ keyword.
  static constexpr Column namespace_{"jobs", "namespace", SqlType::Text, true};
  static constexpr Column has_deps{"jobs", "has_deps", SqlType::Bool, false};
  static constexpr Column topic{"jobs", "topic", SqlType::Text, true};
  static constexpr Column subscription_name{"jobs", "subscription_name", SqlType::Text, true};
  // A new column must also go into `all` and raise its count of 27, which is part of the array's
  // type.
  static constexpr Column debounce_key{"jobs", "debounce_key", SqlType::Text, true};

  // Every column, in declaration order.
  static constexpr std::array<Column, 27> all{id,          queue,
                                              task_name,   payload,
                                              status,      priority,
                                              created_at,  scheduled_at,
                                              started_at,  completed_at,
                                              retry_count, max_retries,
                                              result,      error,
                                              timeout_ms,  unique_key,
                                              progress,    metadata,
                                              notes,       cancel_requested,
                                              expires_at,  result_ttl_ms,
                                              namespace_,  has_deps,
                                              topic,       subscription_name,
                                              debounce_key};
};

// The one shared object of this table, passed wherever a TableRef is expected.
inline constexpr JobsTable jobs;

}  // namespace tarvel::sql
