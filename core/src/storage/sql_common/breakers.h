// The SQL stores' side of OutcomeOps' circuit-breaker records
// (storage/ops/outcomes.h), written once for SQLite and PostgreSQL: one
// `circuit_breakers` row per task. Each operation is a single statement on
// one pooled connection, without a transaction; a save is one upsert that
// replaces the row whole.
//
// Thread safety: every function may be called from any thread; each call
// holds one pooled connection.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "model/breaker_state.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// OutcomeOps::get_circuit_breaker: one SELECT by task name.
std::optional<CircuitBreakerState> sql_get_circuit_breaker(const SqlStore& store, std::string_view task_name);

// OutcomeOps::list_circuit_breakers: one SELECT of every row.
std::vector<CircuitBreakerState> sql_list_circuit_breakers(const SqlStore& store);

// OutcomeOps::save_circuit_breaker: the upsert; an instant the record lacks
// is stored as NULL on both stores.
void sql_save_circuit_breaker(const SqlStore& store, const CircuitBreakerState& state);

}  // namespace tarvel
