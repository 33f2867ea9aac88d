// Scheduler: the coordinator one worker run builds and keeps while it runs.
// It holds what the poller (poller.h), the result handler (result_handler.h)
// and maintenance (maintenance.h) share: the settings fixed at start, the
// store handles, the task and queue configuration, the in-flight set with
// its cap, the lease table read by the pool, the paused-queue cache, the
// CoDel states, and the shutdown and wake-up notifies awaited by the
// scheduler loop.
//
// Threads. The scheduler loop runs the poller ticks and the maintenance
// passes, one at a time; the result handler runs on another thread (the
// host thread of the run), and maintenance hands the jobs it recovers to the
// result handler on the loop's thread, so both may release in-flight
// entries at once, for different jobs or for one.
//
// Fields:
//   constant after construction and configuration (configure before the
//   scheduler is shared, then only read): settings_, queues_, owner_id_,
//   presence_ (the presence itself is thread-safe),
//   namespace_, the four store handles, task_configs_, queue_settings_,
//   codel_settings_, dispatch_order_, clock_, random_, retention_pass
//   in_flight_mutex_ guards in_flight_ (entries, per-task counts, recent
//     entries and their order); never held across a storage call, a notify
//     or the lease table
//   paused_mutex_ guards paused_ and paused_refreshed_at_; held across the
//     refresh's storage call; taken only by the scheduler loop
//   codel_mutex_ guards codel_states_; held across CoDel's dead-letter
//     moves; taken only by the scheduler loop
//   the lease table, the notifies and the pause cut-off are thread-safe
//     objects of their own
//
// Invariant: per_task holds, for each task, the number of entries of that
// task, and no zero counts; every id of recent_order is a key of recent and
// the other way round; recent holds at most kRecentInFlight ids.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/cut_off.h"
#include "common/notify.h"
#include "common/rng.h"
#include "model/dispatch_order.h"
#include "model/job.h"
#include "model/namespace_scope.h"
#include "scheduler/codel.h"
#include "scheduler/job_result.h"
#include "scheduler/lease_table.h"
#include "scheduler/retention.h"
#include "scheduler/task_config.h"
#include "scheduler/worker_presence.h"
#include "storage/storage.h"

namespace tarvel {

struct SchedulerSettings {
  std::optional<uint64_t> in_flight_cap;
  std::chrono::milliseconds poll_interval{50};
  uint64_t batch_size = 1;
  uint32_t reap_interval = 100;
  uint32_t periodic_interval = 60;
  uint32_t cleanup_interval = 1200;
  uint32_t dlq_auto_retry_interval = 60;
  uint32_t dlq_auto_retry_max = 1;
  std::optional<int64_t> dlq_auto_retry_delay;  // milliseconds
  std::optional<int64_t> result_ttl;            // milliseconds
  std::optional<RetentionConfig> retention;
};

// The in-flight cap of a run: `workers` for the pool "prefork" (exactly
// that text), else workers plus the async concurrency counted as at least 1.
uint64_t in_flight_cap_for(std::string_view pool, uint64_t workers, int64_t async_concurrency);

// Released entries kept for late or duplicate results.
inline constexpr size_t kRecentInFlight = 1024;

struct InFlightEntry {
  std::optional<int64_t> claim_epoch;
  std::string task_name;
  std::string owner_id;
  int32_t attempt = 0;  // the job's retry_count at dispatch

