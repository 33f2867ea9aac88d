// The coordination family on Redis: paused queues, named locks and the
// worker registry (the contract is storage/ops/coordination.h).
//
//   queues:paused   set    paused queue names, bare (no namespace)
//   lock:<name>     hash   lock_name, owner_id, acquired_at, expires_at (all
//                          decimal texts); the key expires at expires_at
//   worker:<id>     hash   the fourteen fields of a worker record, as texts
//   workers:all     set    registered worker ids
//
// Pauses are one command each (SADD, SREM, SMEMBERS); nothing records when a
// queue was paused, so a pause's `now` is not stored.
//
// Locks: acquire, extend, release and the sweep's step are scripts
// (scripts.h), each atomic on the server, so a take-over of a lapsed lock by
// its old and a new owner at once lets exactly one of them in. now + ttl
// saturates at the largest int64 and travels as its decimal text, also to
// PEXPIREAT. The server drops a lock hash at expires_at by its own clock;
// until then the hash is reported as it stands, lapsed or not.
//
// Workers: registration writes all fourteen fields (absent texts as the
// empty text, an absent pid as 0) and the set member in one plain pipeline,
// so re-registering clears what the previous registration had. Heartbeats
// and status changes write only while the worker is registered (a script),
// so an unknown or reaped id gains no partial hash, and the heartbeat
// reports whether it wrote. The reap reads every heartbeat in one pipeline,
// then removes each worker older than the cut-off with a script that checks
// its heartbeat again: a worker that heartbeated after the read keeps its
// record and is not reported.
//
// Errors: the connection error of the store, QueueError Redis for a failed
// command or a reply of another type (a last_heartbeat that is not a decimal
// integer where the live list and the reap read it, or a key holding another
// type). The listing never fails on an unreadable field: it takes the field's
// default. The sweep and the reap stop at the first failure; what they
// removed before it stays removed.
//
// Thread safety: any thread, concurrently (one connection per call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "model/worker_registration.h"
#include "storage/ops/coordination.h"
#include "storage/redis/connection.h"
#include "storage/redis/store.h"

namespace tarvel {

// The last_heartbeat of each worker, in the order of the ids (none for a
// missing field or hash): one pipeline of HGET on the caller's connection.
std::vector<std::optional<int64_t>> redis_fetch_worker_heartbeats(const RedisStore& store,
                                                                  RedisConnection& conn,
                                                                  const std::vector<std::string>& worker_ids);

// The maintenance sweep: deletes each lock whose expires_at is at or before
// `now`; the number deleted. It visits the names in the lock index (SSCAN,
// COUNT 100), dropping those whose hash is gone; the first sweep of a store
// without locks:backfilled walks lock:* (SCAN, COUNT 100) first and indexes
// the locks it finds (key_space.h, LOCK INDEX).
uint64_t redis_reap_expired_locks(const RedisStore& store, int64_t now);

class RedisCoordinationOps final : public CoordinationOps {
 public:
  explicit RedisCoordinationOps(RedisStore store) : store_(std::move(store)) {}

  void pause_queue(std::string_view queue_name, int64_t now) const override;
  void resume_queue(std::string_view queue_name) const override;
  std::vector<std::string> list_paused_queues() const override;

  bool acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                    int64_t now) const override;
  bool extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                   int64_t now) const override;
  bool release_lock(std::string_view lock_name, std::string_view owner_id) const override;
  std::optional<LockRow> get_lock_info(std::string_view lock_name) const override;

  void register_worker(const WorkerRegistration& registration, int64_t now) const override;
  std::vector<WorkerRow> list_workers() const override;
  bool worker_heartbeat(std::string_view worker_id, const std::optional<std::string>& resource_health,
                        int64_t now) const override;
  void set_worker_status(std::string_view worker_id, bool draining) const override;
  void deregister_worker(std::string_view worker_id) const override;
  std::vector<std::string> reap_dead_workers(int64_t now) const override;
  std::vector<std::string> list_live_workers(int64_t cutoff) const override;

 private:
  RedisStore store_;
};

}  // namespace tarvel
