// CoordinationOps: the small shared records through which the processes on
// one store coordinate: paused queues, named locks (the reaper and retention
// elections run on these) and the worker registry.
//
// Pauses. A queue is paused while its pause record exists; the record has
// no namespace, so a pause holds for every namespace and process on the
// store. Pausing again refreshes its paused_at; resuming removes it and
// succeeds whether or not it existed.
//
// Locks. One record per name: owner_id holds the lock while now <
// expires_at. Invariant: at any instant at most one caller has been
// answered true by an acquisition whose lease is still live.
//   acquire  true when the name is free or its lease has lapsed
//            (expires_at <= now): the caller becomes owner with
//            acquired_at = now, expires_at = now + ttl. A live lease answers
//            false, its own owner included (the owner extends instead).
//            Racing acquisitions of a lapsed lock: exactly one wins.
//   extend   the owner's record gets expires_at = now + ttl, lapsed or not
//            (as long as nobody took it over or swept it); acquired_at
//            stays.
//   release  removes the owner's record.
//   info     the record as stored, lapsed or not (lapsed records go with
//            the maintenance sweep or a take-over).
// Another owner's extend or release changes nothing and answers false.
// now + ttl saturates at the largest instant (lock_expiry,
// model/lock_lease.h), so a huge ttl never wraps into a lapsed lease.
//
// Workers. One record per running worker process, shared by every
// namespace of the store. register_worker writes the record whole
// (last_heartbeat and started_at = now, status "active"); registering an id
// again restarts it: no value of the old record survives. Heartbeats move
// last_heartbeat and set resource_health (an absent health clears it);
// set_worker_status switches "active" and "draining"; deregister_worker
// removes the record. Updates and removals of an unknown id change nothing;
// only the heartbeat reports whether the record was there (a worker whose
// record was reaped learns it from its next heartbeat and registers again).
//
// Liveness. A worker is live while its last heartbeat is at most
// kWorkerLivenessMs old: with cutoff = now - kWorkerLivenessMs
// (saturating), list_live_workers(cutoff) gives those at or after the
// cut-off and reap_dead_workers(now) removes those strictly before it, so
// at one instant the two sets split the registry exactly. Reaping returns
// exactly the ids it removed: a worker whose heartbeat lands while the reap
// runs keeps its record and is not reported. The caller holds the reaper
// lock; the operation itself does not check.
//
// Errors, as QueueError: the store's failures (pool, storage, redis; a
// listing fails whole, never partly).
//
// Thread safety: any thread, concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/worker_registration.h"

namespace tarvel {

// How long a worker stays live without a heartbeat.
inline constexpr int64_t kWorkerLivenessMs = 30000;

class CoordinationOps {
 public:
  virtual ~CoordinationOps() = default;

  virtual void pause_queue(std::string_view queue_name, int64_t now) const = 0;
  virtual void resume_queue(std::string_view queue_name) const = 0;
  // The paused queue names, in the store's order.
  virtual std::vector<std::string> list_paused_queues() const = 0;

  virtual bool acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                            int64_t now) const = 0;
  virtual bool extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                           int64_t now) const = 0;
  virtual bool release_lock(std::string_view lock_name, std::string_view owner_id) const = 0;
  virtual std::optional<LockRow> get_lock_info(std::string_view lock_name) const = 0;

  virtual void register_worker(const WorkerRegistration& registration, int64_t now) const = 0;
  // Every registered worker, in the store's order.
  virtual std::vector<WorkerRow> list_workers() const = 0;
  // Whether the worker's record exists (and now holds the heartbeat).
  virtual bool worker_heartbeat(std::string_view worker_id, const std::optional<std::string>& resource_health,
                                int64_t now) const = 0;
  virtual void set_worker_status(std::string_view worker_id, bool draining) const = 0;
  virtual void deregister_worker(std::string_view worker_id) const = 0;
  // The ids of the workers it removed.
  virtual std::vector<std::string> reap_dead_workers(int64_t now) const = 0;
  // The ids of the workers whose last heartbeat is at or after `cutoff`.
  virtual std::vector<std::string> list_live_workers(int64_t cutoff) const = 0;
};

}  // namespace tarvel
