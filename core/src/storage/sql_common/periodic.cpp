/*
 * Stores schedules in periodic_tasks. Every function checks out one pooled connection and runs one
 * statement for the store's dialect. Listings decode rows through kPeriodicEntryRow. The mutating
 * calls turn the affected-row count into a bool, so an unknown name gives false rather than an
 * error.
 */
#include "storage/sql_common/periodic.h"

#include "storage/statements/periodic_tasks_statements.h"

namespace tarvel {

namespace st = statements;

void sql_register_periodic(const SqlStore& store, const PeriodicEntry& entry) {
  PooledConnection conn = store.checkout();
  conn->execute(st::upsert_periodic_tasks(store.dialect, entry));
}

std::vector<PeriodicEntry> sql_list_periodic(const SqlStore& store) {
  PooledConnection conn = store.checkout();
  return conn->load(st::select_periodic_tasks_all(store.dialect), st::kPeriodicEntryRow);
}

bool sql_delete_periodic(const SqlStore& store, std::string_view name) {
  PooledConnection conn = store.checkout();
  return conn->execute(st::delete_periodic_tasks_by_name(store.dialect, name)) > 0;
}

bool sql_set_periodic_enabled(const SqlStore& store, std::string_view name, bool enabled) {
  PooledConnection conn = store.checkout();
  return conn->execute(st::update_periodic_tasks_enabled(store.dialect, name, enabled)) > 0;
}

std::vector<PeriodicEntry> sql_list_due_periodic(const SqlStore& store, int64_t now) {
  PooledConnection conn = store.checkout();
  return conn->load(st::select_periodic_tasks_due(store.dialect, now), st::kPeriodicEntryRow);
}

// The UPDATE matches only while the row's next_run still equals listed_next_run. If two checkers
// both listed next_run 100, the first to write 160 changes the row. The second then matches no row
// and gets false.
bool sql_update_periodic_schedule(const SqlStore& store, std::string_view name, int64_t last_run,
                                  int64_t next_run, int64_t listed_next_run) {
  PooledConnection conn = store.checkout();
  return conn->execute(st::update_periodic_tasks_runs_if_next_run(store.dialect, name, last_run, next_run,
                                                                  listed_next_run)) > 0;
}

}  // namespace tarvel
