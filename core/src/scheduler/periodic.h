// The periodic check of the maintenance pass, and the next-run rule it
// shares with the registration of a schedule.
//
// The check lists the schedules due at the clock's now, and for each, in
// listing order: enqueue its job, compute its next run after now (in its
// zone), then advance it. A failed step leaves the schedule as it was, so it
// is due again at the next check.
//
// Several schedulers may share a store, each running the check, and two may
// list one firing of one schedule. What holds all the same:
//   - One job per occurrence: the job's unique key is
//     "periodic:{name}:{next_run}" with the listed next run, the occurrence
//     itself rather than the checker's clock, so the second enqueue of one
//     occurrence finds the first one's job (while it is live) instead of
//     inserting another.
//   - One advance per occurrence: the advance is a compare-and-set on the
//     listed next run. A scheduler that lost it (another advanced the
//     schedule first, or it was re-registered or deleted meanwhile) changes
//     nothing, so a late scheduler never moves a schedule back to an
//     occurrence that already fired.
//
// The next run is counted from now, not from the fired occurrence: a
// schedule that came due several times while no check ran fires once and
// resumes at its next instant after now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "model/enqueue_options.h"
#include "model/periodic_entry.h"
#include "storage/storage.h"

namespace tarvel {

// What the jobs of every firing carry, whatever the queue's defaults are.
inline constexpr int32_t kPeriodicJobRetries = 3;
inline constexpr int64_t kPeriodicJobTimeoutMs = 300000;

// The next run of a schedule strictly after `after`: read in `timezone`
// when given, else in UTC. Throws the config errors of scheduler/cron.h.
int64_t next_periodic_run(std::string_view cron_expr, const std::optional<std::string>& timezone,
                          int64_t after);

// The job of one firing of `entry`, listed with its current next_run.
EnqueueOptions periodic_job(const PeriodicEntry& entry, int64_t now,
                            const std::optional<std::string>& namespace_);

// What one check did: whether the listing succeeded, and of the schedules
// listed due, how many this check advanced.
struct PeriodicCheckCounts {
  bool listed = false;
  int due = 0;
  int advanced = 0;
};

// One periodic check over `storage` at clock.now_millis(), enqueueing into
// `namespace_`. Never throws: each failure is logged (see periodic.cpp) and
// the check goes on with the next schedule.
PeriodicCheckCounts periodic_check(const Storage& storage, const std::optional<std::string>& namespace_,
                                   const Clock& clock);

// The check as the maintenance tick runs it: true when the listing of due
// schedules succeeded.
bool run_periodic_check(const Storage& storage, const std::optional<std::string>& namespace_,
                        const Clock& clock);

}  // namespace tarvel
