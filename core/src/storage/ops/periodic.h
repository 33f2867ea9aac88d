// PeriodicOps: periodic schedules: registration and the queue API's
// listing, pause, resume and delete, and the two operations of the
// periodic check, the listing of due schedules and the advance of a fired
// one. The check lists and advances in separate steps, and the advance is a
// compare-and-set on the listed next run, so of several schedulers that
// listed one firing only one advances it.
//
// Errors, as QueueError: the store's failures (pool, storage, redis).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/periodic_entry.h"

namespace tarvel {

class PeriodicOps {
 public:
  virtual ~PeriodicOps() = default;

  // Creates the schedule, or redefines the one of that name with every
  // field of `entry` (absent args, kwargs and timezone stored absent);
  // last_run is never written here, so a re-registered schedule keeps its
  // history.
  virtual void register_periodic(const PeriodicEntry& entry) const = 0;

  // Every schedule, enabled or paused, in the store's order.
  virtual std::vector<PeriodicEntry> list_periodic() const = 0;

  // True when a schedule of that name was removed.
  virtual bool delete_periodic(std::string_view name) const = 0;

  // Sets the enabled flag; next_run is left as it is. True when a schedule
  // of that name exists (also when the flag already had that value).
  virtual bool set_periodic_enabled(std::string_view name, bool enabled) const = 0;

  // The enabled schedules whose next_run is at or before `now`, unordered.
  virtual std::vector<PeriodicEntry> list_due_periodic(int64_t now) const = 0;

  // Records a firing: last_run and next_run, written only while the stored
  // next_run is still `listed_next_run` (the one the firing was listed
  // with). False when it was not: another scheduler advanced it first, or
  // it was re-registered or deleted since.
  virtual bool update_periodic_schedule(std::string_view name, int64_t last_run, int64_t next_run,
                                        int64_t listed_next_run) const = 0;
};

}  // namespace tarvel
