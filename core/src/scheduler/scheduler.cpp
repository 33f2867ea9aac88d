/*
 * Implements the scheduler's construction, its configuration setters, and the in-flight
 * bookkeeping shared by the poller, result handler and maintenance. Dispatch records a job with
 * track_in_flight. A result or a recovery then removes it with release_in_flight or
 * release_in_flight_attempt, which move the entry into a bounded recent list so a late or
 * duplicate result can still find it through find_in_flight; untrack_in_flight drops it without
 * keeping a copy. All of this state sits under in_flight_mutex_, and the lease table is touched
 * only after that lock is released. active_queues returns the configured queues less a paused
 * list, which it rereads from the store at most about once a second.
 */
#include "scheduler/scheduler.h"

#include "common/checked.h"
#include "common/error.h"
#include "common/log.h"
#include "common/uuid.h"
#include "scheduler/active_queues.h"
#include "scheduler/circuit_breaker.h"
#include "storage/storage_ops.h"

namespace tarvel {

namespace {
constexpr std::string_view kSchedulerTarget = "tarvel_core::scheduler";
constexpr auto kPausedRefresh = std::chrono::seconds(1);
}  // namespace

// Prefork gives exactly `workers`. Any other pool adds the async slots, and a concurrency of 1 or
// below, including zero and negatives, counts as 1. Example: 4 workers with concurrency 8 give 12;
// 4 workers with concurrency 0 give 5.
uint64_t in_flight_cap_for(std::string_view pool, uint64_t workers, int64_t async_concurrency) {
  if (pool == "prefork") return workers;
  const uint64_t extra = async_concurrency <= 1 ? 1 : static_cast<uint64_t>(async_concurrency);
  return saturating_add(workers, extra);
}

// The one Storage handle is copied into store_, token_store_ and dead_letter_store_ and moved only
// into breaker_store_. Because members initialise in declaration order and breaker_store_ is
// declared last, the move happens after all three copies.
Scheduler::Scheduler(SchedulerSettings settings, Storage store, std::vector<std::string> queues,
                     std::optional<std::string> namespace_, SchedulerEnv env)
    : settings_(std::move(settings)),
      queues_(std::move(queues)),
      namespace_(std::move(namespace_)),
      clock_(env.clock),
      random_(env.random),
      owner_id_(env.owner_id ? std::move(*env.owner_id) : "scheduler-" + new_uuid_v7()),
      presence_(std::move(env.presence)),
      store_(store),
      token_store_(store),
      dead_letter_store_(store),
      breaker_store_(std::move(store)),
      lease_table_(std::make_shared<LeaseTable>()) {
  // The lambda captures nothing and reads every input from the scheduler it is handed: the
  // retention and result TTL windows, the namespace name, the owner, the clock's current millis
  // and the shared notice flag.
  retention_pass = [](Scheduler& s) {
    const RetentionSettings retention{s.settings().retention, s.settings().result_ttl, s.scope().name()};
    run_retention_pass(s.store(), retention, s.owner_id(), s.clock().now_millis(), s.retention_notice_logged,
                       &storage_purge_topic_messages);
  };
}

std::shared_ptr<Scheduler> build_scheduler(SchedulerSettings settings, Storage store,
                                           std::vector<std::string> queues,
                                           std::optional<std::string> namespace_, SchedulerEnv env) {
  return std::make_shared<Scheduler>(std::move(settings), std::move(store), std::move(queues),
                                     std::move(namespace_), env);
}

// A later call for the same queue replaces its earlier settings wholesale.
void Scheduler::set_queue_settings(const std::string& queue, QueueSettings settings) {
  queue_settings_[queue] = std::move(settings);
}

void Scheduler::set_codel_settings(const std::string& queue, CodelSettings settings) {
  codel_settings_[queue] = settings;
}

void Scheduler::set_newest_first(const std::string& queue) {
  dispatch_order_.newest_first(queue);
}

// A failure to create the breaker is logged and swallowed, and the config is stored after the try
// either way. A task name given twice keeps only its latest config.
void Scheduler::register_circuit_breakers(const std::string& task_name, TaskConfig config) {
  if (config.breaker) {
    try {
      ensure_circuit_breaker(breaker_store_, task_name, *config.breaker);
    } catch (const std::exception& e) {
      log_error(kSchedulerTarget, "failed to register circuit breaker for {}: {}", task_name, e.what());
    }
  }
  task_configs_[task_name] = std::move(config);
}

// The returned pointer points into task_configs_. The transparent std::less<> comparator lets a
// string_view be looked up without building a std::string.
const TaskConfig* Scheduler::task_config(std::string_view task_name) const {
  auto it = task_configs_.find(task_name);
  return it == task_configs_.end() ? nullptr : &it->second;
}

const QueueSettings* Scheduler::queue_settings(std::string_view queue) const {
  auto it = queue_settings_.find(queue);
  return it == queue_settings_.end() ? nullptr : &it->second;
}

// Returns true on the first queue rate limit, task breaker or task rate limit it finds. A queue's
// max_concurrent and CoDel settings do not make this true.
bool Scheduler::admission_may_refuse() const {
  for (const auto& [queue, qs] : queue_settings_) {
    if (qs.rate_limit) return true;
  }
  for (const auto& [task, cfg] : task_configs_) {
    if (cfg.breaker || cfg.rate_limit) return true;
  }
  return false;
}

// track_in_flight never checks the cap, so the entries can reach or pass it; the n >= cap branch
// keeps the unsigned subtraction from wrapping. Example: cap 10 with 7 entries gives 3, and with
// 12 entries gives 0.
std::optional<uint64_t> Scheduler::in_flight_headroom() const {
  if (!settings_.in_flight_cap) return std::nullopt;
  const uint64_t cap = *settings_.in_flight_cap;
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  const uint64_t n = in_flight_.entries.size();
  return n >= cap ? 0 : cap - n;
}

// Without a cap this returns false even when nothing is tracked; in_flight_count gives the actual
// number.
bool Scheduler::in_flight_empty() const {
  if (!settings_.in_flight_cap) return false;
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  return in_flight_.entries.empty();
}

size_t Scheduler::in_flight_count() const {
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  return in_flight_.entries.size();
}

// The caller holds in_flight_mutex_. The hash-map erase decides whether the deque needs a linear
// scan, so an id that is not recent costs no pass over recent_order; when the id is present, both
// structures lose it together.
void Scheduler::forget_recent(const std::string& job_id) {
  if (in_flight_.recent.erase(job_id) == 0) return;
  std::erase(in_flight_.recent_order, job_id);
}

void Scheduler::track_in_flight(const std::string& job_id, const std::string& task_name, int32_t attempt,
                                std::optional<int64_t> claim_epoch) {
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    // Clearing any recent copy keeps an id from being in flight and recent at once.
    forget_recent(job_id);
    InFlightEntry entry{claim_epoch, task_name, owner_id_, attempt};
    // insert_or_assign overwrites an existing entry, and the per-task count rises only for a new
    // key, so tracking the same job twice counts it once.
    auto [it, inserted] = in_flight_.entries.insert_or_assign(job_id, std::move(entry));
    if (inserted) {
      ++in_flight_.per_task[task_name];
    }
  }
  // The lease is set after the lock is dropped. An entry without a claim epoch gets no lease.
  if (claim_epoch) lease_table_->set(job_id, lease_token(*claim_epoch));
}

