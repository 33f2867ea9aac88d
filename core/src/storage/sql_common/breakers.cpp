/*
 * Backs the SQL circuit-breaker operations. Each function checks out one pooled connection for its
 * own scope and sends one statement built for the store's dialect, and rows are decoded through
 * kCircuitBreakerRow.
 */
#include "storage/sql_common/breakers.h"

#include "storage/statements/circuit_breaker_statements.h"

namespace tarvel {

namespace st = statements;

std::optional<CircuitBreakerState> sql_get_circuit_breaker(const SqlStore& store,
                                                           std::string_view task_name) {
  PooledConnection conn = store.checkout();
  // An empty optional means no row matched the task name.
  return conn->first(st::select_circuit_breakers_by_task(store.dialect, task_name), st::kCircuitBreakerRow);
}

std::vector<CircuitBreakerState> sql_list_circuit_breakers(const SqlStore& store) {
  PooledConnection conn = store.checkout();
  return conn->load(st::select_circuit_breakers_all(store.dialect), st::kCircuitBreakerRow);
}

void sql_save_circuit_breaker(const SqlStore& store, const CircuitBreakerState& state) {
  PooledConnection conn = store.checkout();
  conn->execute(st::upsert_circuit_breakers(store.dialect, state));
}

}  // namespace tarvel
