// The circuit-breaker records of the SQL stores, written once for SQLite and
// PostgreSQL: one record per task, read and saved whole. The state machine
// (closed, open, half-open) belongs to the scheduler; storage only keeps the
// record. Saves are single statements without a transaction: of two saves
// of one task the last wins, whole.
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

// The task's record; none when it was never saved.
std::optional<CircuitBreakerState> sql_get_circuit_breaker(const SqlStore& store, std::string_view task_name);

// Every record, in no particular order.
std::vector<CircuitBreakerState> sql_list_circuit_breakers(const SqlStore& store);

// Creates the task's record or replaces it whole; an instant the record
// lacks is stored as NULL on both stores.
void sql_save_circuit_breaker(const SqlStore& store, const CircuitBreakerState& state);

}  // namespace tarvel
