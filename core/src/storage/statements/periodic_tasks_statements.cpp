/*
 * Builds the periodic_tasks statements, each for one Dialect, as finished Statement values.
 * select_all is the shared base of the full listing and the due query. The upsert gets both its
 * VALUES row and its SET list from kPeriodicEntryRow, narrowed to the registration columns, so one
 * PeriodicEntry feeds both.
 */
#include "storage/statements/periodic_tasks_statements.h"

#include <array>
#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::Dialect;
using sql::periodic_tasks;
using sql::Statement;

// Invariant: the mapping is the table's whole row, column for column.
static_assert(sql::columns_of(kPeriodicEntryRow) == sql::PeriodicTasksTable::all);

namespace {

// The registration's columns: every column but last_run, which only a
// firing writes.
constexpr std::array<sql::Column, 9> kRegisterColumns{
    periodic_tasks.name,    periodic_tasks.task_name, periodic_tasks.cron_expr,
    periodic_tasks.args,    periodic_tasks.kwargs,    periodic_tasks.queue,
    periodic_tasks.enabled, periodic_tasks.next_run,  periodic_tasks.timezone};

sql::Select select_all() {
  return std::move(sql::Select().columns(periodic_tasks.all).from(periodic_tasks));
}

}  // namespace

Statement delete_periodic_tasks_by_name(Dialect d, std::string_view name) {
  return sql::Delete(periodic_tasks).where(col(periodic_tasks.name) == name).build(d);
}

Statement select_periodic_tasks_all(Dialect d) {
  return select_all().build(d);
}

Statement select_periodic_tasks_due(Dialect d, int64_t now) {
  return select_all()
      .where(col(periodic_tasks.enabled) == true && col(periodic_tasks.next_run) <= now)
      .build(d);
}

Statement upsert_periodic_tasks(Dialect d, const PeriodicEntry& entry) {
  const sql::InsertRow all = sql::insert_values(kPeriodicEntryRow.fields, entry);
  // Leaving last_run out here also leaves it out of the SET list, so a re-registration keeps the
  // firing history.
  const sql::InsertRow row = all.select(kRegisterColumns);
  sql::Assignments set;
  // Each chosen slot becomes an assignment from its own bind, so the conflict branch overwrites
  // the same nine columns the insert writes.
  for (const sql::InsertRow::Slot& slot : row.slots()) {
    set.set(slot.column, sql::Arg(slot.value));
  }
  return sql::Insert(periodic_tasks)
      .row(row)
      .on_conflict_do_update({periodic_tasks.name}, std::move(set))
      .build(d);
}

Statement update_periodic_tasks_enabled(Dialect d, std::string_view name, bool enabled) {
  return sql::Update(periodic_tasks)
      .set(periodic_tasks.enabled, enabled)
      .where(col(periodic_tasks.name) == name)
      .build(d);
}

Statement update_periodic_tasks_runs_if_next_run(Dialect d, std::string_view name, int64_t last_run,
                                                 int64_t next_run, int64_t listed_next_run) {
  return sql::Update(periodic_tasks)
      .set(periodic_tasks.last_run, last_run)
      .set(periodic_tasks.next_run, next_run)
      .where(col(periodic_tasks.name) == name && col(periodic_tasks.next_run) == listed_next_run)
      .build(d);
}

}  // namespace tarvel::statements
