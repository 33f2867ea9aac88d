/*
 * Keeps coordination state on Redis: paused queues as one set, named locks as hashes listed in an
 * index set, and workers as one hash each plus the workers_all set. Lock acquire, extend, release
 * and reap, and the worker updates and reaping, go through server scripts, so the test and the
 * write happen in one step. Heartbeats are read for many workers in one pipeline and feed both the
 * reaper and the live-worker listing. Each member opens its own connection per call; the free
 * helpers that take a connection send their commands on the caller's.
 */
#include "storage/redis_ops/coordination.h"

#include <fmt/format.h>

#include "common/checked.h"
#include "common/error.h"
#include "common/number_text.h"
#include "model/lock_lease.h"
#include "model/redis_replies.h"
#include "storage/redis/scripts.h"
#include "storage/redis/walkers.h"

namespace tarvel {

namespace {

// The SCAN step of the lock sweep.
constexpr int64_t kLockScanCount = 100;

// HGETALL answers a flat array of field, value, field, value…; pairs are taken two at a time, and
// the `i + 1 < size` bound drops a lone trailing item rather than reading past the end.
RedisHashFields hash_fields(const RedisReply& hgetall) {
  RedisHashFields fields;
  const std::vector<RedisReply>& items = hgetall.array();
  for (size_t i = 0; i + 1 < items.size(); i += 2) fields.emplace(items[i].text(), items[i + 1].text());
  return fields;
}

// The workers_all members, in the set's unspecified order; an id may outlive its hash, which the
// callers allow for.
std::vector<std::string> registered_ids(const RedisStore& store, RedisConnection& conn) {
  return conn.command({"SMEMBERS", store.keys().workers_all()}).texts();
}

// Writes field/value pairs of a registered worker; whether it was one.
bool update_registered_worker(const RedisStore& store, std::string_view worker_id,
                              std::initializer_list<std::string_view> fields_and_values) {
  // The script gets the worker hash and the registry set as keys, then the id followed by the
  // caller's field/value pairs, so `fields_and_values` must have an even count.
  const RedisKeys keys = store.keys();
  const std::string worker_key = keys.worker(worker_id);
  const std::string all_key = keys.workers_all();
  const std::string_view key_args[] = {worker_key, all_key};
  std::vector<std::string_view> args{worker_id};
  args.insert(args.end(), fields_and_values.begin(), fields_and_values.end());
  RedisConnection conn = open_redis_connection(store);
  return run_script(conn, redis_worker_update_script(), RedisArgs(key_args), RedisArgs(args)).integer() == 1;
}

}  // namespace

// One HGET per id in a single pipeline, so out[i] answers worker_ids[i]. A nil (no hash or no
// field) gives none; text that is not a decimal int64 throws QueueError Redis naming the worker.
// An empty list sends nothing.
std::vector<std::optional<int64_t>> redis_fetch_worker_heartbeats(
    const RedisStore& store, RedisConnection& conn, const std::vector<std::string>& worker_ids) {
  std::vector<std::optional<int64_t>> out;
  if (worker_ids.empty()) return out;
  const RedisKeys keys = store.keys();
  RedisCommands reads;
  for (const std::string& id : worker_ids) reads.add({"HGET", keys.worker(id), "last_heartbeat"});
  const std::vector<RedisReply> replies = conn.pipeline(reads);
  out.reserve(replies.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::optional<std::string> text = replies[i].string_or_nil();
    if (!text) {
      out.emplace_back();
      continue;
    }
    const std::optional<int64_t> beat = parse_decimal_i64(*text);
    if (!beat) {
      throw QueueError::redis(fmt::format("last_heartbeat of worker {} is not an integer", worker_ids[i]));
    }
    out.push_back(beat);
  }
  return out;
}

// Runs the reap script once per lock name, passing `now`, and sums the removals each script
// reports. The first pass also walks the key space (see below) before walking the index.
uint64_t redis_reap_expired_locks(const RedisStore& store, int64_t now) {
  const RedisKeys keys = store.keys();
  const std::string now_text = i64_to_string(now);
  const std::string index = keys.locks_all();
  RedisConnection conn = open_redis_connection(store);
  uint64_t deleted = 0;
  const auto reap = [&](std::string_view name) {
    const std::string key = keys.lock(name);
    const int64_t removed = run_script(conn, redis_lock_reap_script(), {key, index}, {now_text, name}).integer();
    deleted += static_cast<uint64_t>(removed);
  };
  // The flag is set only after the whole scan finishes, so a failure part-way leaves it absent and
  // the next call walks the key space again.
  const std::string backfilled = keys.locks_backfilled();
  if (conn.command({"EXISTS", backfilled}).integer() == 0) {
    // Locks taken before the index existed: one walk of the key space
    // indexes those that stay.
    const size_t name_at = keys.lock("").size();
    redis_scan_keys(conn, keys.lock_pattern(), kLockScanCount, [&](const std::vector<std::string>& batch) {
      for (const std::string& key : batch) reap(std::string_view(key).substr(name_at));
      return Walk::Continue;
    });
    conn.command({"SET", backfilled, "1"});
  }
  // SSCAN walks the index in batches, so a name may be reaped here again after the backfill; the
  // count holds only what the scripts report removed.
  redis_sscan_members(conn, index, kLockScanCount, [&](const std::vector<std::string>& batch) {
    for (const std::string& name : batch) reap(name);
    return Walk::Continue;
  });
  return deleted;
}

// ---- Paused queues ----------------------------------------------------------

void RedisCoordinationOps::pause_queue(std::string_view queue_name, int64_t) const {
  // The time argument is ignored. SADD makes a second pause of the same queue a no-op, and SREM in
  // resume likewise ignores a queue that is not paused.
  open_redis_connection(store_).command({"SADD", store_.keys().queues_paused(), queue_name});
}

void RedisCoordinationOps::resume_queue(std::string_view queue_name) const {
  open_redis_connection(store_).command({"SREM", store_.keys().queues_paused(), queue_name});
}

std::vector<std::string> RedisCoordinationOps::list_paused_queues() const {
  return open_redis_connection(store_).command({"SMEMBERS", store_.keys().queues_paused()}).texts();
}

// ---- Locks -------------------------------------------------------------------

bool RedisCoordinationOps::acquire_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                                        int64_t now) const {
  // The expiry comes from lock_expiry(now, ttl_ms); the script answers 1 when the lock went to
  // `owner_id`.
  const std::string now_text = i64_to_string(now);
  const std::string expires = i64_to_string(lock_expiry(now, ttl_ms));
  RedisConnection conn = open_redis_connection(store_);
  const RedisKeys keys = store_.keys();
  return run_script(conn, redis_lock_acquire_script(), {keys.lock(lock_name), lock_name, keys.locks_all()},
                    {owner_id, now_text, expires, now_text})
             .integer() == 1;
}