// Drops both the live entry and any recent copy, and never wakes the loop. The lease is removed
// whatever its token.
void Scheduler::untrack_in_flight(const std::string& job_id) {
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    auto it = in_flight_.entries.find(job_id);
    if (it != in_flight_.entries.end()) {
      auto count = in_flight_.per_task.find(it->second.task_name);
      if (count != in_flight_.per_task.end() && --count->second == 0) in_flight_.per_task.erase(count);
      in_flight_.entries.erase(it);
    }
    forget_recent(job_id);
  }
  lease_table_->remove(job_id);
}

// A missing epoch on either side matches any epoch. Example: an entry with attempt 2 and epoch 5
// against a tag with retry 2 and epoch 7 gives false; against a tag with retry 2 and no epoch it
// gives true.
bool in_flight_names_attempt(const InFlightEntry& entry, const AttemptTag& tag) {
  if (entry.attempt != tag.retry_count) return false;
  return !entry.claim_epoch || !tag.claim_epoch || *entry.claim_epoch == *tag.claim_epoch;
}

std::optional<InFlightEntry> Scheduler::release_in_flight(const std::string& job_id) {
  return release_entry(job_id, nullptr);
}

std::optional<InFlightEntry> Scheduler::release_in_flight_attempt(const std::string& job_id,
                                                                  const AttemptTag& tag) {
  return release_entry(job_id, &tag);
}

