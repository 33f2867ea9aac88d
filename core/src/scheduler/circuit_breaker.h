// Circuit breakers: after too many failures of a task within a window the
// scheduler stops dispatching it for a cooldown, then lets a few probe jobs
// through and closes or re-opens by their success share.
//
// The record lives in storage (one per task) so that every worker sharing a
// store sees the same breaker. Each operation reads it once and, when it
// changes something, writes it back whole: no lock and no compare-and-set,
// so concurrent writers may overwrite each other (the later write wins) and
// the counters are approximate under concurrency; a whole record is always
// well formed.
//
//   closed     -> open       a failure brings the count within `window_ms`
//                            to `threshold`
//   open       -> half_open  an admission one cooldown after opened_at (that
//                            job is admitted and is not a probe)
//   open       -> closed     any success (a job dispatched before opening)
//   half_open  -> closed     probe results reach half_open_max_probes with a
//                            success share >= half_open_success_rate
//   half_open  -> open       the share falls short; a failure that brings the
//                            results to the probe count or makes the rate
//                            unreachable; an admission with the probes used
//                            up one cooldown after half_open_at
//
// A state code outside 0..2 behaves as closed. A task without a record is
// always admitted and its outcomes write nothing.
//
// The transition functions are pure; the storage forms may be called from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>
#include <string_view>

#include "model/breaker_state.h"
#include "scheduler/task_config.h"
#include "storage/storage.h"

namespace tarvel {

// A fresh closed record with the task's settings.
CircuitBreakerState new_circuit_breaker(std::string_view task_name, const BreakerSettings& settings);

// What an admission, failure or success did to a record.
struct BreakerStep {
  bool allow = true;     // admissions only
  bool changed = false;  // the record must be saved
};

BreakerStep breaker_admit(CircuitBreakerState& breaker, int64_t now);
BreakerStep breaker_on_failure(CircuitBreakerState& breaker, int64_t now);
BreakerStep breaker_on_success(CircuitBreakerState& breaker, int64_t now);

// Refuses a breaker the store cannot keep for the task (a name that would
// land on one of its own keys), throwing QueueError::config with the store's
// reason; the store is not contacted. A worker asks this for every task with
// a breaker before it starts.
void check_circuit_breaker_task(const Storage& storage, std::string_view task_name);

// Creates the task's record when it has none; an existing record is kept as
// it is, also when the settings changed.
void ensure_circuit_breaker(const Storage& storage, std::string_view task_name,
                            const BreakerSettings& settings);

// Whether the task's breaker admits a job now.
bool check_circuit_breaker(const Storage& storage, std::string_view task_name, int64_t now);

void record_circuit_breaker_failure(const Storage& storage, std::string_view task_name, int64_t now);
void record_circuit_breaker_success(const Storage& storage, std::string_view task_name, int64_t now);

// Several outcomes of one task in a row (true for a success), applied in
// order as the calls above would apply them one by one: one read of the
// record, and one save when any of them changed it.
void record_circuit_breaker_outcomes(const Storage& storage, std::string_view task_name,
                                     const std::vector<bool>& succeeded, int64_t now);
// The same on a record the caller has just read (absent: the task has no
// breaker, and nothing is done).
void record_circuit_breaker_outcomes_on(const Storage& storage,
                                        const std::optional<CircuitBreakerState>& read,
                                        const std::vector<bool>& succeeded, int64_t now);

}  // namespace tarvel