bool RedisCoordinationOps::extend_lock(std::string_view lock_name, std::string_view owner_id, int64_t ttl_ms,
                                       int64_t now) const {
  const std::string expires = i64_to_string(lock_expiry(now, ttl_ms));
  RedisConnection conn = open_redis_connection(store_);
  // Only the expiry is sent, recomputed from `now`; 1 means the script extended the lock for this
  // owner.
  return run_script(conn, redis_lock_extend_script(), {store_.keys().lock(lock_name)}, {owner_id, expires})
             .integer() == 1;
}

bool RedisCoordinationOps::release_lock(std::string_view lock_name, std::string_view owner_id) const {
  RedisConnection conn = open_redis_connection(store_);
  const std::string key = store_.keys().lock(lock_name);
  return run_script(conn, redis_lock_release_script(), {key}, {owner_id}).integer() == 1;
}

std::optional<LockRow> RedisCoordinationOps::get_lock_info(std::string_view lock_name) const {
  // A missing lock key makes HGETALL answer an empty array, hence none.
  const RedisReply reply = open_redis_connection(store_).command({"HGETALL", store_.keys().lock(lock_name)});
  if (reply.array().empty()) return std::nullopt;
  return lock_row_from_hash(lock_name, hash_fields(reply));
}

// ---- Worker registry ---------------------------------------------------------

void RedisCoordinationOps::register_worker(const WorkerRegistration& r, int64_t now) const {
  const RedisKeys keys = store_.keys();
  const std::string key = keys.worker(r.worker_id);
  const std::string now_text = i64_to_string(now);
  const std::string threads = i64_to_string(r.threads);
  const std::string pid = i64_to_string(r.pid.value_or(0));
  auto text = [](const std::optional<std::string>& value) -> std::string_view {
    return value ? std::string_view(*value) : std::string_view();
  };
  // These go as a pipeline, not a transaction, so a failure part-way can leave some fields
  // written. A missing optional field is written as an empty string, a missing pid as 0, and
  // started_at is reset to `now` on every registration.
  RedisCommands writes;
  writes.add({"HSET", key, "last_heartbeat", now_text});
  writes.add({"HSET", key, "queues", r.queues});
  writes.add({"HSET", key, "status", "active"});
  writes.add({"HSET", key, "tags", text(r.tags)});
  writes.add({"HSET", key, "resources", text(r.resources)});
  writes.add({"HSET", key, "resource_health", text(r.resource_health)});
  writes.add({"HSET", key, "threads", threads});
  writes.add({"HSET", key, "started_at", now_text});
  writes.add({"HSET", key, "hostname", text(r.hostname)});
  writes.add({"HSET", key, "pid", pid});
  writes.add({"HSET", key, "pool_type", text(r.pool_type)});
  writes.add({"HSET", key, "sdk", text(r.sdk)});
  writes.add({"HSET", key, "sdk_version", text(r.sdk_version)});
  writes.add({"HSET", key, "registry_fingerprint", text(r.registry_fingerprint)});
  // The registry entry goes last, after the hash fields.
  writes.add({"SADD", keys.workers_all(), r.worker_id});
  open_redis_connection(store_).pipeline(writes);
}