std::optional<InFlightEntry> Scheduler::release_entry(const std::string& job_id, const AttemptTag* tag) {
  std::optional<InFlightEntry> entry;
  bool was_full = false;
  {
    std::lock_guard<std::mutex> lock(in_flight_mutex_);
    // was_full is read before the removal, because the removal itself takes the count below the
    // cap; a wake-up then lets the loop dispatch again.
    was_full = settings_.in_flight_cap && in_flight_.entries.size() >= *settings_.in_flight_cap;
    auto it = in_flight_.entries.find(job_id);
    if (it == in_flight_.entries.end()) return std::nullopt;
    // On an attempt mismatch the live entry is returned and left tracked, with no lease change and
    // no wake-up.
    if (tag != nullptr && !in_flight_names_attempt(it->second, *tag)) return it->second;
    // The entry's node moves to the recent ones as it is: no key or node
    // is made again for it.
    auto node = in_flight_.entries.extract(it);
    entry = node.mapped();
    auto count = in_flight_.per_task.find(entry->task_name);
    if (count != in_flight_.per_task.end() && --count->second == 0) in_flight_.per_task.erase(count);
    // An older recent copy under the same id is overwritten in place and keeps its position in
    // recent_order; otherwise the node is appended at the back.
    if (auto recent = in_flight_.recent.find(job_id); recent != in_flight_.recent.end()) {
      recent->second = std::move(node.mapped());
    } else {
      in_flight_.recent_order.push_back(job_id);
      in_flight_.recent.insert(std::move(node));
    }
    // Evicts the oldest ids first. With 1024 recent ids and one more added, the front id of
    // recent_order goes.
    while (in_flight_.recent_order.size() > kRecentInFlight) {
      in_flight_.recent.erase(in_flight_.recent_order.front());
      in_flight_.recent_order.pop_front();
    }
  }
  // The lease is removed with this entry's own token, outside the lock, and only when the entry
  // has a claim epoch.
  if (entry->claim_epoch) lease_table_->remove_if(job_id, lease_token(*entry->claim_epoch));
  if (was_full) wake_up_.notify();
  return entry;
}

// An id sits in at most one of the two maps, because tracking clears the recent copy and releasing
// moves the entry out of entries.
std::optional<InFlightEntry> Scheduler::find_in_flight(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  if (auto it = in_flight_.entries.find(job_id); it != in_flight_.entries.end()) return it->second;
  if (auto it = in_flight_.recent.find(job_id); it != in_flight_.recent.end()) return it->second;
  return std::nullopt;
}

// Unlike find_in_flight, this ignores recent entries.
bool Scheduler::is_in_flight(const std::string& job_id) const {
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  return in_flight_.entries.count(job_id) != 0;
}

// Gives 0 for an unknown task, because counts that reach zero are erased.
uint64_t Scheduler::in_flight_of_task(const std::string& task_name) const {
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  auto it = in_flight_.per_task.find(task_name);
  return it == in_flight_.per_task.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, InFlightEntry>> Scheduler::in_flight_entries() const {
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  return {in_flight_.entries.begin(), in_flight_.entries.end()};
}

// Example: queues [a, b, c] with b paused return [a, c]. A refresh needs strictly more than one
// second since the last one.
std::vector<std::string> Scheduler::active_queues() {
  std::lock_guard<std::mutex> lock(paused_mutex_);
  const Clock::TimePoint now = clock_->monotonic_now();
  // Read on the first call too: a queue paused before the run started is
  // not served for its first second.
  if (!paused_refreshed_at_ || now - *paused_refreshed_at_ > kPausedRefresh) {
    std::vector<std::string> names;
    try {
      // A failing read still replaces the cache with an empty set and advances the timestamp, so
      // the next attempt waits another second.
      names = storage_list_paused_queues(store_);
    } catch (const std::exception&) {
      // No queue counts as paused until the next refresh.
    }
    paused_ = std::unordered_set<std::string>(names.begin(), names.end());
    paused_refreshed_at_ = now;
  }
  // When nothing is paused, the configured list is returned as it is and the filter is skipped.
  if (paused_.empty()) return queues_;
  return active_queue_names(queues_, paused_);
}

}  // namespace tarvel