  bool operator==(const InFlightEntry&) const = default;
};

// Whether the entry is the attempt `tag` speaks for: the same retry count,
// and the same claim epoch where both have one.
bool in_flight_names_attempt(const InFlightEntry& entry, const AttemptTag& tag);

// What a scheduler is given besides its settings; tests pin the clock and
// the random source. Both must outlive the scheduler.
struct SchedulerEnv {
  const Clock* clock = &system_clock();
  const RandomSource* random = &thread_random_source();
  // The owner of every claim the scheduler takes; "scheduler-" and a new
  // UUID v7 when absent. A run passes its registered worker id, so that
  // other schedulers' orphan recovery sees its claims as live.
  std::optional<std::string> owner_id;
  // The registered worker the scheduler dispatches for (worker_presence.h):
  // with one, the poller holds while the worker may have been taken for
  // dead, and maintenance treats no claim as orphaned while the worker's
  // own contact with the store is in its grace. None: neither rule applies.
  std::shared_ptr<WorkerPresence> presence;
};

class Scheduler {
 public:
  Scheduler(SchedulerSettings settings, Storage store, std::vector<std::string> queues,
            std::optional<std::string> namespace_, SchedulerEnv env = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- configuration, before the scheduler is shared ----
  void set_queue_settings(const std::string& queue, QueueSettings settings);
  void set_codel_settings(const std::string& queue, CodelSettings settings);
  void set_newest_first(const std::string& queue);
  // Registers the task's configuration, creating its breaker record when it
  // has one; a failing creation is logged ("failed to register circuit
  // breaker for {}: {}") and the task registered all the same.
  void register_circuit_breakers(const std::string& task_name, TaskConfig config);

  // The retention pass of the cleanup ticks: run_retention_pass over the
  // maintenance store with this scheduler's windows, owner and clock, ending
  // with the log-topic message purge. Tests may put a stand-in here.
  std::function<void(Scheduler&)> retention_pass;
  // Whether this scheduler has logged the default-retention notice.
  std::atomic<bool> retention_notice_logged{false};

  // ---- read-only state ----
  const SchedulerSettings& settings() const { return settings_; }
  const std::vector<std::string>& queues() const { return queues_; }
  const std::string& owner_id() const { return owner_id_; }
  // Null without a registered worker.
  const WorkerPresence* presence() const { return presence_.get(); }
  // The run is stopping and deletes the worker's record: no later heartbeat
  // may write it again (WorkerPresence::retire). Without a presence, nothing.
  void retire_presence() const {
    if (presence_) presence_->retire();
  }
  const NamespaceScope& scope() const { return namespace_; }
  const Storage& store() const { return store_; }
  const Storage& token_store() const { return token_store_; }
  const Storage& dead_letter_store() const { return dead_letter_store_; }
  const Storage& breaker_store() const { return breaker_store_; }
  const TaskConfig* task_config(std::string_view task_name) const;
  const QueueSettings* queue_settings(std::string_view queue) const;
  // Whether admission (admit_job) may refuse a job or must read the store
  // for it: a queue rate limit, or a task's circuit breaker or rate limit,
  // is configured. Without any, every job is admitted as it comes.
  bool admission_may_refuse() const;
  const DispatchOrder& dispatch_order() const { return dispatch_order_; }
  const Clock& clock() const { return *clock_; }
  uint64_t random() const { return random_->next_u64(); }

  Notify& shutdown() { return shutdown_; }
  Notify& wake_up() { return wake_up_; }
  // The moment after which the result handler no longer pauses between the
  // tries of a finishing write (on this scheduler's clock); the run that
  // owns the scheduler brings it forward as it stops.
  CutOff& pause_cut_off() { return pause_cut_off_; }
  const std::shared_ptr<LeaseTable>& lease_table() const { return lease_table_; }

  // ---- the in-flight set ----
  // Absent without a cap; else the cap less the entries, 0 at or over it.
  std::optional<uint64_t> in_flight_headroom() const;
  // False without a cap; else whether no job is in flight.
  bool in_flight_empty() const;
  // The jobs in flight, with a cap or without one.
  size_t in_flight_count() const;
  void track_in_flight(const std::string& job_id, const std::string& task_name, int32_t attempt,
                       std::optional<int64_t> claim_epoch);
  void untrack_in_flight(const std::string& job_id);
  // Removes the job's entry and keeps a copy among the recent ones; wakes
  // the loop when the set was full. Absent when the job was not in flight.
  std::optional<InFlightEntry> release_in_flight(const std::string& job_id);
  // As release_in_flight, but only when the entry is the attempt `tag`
  // speaks for; an entry of another attempt stays in flight and is returned
  // as it is (in_flight_names_attempt tells the two apart).
  std::optional<InFlightEntry> release_in_flight_attempt(const std::string& job_id, const AttemptTag& tag);
  // The job's entry, in flight or among the recent ones.
  std::optional<InFlightEntry> find_in_flight(const std::string& job_id) const;
  bool is_in_flight(const std::string& job_id) const;
  uint64_t in_flight_of_task(const std::string& task_name) const;
  // A copy of every entry in flight with its job id, in no set order.
  std::vector<std::pair<std::string, InFlightEntry>> in_flight_entries() const;

  // ---- the paused-queue cache ----
  // The configured queues less the paused ones, in configured order. The
  // paused list is read on the first call and then when more than a second
  // has passed since the last read (a failed read counts as none paused).
  std::vector<std::string> active_queues();

  // ---- CoDel ----
  // Keeps the jobs CoDel lets through, in order, and moves the others to
  // the dead-letter queue, telling `on_shed` the id of each job moved
  // (codel_admit.cpp). A failing move throws at once; the jobs not shed are
  // then the caller's to roll back. Only the scheduler loop calls it.
  std::vector<Job> codel_admit(std::vector<Job> jobs, int64_t now,
                               const std::function<void(const std::string&)>& on_shed = {});

 private:
  struct InFlightSet {
    std::unordered_map<std::string, InFlightEntry> entries;
    std::unordered_map<std::string, uint64_t> per_task;
    std::unordered_map<std::string, InFlightEntry> recent;
    std::deque<std::string> recent_order;
  };

  void forget_recent(const std::string& job_id);  // in_flight_mutex_ held
  // release_in_flight, only for the attempt `tag` names when there is one.
  std::optional<InFlightEntry> release_entry(const std::string& job_id, const AttemptTag* tag);

  const SchedulerSettings settings_;
  const std::vector<std::string> queues_;
  const NamespaceScope namespace_;
  const Clock* const clock_;
  const RandomSource* const random_;
  const std::string owner_id_;
  const std::shared_ptr<WorkerPresence> presence_;
  const Storage store_;
  const Storage token_store_;
  const Storage dead_letter_store_;
  const Storage breaker_store_;
  std::map<std::string, TaskConfig, std::less<>> task_configs_;
  std::map<std::string, QueueSettings, std::less<>> queue_settings_;
  std::map<std::string, CodelSettings, std::less<>> codel_settings_;
  DispatchOrder dispatch_order_;

  Notify shutdown_;
  Notify wake_up_;
  CutOff pause_cut_off_;
  const std::shared_ptr<LeaseTable> lease_table_;

  mutable std::mutex in_flight_mutex_;
  InFlightSet in_flight_;  // guarded by in_flight_mutex_

  std::mutex paused_mutex_;
  std::unordered_set<std::string> paused_;                  // guarded by paused_mutex_
  std::optional<Clock::TimePoint> paused_refreshed_at_;     // guarded by paused_mutex_

  std::mutex codel_mutex_;
  std::unordered_map<std::string, CodelState> codel_states_;  // guarded by codel_mutex_
};

// A scheduler to share between the loop, the result loop and the run: the
// run fills its configuration (queue settings, CoDel, dispatch orders,
// tasks) before it shares it. Fails only by running out of memory.
std::shared_ptr<Scheduler> build_scheduler(SchedulerSettings settings, Storage store,
                                           std::vector<std::string> queues,
                                           std::optional<std::string> namespace_, SchedulerEnv env = {});

}  // namespace tarvel
