// The statements over `circuit_breakers` (its columns:
// storage/schema/circuit_breakers_table.h): one breaker per task, always
// read and written whole.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <string_view>
#include <tuple>

#include "model/breaker_state.h"
#include "storage/schema/circuit_breakers_table.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// A CircuitBreakerState as its row holds it: the 14 columns in table order,
// each the field of the same name. The three instants read NULL as absent.
inline constexpr auto kCircuitBreakerRow = sql::row_columns<CircuitBreakerState>(std::tuple{
    sql::field(sql::circuit_breakers.task_name, &CircuitBreakerState::task_name),
    sql::field(sql::circuit_breakers.state, &CircuitBreakerState::state),
    sql::field(sql::circuit_breakers.failure_count, &CircuitBreakerState::failure_count),
    sql::field(sql::circuit_breakers.last_failure_at, &CircuitBreakerState::last_failure_at),
    sql::field(sql::circuit_breakers.opened_at, &CircuitBreakerState::opened_at),
    sql::field(sql::circuit_breakers.half_open_at, &CircuitBreakerState::half_open_at),
    sql::field(sql::circuit_breakers.threshold, &CircuitBreakerState::threshold),
    sql::field(sql::circuit_breakers.window_ms, &CircuitBreakerState::window_ms),
    sql::field(sql::circuit_breakers.cooldown_ms, &CircuitBreakerState::cooldown_ms),
    sql::field(sql::circuit_breakers.half_open_max_probes, &CircuitBreakerState::half_open_max_probes),
    sql::field(sql::circuit_breakers.half_open_success_rate, &CircuitBreakerState::half_open_success_rate),
    sql::field(sql::circuit_breakers.half_open_probe_count, &CircuitBreakerState::half_open_probe_count),
    sql::field(sql::circuit_breakers.half_open_success_count, &CircuitBreakerState::half_open_success_count),
    sql::field(sql::circuit_breakers.half_open_failure_count,
               &CircuitBreakerState::half_open_failure_count)});

// One task's breaker: SELECT (the 14 columns) FROM "circuit_breakers"
//   WHERE ("circuit_breakers"."task_name" = $1) LIMIT $2 (1)
sql::Statement select_circuit_breakers_by_task(sql::Dialect d, std::string_view task_name);

// Every breaker, in no particular order: SELECT (the 14 columns)
//   FROM "circuit_breakers"
sql::Statement select_circuit_breakers_all(sql::Dialect d);

// The save of a whole breaker, by dialect:
//   PostgreSQL  INSERT INTO "circuit_breakers" (the 14 columns) VALUES
//               ($1, ...) ON CONFLICT ("task_name") DO UPDATE SET
//               "task_name" = $n, "state" = $n+1, ... (every column again)
//   SQLite      REPLACE INTO `circuit_breakers` (...) VALUES (?, ...)
// An absent instant is DEFAULT in the PostgreSQL VALUES row and left out
// with its column on SQLite (NULL either way for a new row). The PostgreSQL
// SET list assigns all 14 columns, an absent instant as a typed NULL, so a
// save replaces the stored record whole on both stores: an instant the new
// record lacks is stored as NULL, never kept from the old row. Never
// cacheable on PostgreSQL (an upsert with DO UPDATE).
sql::Statement upsert_circuit_breakers(sql::Dialect d, const CircuitBreakerState& state);

}  // namespace tarvel::statements
