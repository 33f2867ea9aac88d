// The `circuit_breakers` table: one breaker per task [task_name]. state 0
// closed, 1 open, 2 half-open; the three instants are NULL until the breaker
// first fails, opens or half-opens.
#pragma once

#include <array>

#include "storage/sql/column.h"

namespace tarvel::sql {

// Column descriptors of circuit_breakers. Each Column repeats the table name given to TableRef,
// and the types match the table core_schema.cpp builds, where failure_count and the three
// half-open counters default to 0.
struct CircuitBreakersTable : TableRef {
  constexpr CircuitBreakersTable() : TableRef("circuit_breakers") {}
  static constexpr Column task_name{"circuit_breakers", "task_name", SqlType::Text, false};
  // state is a plain Int32 code, not an enum type. The schema default is 0, so a row inserted
  // without a state reads as closed.
  static constexpr Column state{"circuit_breakers", "state", SqlType::Int32, false};
  static constexpr Column failure_count{"circuit_breakers", "failure_count", SqlType::Int32, false};
  static constexpr Column last_failure_at{"circuit_breakers", "last_failure_at", SqlType::Int64, true};
  static constexpr Column opened_at{"circuit_breakers", "opened_at", SqlType::Int64, true};
  static constexpr Column half_open_at{"circuit_breakers", "half_open_at", SqlType::Int64, true};
  // Schema defaults: threshold 5, window_ms 60000, cooldown_ms 300000 and half_open_max_probes 5.
  static constexpr Column threshold{"circuit_breakers", "threshold", SqlType::Int32, false};
  static constexpr Column window_ms{"circuit_breakers", "window_ms", SqlType::Int64, false};
  static constexpr Column cooldown_ms{"circuit_breakers", "cooldown_ms", SqlType::Int64, false};
  static constexpr Column half_open_max_probes{"circuit_breakers", "half_open_max_probes", SqlType::Int32,
                                               false};
  // A float8 fraction bound as Float64. Its schema default is the literal 0.8, the only
  // non-integer default among these columns.
  static constexpr Column half_open_success_rate{"circuit_breakers", "half_open_success_rate",
                                                 SqlType::Float64, false};
  // The three half_open_* counters, like failure_count, are non-null Int32 values that start at 0
  // by schema default.
  static constexpr Column half_open_probe_count{"circuit_breakers", "half_open_probe_count", SqlType::Int32,
                                                false};
  static constexpr Column half_open_success_count{"circuit_breakers", "half_open_success_count",
                                                  SqlType::Int32, false};
  static constexpr Column half_open_failure_count{"circuit_breakers", "half_open_failure_count",
                                                  SqlType::Int32, false};
  // Every column in declaration order: the whole row and the INSERT order.
  static constexpr std::array<Column, 14> all{task_name,
                                              state,
                                              failure_count,
                                              last_failure_at,
                                              opened_at,
                                              half_open_at,
                                              threshold,
                                              window_ms,
                                              cooldown_ms,
                                              half_open_max_probes,
                                              half_open_success_rate,
                                              half_open_probe_count,
                                              half_open_success_count,
                                              half_open_failure_count};
};
// The one instance the query layer names. Inline constexpr gives every translation unit the same
// object, and since every Column is static, the object itself carries only the TableRef name.
inline constexpr CircuitBreakersTable circuit_breakers;

}  // namespace tarvel::sql
