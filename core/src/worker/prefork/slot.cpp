/*
 * Builds slot entries from jobs and performs every read and change of the slot table. Each cell
 * pairs a mutex with an optional entry. Each function checks the child number, locks that one
 * cell, and inspects or moves its entry inside the lock, so of callers racing to take one entry at
 * most one receives it.
 */
#include "worker/prefork/slot.h"

#include <stdexcept>
#include <utility>

namespace tarvel {

PreforkSlot prefork_slot_for(const Job& job, MonoTime now, uint64_t serial,
                             std::optional<int64_t> claim_epoch) {
  PreforkSlot slot;
  slot.job_id = job.id;
  slot.task_name = job.task_name;
  slot.started_at = now;
  slot.timeout_ms = job.timeout_ms;
  slot.retry_count = job.retry_count;
  slot.max_retries = job.max_retries;
  slot.child_serial = serial;
  slot.claim_epoch = claim_epoch;
  if (job.timeout_ms > 0) {
    // The clock's range ends somewhere; a deadline past it is none.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(MonoTime::max() - now);
    // The comparison is strict: a timeout equal to the remaining room also leaves no deadline, and
    // slot_take_if_expired never takes an entry without one.
    if (job.timeout_ms < room.count()) slot.deadline = now + std::chrono::milliseconds(job.timeout_ms);
  }
  return slot;
}

AttemptTag prefork_slot_attempt(const PreforkSlot& slot) {
  return AttemptTag{slot.retry_count, slot.claim_epoch};
}

int64_t prefork_slot_run_time_ns(const PreforkSlot& slot, MonoTime now) {
  // A reading earlier than the start gives 0 rather than a negative duration.
  if (now < slot.started_at) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - slot.started_at).count();
}

// Every cell starts empty, and the count is fixed for the table's life. With 0 children, every
// cell() call throws.
PreforkSlotTable::PreforkSlotTable(size_t children) : size_(children), cells_(new Cell[children]) {}

// The bounds check comes before any lock is taken. The cell's mutex is mutable, so const callers
// such as slot_snapshot can still lock it.
PreforkSlotTable::Cell& PreforkSlotTable::cell(size_t child) const {
  if (child >= size_) throw std::out_of_range("prefork child number out of range");
  return cells_[child];
}

std::optional<PreforkSlot> slot_replace(PreforkSlotTable& table, size_t child, PreforkSlot entry) {
  auto& c = table.cell(child);
  std::lock_guard<std::mutex> lock(c.mutex);
  std::optional<PreforkSlot> old = std::move(c.entry);
  c.entry = std::move(entry);
  return old;
}

std::optional<PreforkSlot> slot_take(PreforkSlotTable& table, size_t child) {
  auto& c = table.cell(child);
  std::lock_guard<std::mutex> lock(c.mutex);
  std::optional<PreforkSlot> old = std::move(c.entry);
  // Moving out of an optional leaves it engaged with a moved-from slot, so the reset is what
  // actually empties the cell.
  c.entry.reset();
  return old;
}

std::optional<PreforkSlot> slot_take_job(PreforkSlotTable& table, size_t child, uint64_t serial,
                                         std::string_view job_id) {
  auto& c = table.cell(child);
  std::lock_guard<std::mutex> lock(c.mutex);
  // The serial check stops a reader of an earlier spawn of this child number from taking its
  // successor's job. On any mismatch the entry stays in place.
  if (!c.entry || c.entry->child_serial != serial || c.entry->job_id != job_id) return std::nullopt;
  std::optional<PreforkSlot> old = std::move(c.entry);
  c.entry.reset();
  return old;
}

std::optional<PreforkSlot> slot_take_serial(PreforkSlotTable& table, size_t child, uint64_t serial) {
  auto& c = table.cell(child);
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!c.entry || c.entry->child_serial != serial) return std::nullopt;
  std::optional<PreforkSlot> old = std::move(c.entry);
  c.entry.reset();
  return old;
}

std::optional<PreforkSlot> slot_snapshot(const PreforkSlotTable& table, size_t child) {
  auto& c = table.cell(child);
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.entry;
}

std::optional<PreforkSlot> slot_take_if_expired(PreforkSlotTable& table, size_t child, MonoTime now) {
  auto& c = table.cell(child);
  std::lock_guard<std::mutex> lock(c.mutex);
  // A deadline equal to `now` counts as expired; only a strictly later one is skipped.
  if (!c.entry || !c.entry->deadline || *c.entry->deadline > now) return std::nullopt;
  std::optional<PreforkSlot> old = std::move(c.entry);
  c.entry.reset();
  return old;
}

std::optional<size_t> slot_find_job(const PreforkSlotTable& table, std::string_view job_id) {
  for (size_t i = 0; i < table.size(); ++i) {
    auto& c = table.cell(i);
    std::lock_guard<std::mutex> lock(c.mutex);
    // Cells are locked one after another, never together, so the answer can be stale: the slot may
    // be emptied as soon as its lock is released.
    if (c.entry && c.entry->job_id == job_id) return i;
  }
  return std::nullopt;
}

}  // namespace tarvel
