// The statements over `periodic_tasks` (its columns:
// storage/schema/periodic_tasks_table.h): one cron schedule per name, read
// whole into a PeriodicEntry.
//
// Texts are a contract (golden tests pin them in both dialects); builders
// are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "model/periodic_entry.h"
#include "storage/schema/periodic_tasks_table.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/statement.h"

namespace tarvel::statements {

// A PeriodicEntry as its row holds it: the 10 columns in table order, each
// the field of the same name; NULL args, kwargs, last_run and timezone read
// as absent.
inline constexpr auto kPeriodicEntryRow = sql::row_columns<PeriodicEntry>(
    std::tuple{sql::field(sql::periodic_tasks.name, &PeriodicEntry::name),
               sql::field(sql::periodic_tasks.task_name, &PeriodicEntry::task_name),
               sql::field(sql::periodic_tasks.cron_expr, &PeriodicEntry::cron_expr),
               sql::field(sql::periodic_tasks.args, &PeriodicEntry::args),
               sql::field(sql::periodic_tasks.kwargs, &PeriodicEntry::kwargs),
               sql::field(sql::periodic_tasks.queue, &PeriodicEntry::queue),
               sql::field(sql::periodic_tasks.enabled, &PeriodicEntry::enabled),
               sql::field(sql::periodic_tasks.last_run, &PeriodicEntry::last_run),
               sql::field(sql::periodic_tasks.next_run, &PeriodicEntry::next_run),
               sql::field(sql::periodic_tasks.timezone, &PeriodicEntry::timezone)});

// The removal of one schedule:
// DELETE FROM "periodic_tasks" WHERE ("periodic_tasks"."name" = $1)
sql::Statement delete_periodic_tasks_by_name(sql::Dialect d, std::string_view name);

// Every schedule, enabled or paused, in the order the store returns them:
// SELECT (the 10 columns) FROM "periodic_tasks"
sql::Statement select_periodic_tasks_all(sql::Dialect d);

// The schedules due at `now`: statement above followed by
//   WHERE (("periodic_tasks"."enabled" = $1) AND ("periodic_tasks"."next_run" <= $2))
// binding true and now. A next_run equal to now is due; a paused schedule
// never is.
sql::Statement select_periodic_tasks_due(sql::Dialect d, int64_t now);

// The registration of a schedule, one upsert in both dialects:
//   INSERT INTO "periodic_tasks" ("name", "task_name", "cron_expr", "args",
//     "kwargs", "queue", "enabled", "next_run", "timezone") VALUES ($1, ...)
//     ON CONFLICT ("name") DO UPDATE SET "name" = $n, "task_name" = $n+1,
//     "cron_expr", "args", "kwargs", "queue", "enabled", "next_run",
//     "timezone" (each = its own bind)
// An absent args, kwargs or timezone is DEFAULT in the PostgreSQL VALUES row
// and left out with its column on SQLite; the SET list assigns all nine,
// an absent one as a typed NULL. So a registration replaces the stored
// definition whole on both stores (nothing of an old definition survives a
// re-registration) while `last_run`, never assigned, keeps the history of
// firings. Never cacheable (an upsert with DO UPDATE).
sql::Statement upsert_periodic_tasks(sql::Dialect d, const PeriodicEntry& entry);

// Pause or resume:
// UPDATE "periodic_tasks" SET "enabled" = $1 WHERE ("periodic_tasks"."name" = $2)
// One row written means the schedule exists (whatever its flag was).
sql::Statement update_periodic_tasks_enabled(sql::Dialect d, std::string_view name, bool enabled);

// The advance of a fired schedule, a compare-and-set on the next run the
// firing was listed with:
// UPDATE "periodic_tasks" SET "last_run" = $1, "next_run" = $2
//   WHERE (("periodic_tasks"."name" = $3) AND ("periodic_tasks"."next_run" = $4))
// No row written means another scheduler advanced it first, or it was
// re-registered or deleted since the listing.
sql::Statement update_periodic_tasks_runs_if_next_run(sql::Dialect d, std::string_view name, int64_t last_run,
                                                      int64_t next_run, int64_t listed_next_run);

}  // namespace tarvel::statements
