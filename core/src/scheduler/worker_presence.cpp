/*
 * Keeps a worker's presence: registration and heartbeat write to the store with the mutex
 * released, then record under it when the store was reached and when the record was confirmed.
 * may_dispatch and may_judge_liveness compare those instants with the caller's `now`, and failed
 * marks a loss of contact that the next reached turns into a grace window. WorkerPresenceSet maps
 * worker ids to presences so a host heartbeat reaches the run of its id.
 */
#include "scheduler/worker_presence.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/checked.h"
#include "common/log.h"
#include "storage/storage_ops.h"

namespace tarvel {

namespace {

constexpr std::string_view kScheduler = "tarvel_core::scheduler";

}  // namespace

WorkerPresence::WorkerPresence(WorkerRegistration registration) : registration_(std::move(registration)) {}

void WorkerPresence::register_worker(const Storage& storage, int64_t now) {
  try {
    storage_register_worker(storage, registration_, now);
  } catch (const std::exception& e) {
    // The loss is noted before rethrowing, so the next successful call starts a grace window.
    failed(e);
    throw;
  }
  // A written registration counts both as contact and as confirmation of the record.
  std::lock_guard<std::mutex> lock(mutex_);
  reached(now);
  confirmed(now);
}

void WorkerPresence::heartbeat(const Storage& storage, const std::optional<std::string>& resource_health,
                               int64_t now) {
  bool found = false;
  try {
    found = storage_worker_heartbeat(storage, worker_id(), resource_health, now);
  } catch (const std::exception& e) {
    failed(e);
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reached(now);
    if (found) {
      confirmed(now);
      return;
    }
    // Set before registering again, so may_dispatch holds from here until confirmed clears it; a
    // retired presence returns here and keeps the hold.
    record_gone_ = true;
    if (retired_) return;
  }
  log_warn(kScheduler, "worker {} found its record removed; registering again", worker_id());
  // A copy, because registration_ is const and only the resource health differs.
  WorkerRegistration again = registration_;
  again.resource_health = resource_health;
  try {
    storage_register_worker(storage, again, now);
  } catch (const std::exception& e) {
    failed(e);
    throw;
  }
  bool retired = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // No reached here: contact at this `now` was already recorded after the heartbeat answered.
    confirmed(now);
    retired = retired_;
  }
  // The run retired while the record was written: it may have deleted the
  // record before, so delete it again.
  if (retired) storage_deregister_worker(storage, worker_id());
}

bool WorkerPresence::may_dispatch(int64_t now) const {
  const char* why = nullptr;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (record_gone_) {
      why = "its record was removed: other workers may have taken it for dead";
    } else if (!confirmed_at_) {
      why = "the store has not confirmed its registration yet";
    } else if (saturating_sub(now, *confirmed_at_) > kWorkerLiveWindowMs) {
      why = "the store has not confirmed it for longer than the liveness window";
    }
    // held_ keeps the last answer so only a change is logged: answers no, no, yes log one warning
    // and then one info.
    changed = (why != nullptr) != held_;
    held_ = why != nullptr;
  }
  // Logging happens after the lock is released.
  if (changed && why) {
    log_warn(kScheduler, "worker {} holds dispatch: {}; it takes no new job until a heartbeat is stored", worker_id(),
             why);
  } else if (changed) {
    log_info(kScheduler, "worker {} dispatches again: the store confirmed it", worker_id());
  }
  return why == nullptr;
}

bool WorkerPresence::may_judge_liveness(int64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !failing_ && contact_at_ && saturating_sub(now, *contact_at_) <= kContactGapMs && now >= judge_from_;
}

void WorkerPresence::retire() {
  std::lock_guard<std::mutex> lock(mutex_);
  retired_ = true;
}

void WorkerPresence::reached(int64_t now) {
  // A grace starts only after a failure or a silence over kContactGapMs. Example: contacts at 0
  // and 15000 (gap 15000) set judge_from_ to 15000 + kWorkerLiveWindowMs. The very first contact
  // has no contact_at_ and no failure, so judge_from_ stays INT64_MIN; max keeps a later grace
  // from shortening an earlier one.
  if (failing_ || (contact_at_ && saturating_sub(now, *contact_at_) > kContactGapMs)) {
    judge_from_ = std::max(judge_from_, saturating_add(now, kWorkerLiveWindowMs));
  }
  failing_ = false;
  // max keeps contact_at_ from moving back when calls carry out-of-order `now` values.
  contact_at_ = std::max(contact_at_.value_or(now), now);
}

void WorkerPresence::failed(const std::exception& e) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure of a loss is logged; reached clears failing_ again.
    first = !failing_;
    failing_ = true;
  }
  if (first) log_warn(kScheduler, "worker {} could not reach the store: {}", worker_id(), e.what());
}

void WorkerPresence::confirmed(int64_t now) {
  record_gone_ = false;
  confirmed_at_ = std::max(confirmed_at_.value_or(now), now);
}

void WorkerPresenceSet::add(std::shared_ptr<WorkerPresence> presence) {
  if (!presence) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // A later presence of the same id replaces an earlier one.
  presences_.insert_or_assign(presence->worker_id(), std::move(presence));
}

void WorkerPresenceSet::remove(const WorkerPresence* presence) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = presences_.find(presence->worker_id());
  // Erases only when the entry is this very presence, so a stopping run cannot remove a newer run
  // of the same id.
  if (it != presences_.end() && it->second.get() == presence) presences_.erase(it);
}

std::shared_ptr<WorkerPresence> WorkerPresenceSet::find(std::string_view worker_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = presences_.find(worker_id);
  return it == presences_.end() ? nullptr : it->second;
}

}  // namespace tarvel
