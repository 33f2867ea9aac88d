// Elections over the store's named locks: one process among those sharing a
// store does a given sweep at a time.
//
// A role is a lock with a short time-to-live that its holder renews every
// time it would do the work: extend first (the holder keeps the role for
// another full lifetime), else acquire (a lock never taken, or lapsed, goes
// to the first caller that finds it free). The role is never released: a
// holder that stops renewing keeps it until the lock lapses, and the next
// caller after that takes it over. The store's acquire and extend are atomic
// against each other, so at most one owner holds a lock at any instant; a
// holder slower than the time-to-live between two renewals can lose the role
// while its sweep still runs, and two sweeps may then overlap once.
//
// The reaper role rides on the worker heartbeat (every 5 s): its holder
// removes the records of workers silent for more than 30 s and reports
// their ids, to itself alone, unless it lost contact with the store itself
// within the window (the grace of worker_presence.h). The same role sweeps the ephemeral
// subscriptions whose owner is no longer live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace tarvel {

class WorkerPresence;  // worker_presence.h

inline constexpr std::string_view kReaperLock = "tarvel:reaper";
inline constexpr int64_t kReaperLockTtlMs = 15000;
// A worker heard from within this window is live.
inline constexpr int64_t kWorkerLiveWindowMs = 30000;

// Whether `owner` holds the lock afterwards: the extend's answer when it
// held it, else the acquire's. A storage failure throws (the acquire is not
// tried after a failed extend).
bool extend_or_acquire_lock(const Storage& storage, std::string_view name, std::string_view owner,
                            int64_t ttl_ms, int64_t now);

// The reaper's sweep, run after `worker_id` stored its heartbeat: when the
// worker holds (or now takes) the reaper role, removes the workers silent
// for more than 30000 ms at `now` and answers their ids; otherwise nothing.
// Never throws: a failed election logs "reaper election failed: {}", a failed
// sweep "dead-worker reap failed: {}" (warning, tarvel_core::storage), and
// both answer nothing. With the heartbeating worker's presence, a worker in
// its liveness grace (worker_presence.h) keeps or takes the role but
// removes nobody.
std::vector<std::string> reap_dead_workers(const Storage& storage, std::string_view worker_id, int64_t now,
                                           const WorkerPresence* presence = nullptr);

// The sweep of ephemeral subscriptions: with a worker id, only when that
// worker holds (or now takes) the reaper role, else it answers 0; without
// one it always sweeps. The live workers are those heard from at or after
// now - 30000 ms; every subscription owned by another worker and created
// more than 60000 ms before `now` is deleted. Answers how many. Election,
// listing and sweep failures throw.
uint64_t reap_ephemeral_subscriptions_if_elected(const Storage& storage,
                                                 const std::optional<std::string>& worker_id, int64_t now);

}  // namespace tarvel
