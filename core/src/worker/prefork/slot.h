// The slot table of a prefork pool: per child, the job the pool wrote to it
// and has not yet seen end. The pool's run thread fills a slot when it
// writes a job; the child's reader (on a terminal frame or the end of the
// child's output), the watchdog (on a deadline) and a restart of the child
// empty it. Whoever empties a slot owns the reporting of its job: the others
// find it empty and report nothing.
//
// Invariant: a child holds at most one job; the pool writes only to a child
// whose slot is empty. Each entry names the spawn (`child_serial`) it was
// written to, so a reader of an earlier process of the same child number
// never takes the job of its successor.
//
// Thread-safety: every function may be called from any thread; each locks
// only the slot it names, for the duration of the call, and never two at
// once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "model/job.h"
#include "scheduler/job_result.h"

namespace tarvel {

// A reading of the pool's clock (PreforkOptions::clock).
using MonoTime = Clock::TimePoint;

struct PreforkSlot {
  std::string job_id;
  std::string task_name;
  MonoTime started_at;              // just before the job was written
  std::optional<MonoTime> deadline;  // started_at + timeout_ms when timeout_ms > 0 and representable
  int64_t timeout_ms = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  uint64_t child_serial = 0;  // the spawn the job was written to
  // The epoch of the lease the job was dispatched under, when it had one.
  std::optional<int64_t> claim_epoch;
};

// The attempt the entry's job runs (see AttemptTag): every result the pool
// sends for it carries this.
AttemptTag prefork_slot_attempt(const PreforkSlot& slot);

// The entry for `job` written at `now` to the child spawned as `serial`,
// dispatched under the claim `claim_epoch`.
PreforkSlot prefork_slot_for(const Job& job, MonoTime now, uint64_t serial,
                             std::optional<int64_t> claim_epoch = std::nullopt);

// Nanoseconds from the entry's start to `now` (0 when `now` is earlier).
int64_t prefork_slot_run_time_ns(const PreforkSlot& slot, MonoTime now);

class PreforkSlotTable {
 public:
  explicit PreforkSlotTable(size_t children);
  size_t size() const noexcept { return size_; }

 private:
  struct Cell {
    mutable std::mutex mutex;
    std::optional<PreforkSlot> entry;  // guarded by mutex
  };
  Cell& cell(size_t child) const;

  size_t size_;
  std::unique_ptr<Cell[]> cells_;

  friend std::optional<PreforkSlot> slot_replace(PreforkSlotTable&, size_t, PreforkSlot);
  friend std::optional<PreforkSlot> slot_take(PreforkSlotTable&, size_t);
  friend std::optional<PreforkSlot> slot_take_job(PreforkSlotTable&, size_t, uint64_t, std::string_view);
  friend std::optional<PreforkSlot> slot_take_serial(PreforkSlotTable&, size_t, uint64_t);
  friend std::optional<PreforkSlot> slot_snapshot(const PreforkSlotTable&, size_t);
  friend std::optional<PreforkSlot> slot_take_if_expired(PreforkSlotTable&, size_t, MonoTime);
  friend std::optional<size_t> slot_find_job(const PreforkSlotTable&, std::string_view);
};

// A child number at or above the table's size is a caller error
// (std::out_of_range).

// Stores `entry`; returns what the slot held before.
std::optional<PreforkSlot> slot_replace(PreforkSlotTable& table, size_t child, PreforkSlot entry);
// Empties the slot; returns what it held.
std::optional<PreforkSlot> slot_take(PreforkSlotTable& table, size_t child);
// Empties the slot only when it holds `job_id` written to spawn `serial`.
std::optional<PreforkSlot> slot_take_job(PreforkSlotTable& table, size_t child, uint64_t serial,
                                         std::string_view job_id);
// Empties the slot only when its job was written to spawn `serial`.
std::optional<PreforkSlot> slot_take_serial(PreforkSlotTable& table, size_t child, uint64_t serial);
// A copy of the entry; the slot is unchanged.
std::optional<PreforkSlot> slot_snapshot(const PreforkSlotTable& table, size_t child);
// Empties the slot when its entry has a deadline not later than `now`; an
// entry without a deadline is never taken.
std::optional<PreforkSlot> slot_take_if_expired(PreforkSlotTable& table, size_t child, MonoTime now);
// The lowest child number whose entry has `job_id`.
std::optional<size_t> slot_find_job(const PreforkSlotTable& table, std::string_view job_id);

}  // namespace tarvel