std::vector<WorkerRow> RedisCoordinationOps::list_workers() const {
  RedisConnection conn = open_redis_connection(store_);
  std::vector<WorkerRow> rows;
  // One HGETALL per registered id. An id whose hash is gone is skipped, and its entry in
  // workers_all is left in place.
  for (std::string& id : registered_ids(store_, conn)) {
    const RedisReply reply = conn.command({"HGETALL", store_.keys().worker(id)});
    if (reply.array().empty()) continue;
    rows.push_back(worker_row_from_hash(std::move(id), hash_fields(reply)));
  }
  return rows;
}

bool RedisCoordinationOps::worker_heartbeat(std::string_view worker_id,
                                            const std::optional<std::string>& resource_health,
                                            int64_t now) const {
  const std::string now_text = i64_to_string(now);
  // A missing resource_health writes an empty string. The result is false for an id the script
  // does not find registered.
  const std::string_view health = resource_health ? std::string_view(*resource_health) : std::string_view();
  return update_registered_worker(store_, worker_id, {"last_heartbeat", now_text, "resource_health", health});
}

void RedisCoordinationOps::set_worker_status(std::string_view worker_id, bool draining) const {
  // The result is dropped: setting the status of an unregistered worker is no error.
  update_registered_worker(store_, worker_id, {"status", draining ? "draining" : "active"});
}

void RedisCoordinationOps::deregister_worker(std::string_view worker_id) const {
  const RedisKeys keys = store_.keys();
  RedisCommands removal;
  // DEL and SREM on a worker that does not exist remove nothing and raise no error.
  removal.add({"DEL", keys.worker(worker_id)});
  removal.add({"SREM", keys.workers_all(), worker_id});
  open_redis_connection(store_).pipeline(removal);
}

std::vector<std::string> RedisCoordinationOps::reap_dead_workers(int64_t now) const {
  // Saturating subtraction keeps a small `now` from wrapping below INT64_MIN.
  const int64_t cutoff = saturating_sub(now, kWorkerLivenessMs);
  const std::string cutoff_text = i64_to_string(cutoff);
  const RedisKeys keys = store_.keys();
  RedisConnection conn = open_redis_connection(store_);
  const std::vector<std::string> ids = registered_ids(store_, conn);
  if (ids.empty()) return {};
  const std::vector<std::optional<int64_t>> beats = redis_fetch_worker_heartbeats(store_, conn, ids);
  std::vector<std::string> removed;
  for (size_t i = 0; i < ids.size(); ++i) {
    // A worker whose beat equals the cutoff is kept. One with no beat, or an older beat, goes to
    // the script, which gets the cutoff and answers 1 only when it removed the worker; only those
    // ids are returned.
    if (beats[i] && *beats[i] >= cutoff) continue;
    const std::string& id = ids[i];
    if (run_script(conn, redis_worker_reap_script(), {keys.worker(id), keys.workers_all()}, {id, cutoff_text})
            .integer() == 1) {
      removed.push_back(id);
    }
  }
  return removed;
}

std::vector<std::string> RedisCoordinationOps::list_live_workers(int64_t cutoff) const {
  RedisConnection conn = open_redis_connection(store_);
  std::vector<std::string> ids = registered_ids(store_, conn);
  if (ids.empty()) return {};
  const std::vector<std::optional<int64_t>> beats = redis_fetch_worker_heartbeats(store_, conn, ids);
  std::vector<std::pair<std::string, std::optional<int64_t>>> pairs;
  pairs.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) pairs.emplace_back(std::move(ids[i]), beats[i]);
  // Each id travels with its heartbeat, or none; which ones count as live at `cutoff` is decided
  // by filter_live_workers.
  return filter_live_workers(std::move(pairs), cutoff);
}

}  // namespace tarvel
