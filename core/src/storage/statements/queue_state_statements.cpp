/*
 * Builds the statements that pause, resume and list paused queues in queue_state, which holds one
 * row per queue name.
 */
#include "storage/statements/queue_state_statements.h"

#include "storage/schema/coordination_tables.h"
#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::Dialect;
using sql::queue_state;
using sql::Statement;

Statement upsert_queue_state_paused(Dialect d, std::string_view queue_name, int64_t now) {
  sql::InsertRow row;
  row.set(queue_state.queue_name, queue_name).set(queue_state.paused, true).set(queue_state.paused_at, now);
  sql::Insert insert(queue_state);
  insert.row(std::move(row));
  // SQLite gets REPLACE and PostgreSQL an ON CONFLICT update of paused and paused_at, so a second
  // pause leaves one row carrying the later time.
  if (d == Dialect::Sqlite) {
    insert.replace();
  } else {
    sql::Assignments set;
    set.set(queue_state.paused, true).set(queue_state.paused_at, now);
    insert.on_conflict_do_update({queue_state.queue_name}, std::move(set));
  }
  return insert.build(d);
}

Statement delete_queue_state_by_queue_name(Dialect d, std::string_view queue_name) {
  return sql::Delete(queue_state).where(col(queue_state.queue_name) == queue_name).build(d);
}

// Only rows with paused true are listed; a resume deletes the row rather than clearing the flag.
Statement select_queue_state_paused_names(Dialect d) {
  return sql::Select()
      .column(queue_state.queue_name)
      .from(queue_state)
      .where(col(queue_state.paused) == true)
      .build(d);
}

}  // namespace tarvel::statements
