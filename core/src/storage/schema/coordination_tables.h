// The five coordination tables as the query layer sees them, each column
// with the SQL type it is bound and read with, in declaration order:
//
//   distributed_locks  one lease per lock name; the lock lapses at
//                      expires_at (Unix milliseconds)
//   rate_limits        one token bucket per key; tokens, max_tokens and
//                      refill_rate (tokens per second) are float8
//   queue_state        the paused mark of a queue
//   dashboard_settings the key/value settings store
//   job_dependencies   one edge per row: job_id waits for depends_on_job_id
//
// `all` is each table's whole-row select list and INSERT column order.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

struct DistributedLocksTable : TableRef {
  constexpr DistributedLocksTable() : TableRef("distributed_locks") {}
  static constexpr Column lock_name{"distributed_locks", "lock_name", SqlType::Text, false};
  static constexpr Column owner_id{"distributed_locks", "owner_id", SqlType::Text, false};
  static constexpr Column acquired_at{"distributed_locks", "acquired_at", SqlType::Int64, false};
  static constexpr Column expires_at{"distributed_locks", "expires_at", SqlType::Int64, false};
  static constexpr std::array<Column, 4> all{lock_name, owner_id, acquired_at, expires_at};
};
inline constexpr DistributedLocksTable distributed_locks;

struct RateLimitsTable : TableRef {
  constexpr RateLimitsTable() : TableRef("rate_limits") {}
  static constexpr Column key{"rate_limits", "key", SqlType::Text, false};
  static constexpr Column tokens{"rate_limits", "tokens", SqlType::Float64, false};
  static constexpr Column max_tokens{"rate_limits", "max_tokens", SqlType::Float64, false};
  static constexpr Column refill_rate{"rate_limits", "refill_rate", SqlType::Float64, false};
  static constexpr Column last_refill{"rate_limits", "last_refill", SqlType::Int64, false};
  static constexpr std::array<Column, 5> all{key, tokens, max_tokens, refill_rate, last_refill};
};
inline constexpr RateLimitsTable rate_limits;

struct QueueStateTable : TableRef {
  constexpr QueueStateTable() : TableRef("queue_state") {}
  static constexpr Column queue_name{"queue_state", "queue_name", SqlType::Text, false};
  static constexpr Column paused{"queue_state", "paused", SqlType::Bool, false};
  static constexpr Column paused_at{"queue_state", "paused_at", SqlType::Int64, true};
  static constexpr std::array<Column, 3> all{queue_name, paused, paused_at};
};
inline constexpr QueueStateTable queue_state;

struct DashboardSettingsTable : TableRef {
  constexpr DashboardSettingsTable() : TableRef("dashboard_settings") {}
  static constexpr Column key{"dashboard_settings", "key", SqlType::Text, false};
  static constexpr Column value{"dashboard_settings", "value", SqlType::Text, false};
  static constexpr Column updated_at{"dashboard_settings", "updated_at", SqlType::Int64, false};
  static constexpr std::array<Column, 3> all{key, value, updated_at};
};
inline constexpr DashboardSettingsTable dashboard_settings;

struct JobDependenciesTable : TableRef {
  constexpr JobDependenciesTable() : TableRef("job_dependencies") {}
  static constexpr Column id{"job_dependencies", "id", SqlType::Text, false};
  static constexpr Column job_id{"job_dependencies", "job_id", SqlType::Text, false};
  static constexpr Column depends_on_job_id{"job_dependencies", "depends_on_job_id", SqlType::Text, false};
  static constexpr std::array<Column, 3> all{id, job_id, depends_on_job_id};
};
inline constexpr JobDependenciesTable job_dependencies;

}  // namespace tarvel::sql
