// Periodic schedules on the SQL stores (periodic_tasks): registration and
// the queue API's listing, pause, resume and delete, and the two operations
// of the periodic check, the listing of due schedules and the advance of a
// fired one. Each is one statement on one pooled connection, committed by
// itself: the check lists and advances in separate statements, and the
// advance is a compare-and-set on the listed next run, so of several
// schedulers that listed one firing only one advances it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/periodic_entry.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// Creates the schedule, or redefines the one of that name with every field
// of `entry` (absent args, kwargs and timezone stored as NULL); last_run is
// never written here, so a re-registered schedule keeps its history.
void sql_register_periodic(const SqlStore& store, const PeriodicEntry& entry);

// Every schedule, enabled or paused, in the order the store returns them.
std::vector<PeriodicEntry> sql_list_periodic(const SqlStore& store);

// True when a schedule of that name was removed.
bool sql_delete_periodic(const SqlStore& store, std::string_view name);

// Sets the enabled flag; next_run is left as it is. True when a schedule of
// that name exists (also when the flag already had that value).
bool sql_set_periodic_enabled(const SqlStore& store, std::string_view name, bool enabled);

// The enabled schedules whose next_run is at or before `now`, unordered.
std::vector<PeriodicEntry> sql_list_due_periodic(const SqlStore& store, int64_t now);

// Records a firing: last_run and next_run, written only while the stored
// next_run is still `listed_next_run` (the one the firing was listed with).
// False when it was not: another scheduler advanced it first, or it was
// re-registered or deleted since.
bool sql_update_periodic_schedule(const SqlStore& store, std::string_view name, int64_t last_run,
                                  int64_t next_run, int64_t listed_next_run);

}  // namespace tarvel
