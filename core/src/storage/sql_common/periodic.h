// The SQL stores' side of PeriodicOps (storage/ops/periodic.h), written once
// for SQLite and PostgreSQL over `periodic_tasks`, one row per schedule.
// Each operation is one statement on one pooled connection, committed by
// itself; the periodic check's advance is an UPDATE whose WHERE also
// matches the listed next_run.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/periodic_entry.h"
#include "storage/sql_common/sql_store.h"

namespace tarvel {

// PeriodicOps::register_periodic: one upsert by name that writes every
// column but last_run (absent args, kwargs and timezone as NULL).
void sql_register_periodic(const SqlStore& store, const PeriodicEntry& entry);

// PeriodicOps::list_periodic.
std::vector<PeriodicEntry> sql_list_periodic(const SqlStore& store);

// PeriodicOps::delete_periodic: one DELETE; true when a row went.
bool sql_delete_periodic(const SqlStore& store, std::string_view name);

// PeriodicOps::set_periodic_enabled: one UPDATE of the enabled column; true
// when the row exists.
bool sql_set_periodic_enabled(const SqlStore& store, std::string_view name, bool enabled);

// PeriodicOps::list_due_periodic: one SELECT, no ORDER BY.
std::vector<PeriodicEntry> sql_list_due_periodic(const SqlStore& store, int64_t now);

// PeriodicOps::update_periodic_schedule: the compare-and-set UPDATE; true
// when it changed the row.
bool sql_update_periodic_schedule(const SqlStore& store, std::string_view name, int64_t last_run,
                                  int64_t next_run, int64_t listed_next_run);

}  // namespace tarvel
