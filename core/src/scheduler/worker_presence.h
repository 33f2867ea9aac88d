// WorkerPresence: a running worker's own view of its record in the worker
// registry (storage/ops/coordination.h) and of its contact with the store.
// Three rules rest on it, all for a worker that was cut off for a while (its
// process frozen, or its store out of reach) and comes back.
//
// Dispatch hold. Other processes judge a worker by its last heartbeat: once
// that is more than kWorkerLiveWindowMs old, the reaper removes its record and
// every other scheduler's maintenance takes its claims over as orphans. So
// the worker claims new jobs only while the store confirmed it (a
// registration, or a heartbeat that found the record) at most
// kWorkerLiveWindowMs ago and no heartbeat has since found the record gone. A
// frozen process that resumes sees from its clock alone that it may have
// been taken for dead, before its heartbeat runs; the hold ends with the
// next heartbeat the store confirms. A hold is logged as it begins
// ("worker {} holds dispatch: {why}; ...", warning) and as it ends ("worker
// {} dispatches again: ...", info), each once, as the poller asks. The jobs it already holds finish as
// always: their results are fenced, so a job taken over meanwhile is
// superseded and one still under its claim completes.
//
// Registering again. A heartbeat that finds no record (reaped while the
// worker was silent) writes the registration the worker started with again,
// under the same id and with the heartbeat's resource health, at once, and
// logs "worker {} found its record removed; registering again" (warning,
// tarvel_core::scheduler). A retired presence (its run is stopping and
// deletes its record) never registers again.
//
// Liveness grace. A worker judges others dead (the reaper's sweep, its
// scheduler's orphan recovery) by heartbeats they could store only while
// the store answered. A worker that lost contact with the store itself (a
// heartbeat or registration failed, or it was silent for more than
// kContactGapMs, as a frozen process is) cannot tell whether the others
// could reach it meanwhile, so it judges nobody until one full liveness
// window has passed since its first contact after the loss; by then every
// live worker has stored a heartbeat (the host retries a failed heartbeat
// within a second). Before its first contact a presence judges nobody
// either; the first contact, when nothing failed before it, starts no grace.
//
// A failed heartbeat or registration is logged once per loss of contact
// ("worker {} could not reach the store: {}", warning); its error goes on
// to the caller.
//
// Instants are the caller's `now`; in a run the heartbeat and the scheduler
// read the same clock.
//
// Thread safety: any thread. mutex_ guards every field but registration_
// (constant) and is never held across a storage call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/worker_registration.h"
#include "scheduler/election.h"
#include "storage/storage.h"

namespace tarvel {

// A worker silent towards the store for longer than this (two heartbeat
// intervals of the host) has lost contact with it. Sound while a store
// outage long enough to age another worker's heartbeat past the liveness
// window (a heartbeat interval less than it) cannot fit between two
// contacts.
inline constexpr int64_t kContactGapMs = 10000;
inline constexpr int64_t kHostHeartbeatIntervalMs = 5000;
static_assert(kContactGapMs < kWorkerLiveWindowMs - kHostHeartbeatIntervalMs);

class WorkerPresence {
 public:
  explicit WorkerPresence(WorkerRegistration registration);

  const std::string& worker_id() const { return registration_.worker_id; }

  // Writes the registration (the start of a run). Store errors are noted as
  // a loss of contact and thrown.
  void register_worker(const Storage& storage, int64_t now);

  // Stores a heartbeat; registers again when the record is gone (see
  // above). Store errors are noted as a loss of contact and thrown.
  void heartbeat(const Storage& storage, const std::optional<std::string>& resource_health, int64_t now);

  // Whether the worker may claim new jobs at `now` (the dispatch hold).
  bool may_dispatch(int64_t now) const;

  // Whether the worker may judge other workers dead at `now` (the grace).
  bool may_judge_liveness(int64_t now) const;

  // The run is stopping: from now on no heartbeat registers again. Called
  // before the run deletes its record; a registration already under way
  // deletes the record again.
  void retire();

 private:
  // The store answered at `now`; mutex_ held.
  void reached(int64_t now);
  void failed(const std::exception& e);
  void confirmed(int64_t now);

  const WorkerRegistration registration_;

  mutable std::mutex mutex_;
  std::optional<int64_t> confirmed_at_;  // guarded by mutex_
  std::optional<int64_t> contact_at_;    // guarded by mutex_
  bool record_gone_ = false;             // guarded by mutex_
  bool failing_ = false;                 // guarded by mutex_
  bool retired_ = false;                 // guarded by mutex_
  mutable bool held_ = false;            // guarded by mutex_: the last may_dispatch answered no
  int64_t judge_from_ = INT64_MIN;       // guarded by mutex_
};

// The presences of a queue's running workers, by worker id: the heartbeat
// the host sends for a worker id reaches the run of that id. Several runs
// may share a queue; each adds its presence when it starts and removes only
// its own when it stops.
//
// Thread safety: any thread; the mutex is held only to read or change the map.
class WorkerPresenceSet {
 public:
  void add(std::shared_ptr<WorkerPresence> presence);
  void remove(const WorkerPresence* presence);
  // The running worker of that id; null when none.
  std::shared_ptr<WorkerPresence> find(std::string_view worker_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WorkerPresence>, std::less<>> presences_;
};

}  // namespace tarvel
