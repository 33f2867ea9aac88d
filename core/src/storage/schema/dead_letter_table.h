// The `dead_letter` table: one row per dead-lettered job.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

// Each Column repeats "dead_letter" as its table text. The builder's check_table compares that
// text with TableRef::name() and refuses a column whose text differs.
struct DeadLetterTable : TableRef {
  constexpr DeadLetterTable() : TableRef("dead_letter") {}
  // A true fourth argument marks a column that may be NULL. Nine of the 21 may: error, metadata,
  // notes, result_ttl_ms, namespace, topic, subscription_name, origin_job_id and job_metadata.
  static constexpr Column id{"dead_letter", "id", SqlType::Text, false};
  static constexpr Column original_job_id{"dead_letter", "original_job_id", SqlType::Text, false};
  static constexpr Column queue{"dead_letter", "queue", SqlType::Text, false};
  static constexpr Column task_name{"dead_letter", "task_name", SqlType::Text, false};
  static constexpr Column payload{"dead_letter", "payload", SqlType::Bytes, false};
  static constexpr Column error{"dead_letter", "error", SqlType::Text, true};
  static constexpr Column retry_count{"dead_letter", "retry_count", SqlType::Int32, false};
  static constexpr Column failed_at{"dead_letter", "failed_at", SqlType::Int64, false};
  static constexpr Column metadata{"dead_letter", "metadata", SqlType::Text, true};
  static constexpr Column notes{"dead_letter", "notes", SqlType::Text, true};
  static constexpr Column priority{"dead_letter", "priority", SqlType::Int32, false};
  static constexpr Column max_retries{"dead_letter", "max_retries", SqlType::Int32, false};
  static constexpr Column timeout_ms{"dead_letter", "timeout_ms", SqlType::Int64, false};
  static constexpr Column result_ttl_ms{"dead_letter", "result_ttl_ms", SqlType::Int64, true};
  // Named namespace_ because namespace is a C++ keyword; the SQL name stays "namespace".
  static constexpr Column namespace_{"dead_letter", "namespace", SqlType::Text, true};
  static constexpr Column dlq_retry_count{"dead_letter", "dlq_retry_count", SqlType::Int32, false};
  static constexpr Column topic{"dead_letter", "topic", SqlType::Text, true};
  static constexpr Column subscription_name{"dead_letter", "subscription_name", SqlType::Text, true};
  static constexpr Column shed{"dead_letter", "shed", SqlType::Bool, false};
  static constexpr Column origin_job_id{"dead_letter", "origin_job_id", SqlType::Text, true};
  // A new column goes both above and into `all`, whose count, 21, is part of its type. A shorter
  // initializer list still compiles and pads with default Column{} entries.
  static constexpr Column job_metadata{"dead_letter", "job_metadata", SqlType::Text, true};

  // Every column in declaration order, which is also the INSERT order.
  static constexpr std::array<Column, 21> all{
      id,         original_job_id, queue, task_name,         payload,     error,         retry_count,
      failed_at,  metadata,        notes, priority,          max_retries, timeout_ms,    result_ttl_ms,
      namespace_, dlq_retry_count, topic, subscription_name, shed,        origin_job_id, job_metadata};
};
// The one shared object of this table, passed wherever a TableRef is expected.
inline constexpr DeadLetterTable dead_letter;

}  // namespace tarvel::sql
