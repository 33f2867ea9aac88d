/*
 * Builds the circuit_breakers lookups (one task with LIMIT 1, or every row) and a save that writes
 * the whole state, as REPLACE on SQLite and as an insert with a DO UPDATE over task_name
 * otherwise.
 */
#include "storage/statements/circuit_breaker_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::circuit_breakers;
using sql::col;
using sql::Dialect;
using sql::Statement;

// Invariant: the mapping is the table's whole row, column for column.
static_assert(sql::columns_of(kCircuitBreakerRow) == sql::CircuitBreakersTable::all);

Statement select_circuit_breakers_by_task(Dialect d, std::string_view task_name) {
  return sql::Select()
      .columns(circuit_breakers.all)
      .from(circuit_breakers)
      .where(col(circuit_breakers.task_name) == task_name)
      .limit(int64_t{1})
      .build(d);
}

Statement select_circuit_breakers_all(Dialect d) {
  return sql::Select().columns(circuit_breakers.all).from(circuit_breakers).build(d);
}

Statement upsert_circuit_breakers(Dialect d, const CircuitBreakerState& state) {
  sql::Insert insert(circuit_breakers);
  // The VALUES row comes from the same field tuple on both dialects; only the conflict handling
  // differs.
  insert.row(sql::insert_values(kCircuitBreakerRow.fields, state));
  if (d == Dialect::Sqlite) {
    insert.replace();
  } else {
    sql::Assignments set;
    // std::apply unpacks the field tuple and the comma fold assigns each column the state's
    // member, in tuple order, so the SET list repeats every column of the row.
    std::apply([&](const auto&... f) { (set.set(f.column, sql::Arg(state.*(f.member))), ...); },
               kCircuitBreakerRow.fields);
    insert.on_conflict_do_update({circuit_breakers.task_name}, std::move(set));
  }
  return insert.build(d);
}

}  // namespace tarvel::statements
