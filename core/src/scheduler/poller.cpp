#include "scheduler/poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/checked.h"
#include "common/log.h"
#include "scheduler/circuit_breaker.h"
#include "scheduler/stage_trace.h"
#include "storage/storage_ops.h"

namespace tarvel {

namespace {

constexpr std::string_view kPoller = "tarvel_core::scheduler::poller";
constexpr std::string_view kScheduler = "tarvel_core::scheduler";

// now + base + (random % spread): the reschedule windows of the poller.
int64_t due_in(Scheduler& s, int64_t now, int64_t base, uint64_t spread) {
  return saturating_add(saturating_add(now, base), static_cast<int64_t>(s.random() % spread));
}

// The jobs of one tick that have not reached an outcome yet, in dequeue
// order, with whether this scheduler holds their claim. What is still open
// when the tick ends is put back (see poller.h).
class TickLedger {
 public:
  TickLedger(Scheduler& s, int64_t now) : s_(s), now_(now) {}

  void open(const Job& job) { open_.push_back({job.id, false}); }
  void hold(const std::string& id, bool held = true) {
    if (Open* o = find(id)) o->held = held;
  }
  void settle(const std::string& id) {
    std::erase_if(open_, [&](const Open& o) { return o.id == id; });
  }

  // Puts every open job back; never throws.
  void roll_back_open() noexcept {
    for (const Open& o : open_) {
      try {
        if (o.held) storage_clear_execution_claim(s_.store(), o.id, s_.scope());
        storage_reschedule_job(s_.store(), o.id, due_in(s_, now_, 100, 51), s_.scope());
      } catch (const std::exception& e) {
        log_warn(kPoller, "could not put job {} back to Pending after a failed step: {}", o.id, e.what());
      }
    }
    open_.clear();
  }

 private:
  struct Open {
    std::string id;
    bool held;
  };
  Open* find(const std::string& id) {
    for (Open& o : open_) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }

  Scheduler& s_;
  const int64_t now_;
  std::vector<Open> open_;
};

// Whether the worker this scheduler dispatches for must not take jobs
// (worker_presence.h). Read from the clock when asked, not at the tick's
// start: the process may have been frozen within the tick.
bool dispatch_held(const Scheduler& s) {
  const WorkerPresence* presence = s.presence();
  return presence != nullptr && !presence->may_dispatch(s.clock().now_millis());
}

AttemptClaim unclaimed_attempt(const Scheduler& s, const Job& job) {
  return AttemptClaim{s.owner_id(), clamp_to<uint32_t>(job.retry_count), std::nullopt};
}

// The rate-limit drop: dead-lettered as shed. True when moved.
bool shed_for_rate_limit(Scheduler& s, const Job& job, const std::string& reason, int64_t now) {
  const AttemptWrite w = storage_shed_to_dead_letter(s.store(), job, reason, kRateLimitShedMarker,
                                                     unclaimed_attempt(s, job), now);
  if (w == AttemptWrite::ClaimLost) return false;
  log_warn(kPoller, "rate-limit shed {} on queue '{}' (task '{}')", job.id, job.queue, job.task_name);
  return true;
}

bool dispatch_job(Scheduler& s, TickLedger& ledger, Job job, int64_t now, int64_t epoch, TickCounts& counts,
                  Sender<Job>& dispatch) {
  const Storage& store = s.store();
  const TaskConfig* cfg = s.task_config(job.task_name);
  bool over = false;
  if (const QueueSettings* qs = s.queue_settings(job.queue); qs && qs->max_concurrent) {
    auto it = counts.by_queue.find(job.queue);
    if (it == counts.by_queue.end()) {
      // Already counts this job and the tick's others: the dequeue marked
      // them Running.
      const int64_t running = storage_stats_by_queue(store, job.queue, s.scope()).running;
      it = counts.by_queue.emplace(job.queue, running).first;
    }
    over = it->second > *qs->max_concurrent;
  }
  if (!over && cfg && cfg->max_concurrent) {
    auto it = counts.by_task.find(job.task_name);
    if (it == counts.by_task.end()) {
      const int64_t running = storage_count_running_by_task(store, job.task_name, s.scope());
      it = counts.by_task.emplace(job.task_name, running).first;
    }
    over = it->second > *cfg->max_concurrent;
  }
  if (!over && cfg && cfg->max_in_flight_per_task) {
    over = s.in_flight_of_task(job.task_name) >= *cfg->max_in_flight_per_task;
  }
  const std::string id = job.id;
  if (over) {
    counts.release(job);
    storage_clear_execution_claim(store, id, s.scope());
    ledger.hold(id, false);
    storage_reschedule_job(store, id, due_in(s, now, 500, 251), s.scope());
    ledger.settle(id);
    return false;
  }

  s.track_in_flight(id, job.task_name, job.retry_count, epoch);
  // The offer moves the job only when it is taken: on any other answer
  // `job` is still whole.
  switch (dispatch.try_send(std::move(job))) {
    case TrySendResult::Sent:
      stage_mark(id, StagePoint::Offered);
      ledger.settle(id);
      return true;
    case TrySendResult::Closed:
      log_warn(kPoller, "worker channel closed; rescheduling job {} (worker pool shutting down)", id);
      break;
    case TrySendResult::Full:
      log_warn(kPoller, "worker channel full; rescheduling job {} (worker pool is behind)", id);
      break;
  }
  s.untrack_in_flight(id);
  counts.release(job);  // NOLINT(bugprone-use-after-move): not moved unless Sent
  storage_clear_execution_claim(store, id, s.scope());
  ledger.hold(id, false);
  storage_reschedule_job(store, id, due_in(s, now, 100, 51), s.scope());
  ledger.settle(id);
  return false;
}

// The road of one job when admission comes before the claim (the single
// path, and the fallback of a failed batch claim).
bool claim_execution_for_dispatch(Scheduler& s, TickLedger& ledger, Job job, int64_t now, TickCounts& counts,
                                  Sender<Job>& dispatch) {
  const Storage& store = s.store();
  const AdmissionOutcome decision = admit_job(s, job, now);
  if (const auto* defer = std::get_if<Defer>(&decision)) {
    storage_reschedule_job(store, job.id, deferred_due_at(now, defer->delay_ms, s.random()), s.scope());
    counts.release(job);
    ledger.settle(job.id);
    return false;
  }
  if (const auto* drop = std::get_if<Drop>(&decision)) {
    const bool moved = shed_for_rate_limit(s, job, drop->reason, now);
    counts.release(job);
    ledger.settle(job.id);
    return moved;
  }
  std::optional<int64_t> epoch;
  try {
    epoch = storage_claim_execution(store, job.id, s.owner_id(), now);
  } catch (const std::exception& e) {
    log_warn(kPoller, "claim_execution error for job {}; rolling back to Pending: {}", job.id, e.what());
    counts.release(job);
    storage_clear_execution_claim(store, job.id, s.scope());
    storage_reschedule_job(store, job.id, due_in(s, now, 250, 126), s.scope());
    ledger.settle(job.id);
    return false;
  }
  if (!epoch) {
    ledger.settle(job.id);  // another owner holds it
    return false;
  }
  ledger.hold(job.id);
  if (dispatch_held(s)) return false;  // left open: the tick puts it back
  return dispatch_job(s, ledger, std::move(job), now, *epoch, counts, dispatch);
}

// The single tick of a scheduler whose admission admits every job without
// a read (Scheduler::admission_may_refuse): claiming before admitting then
// decides as claiming after it, so the dequeue claims in its own
// transaction, as the batch tick's does.
bool single_claimed_tick(Scheduler& s, TickLedger& ledger, int64_t now, const std::vector<std::string>& queues,
                         Sender<Job>& dispatch) {
  std::optional<ClaimedJob> taken =
      storage_dequeue_claim_next(s.store(), queues, now, s.scope(), s.dispatch_order(), s.owner_id());
  if (!taken) return false;
  stage_run_mark(RunPoint::FirstDequeued);
  const std::optional<int64_t> epoch = taken->epoch;
  ledger.open(taken->job);
  if (epoch) ledger.hold(taken->job.id);
  std::vector<Job> one;
  one.push_back(std::move(taken->job));
  std::vector<Job> kept =
      s.codel_admit(std::move(one), now, [&](const std::string& id) { ledger.settle(id); });
  if (kept.empty()) return false;
  if (!epoch) {
    ledger.settle(kept.front().id);  // another owner holds it
    return false;
  }
  if (dispatch_held(s)) return false;  // left open: the tick puts it back
  TickCounts counts;
  return dispatch_job(s, ledger, std::move(kept.front()), now, *epoch, counts, dispatch);
}

bool single_tick(Scheduler& s, TickLedger& ledger, int64_t now, Sender<Job>& dispatch) {
  const std::vector<std::string> queues = s.active_queues();
  if (queues.empty()) return false;
  if (std::optional<uint64_t> headroom = s.in_flight_headroom(); headroom && *headroom == 0) return false;
  if (dispatch.free_places() == 0) return false;
  if (!s.admission_may_refuse()) return single_claimed_tick(s, ledger, now, queues, dispatch);
  std::optional<Job> job = storage_dequeue_next(s.store(), queues, now, s.scope(), s.dispatch_order());
  if (!job) return false;
  stage_run_mark(RunPoint::FirstDequeued);
  ledger.open(*job);
  std::vector<Job> one;
  one.push_back(std::move(*job));
  std::vector<Job> kept =
      s.codel_admit(std::move(one), now, [&](const std::string& id) { ledger.settle(id); });
  if (kept.empty()) return false;
  TickCounts counts;
  return claim_execution_for_dispatch(s, ledger, std::move(kept.front()), now, counts, dispatch);
}

// The free places of the dispatch queue once the pool has taken what it is
// taking. The loop ticks again the moment a tick has sent its jobs, before
// idle pool threads have picked them up: counted then, each tick would take
// about half the queue and pay a whole transaction (and its commit) for it.
// So while jobs are still buffered the count waits for the pool, as long as
// the pool keeps taking: it stops at a full count, after kPoolTakeGap with
// no take (the pool's threads are busy), and at kSettleLimit at the latest.
constexpr std::chrono::microseconds kPoolTakeGap{300};
constexpr std::chrono::microseconds kSettleLimit{2000};

uint64_t settled_free_places(const Sender<Job>& dispatch) {
  const size_t capacity = dispatch.capacity();
  size_t free = dispatch.free_places();
  if (free == 0 || free >= capacity) return free;
  const auto limit = std::chrono::steady_clock::now() + kSettleLimit;
  while (free < capacity) {
    const auto gap = std::min(limit, std::chrono::steady_clock::now() + kPoolTakeGap);
    const size_t now_free = dispatch.wait_for_places(free + 1, gap);
    if (now_free <= free) break;
    free = now_free;
  }
  return free;
}

bool batch_tick(Scheduler& s, TickLedger& ledger, int64_t now, Sender<Job>& dispatch) {
  const Storage& store = s.store();
  const std::vector<std::string> queues = s.active_queues();
  if (queues.empty()) return false;
  const auto fits = [&](uint64_t free) -> size_t {
    uint64_t n = std::min<uint64_t>(free, s.settings().batch_size);
    if (std::optional<uint64_t> headroom = s.in_flight_headroom()) n = std::min(n, *headroom);
    return static_cast<size_t>(n);
  };
  const auto fits_now = [&]() -> size_t { return fits(dispatch.free_places()); };
  // PostgreSQL counts the places again once its first read of candidates
  // has come back, which gives the pool the time the settling would: its
  // tick reads for the whole queue at once instead of waiting first.
  const bool counts_after_read = store.backend() == Backend::Postgres;
  const size_t n = fits(counts_after_read ? dispatch.free_places() : settled_free_places(dispatch));
  if (n == 0) return false;
  // The dequeue claims what it takes in the same transaction: a job is
  // never Running here without this scheduler's claim (or another's).
  const int64_t traced_from = stage_trace_clock();
  const DequeueLimit limit{n, fits_now, fits(dispatch.capacity())};
  std::vector<ClaimedJob> taken =
      storage_dequeue_claim_batch(store, queues, now, s.scope(), limit,
                                  s.dispatch_order(), s.owner_id());
  if (taken.empty()) return false;
  stage_run_mark(RunPoint::FirstDequeued);
  if (traced_from != 0) {
    const auto id_of = [](const ClaimedJob& c) -> std::string_view { return c.job.id; };
    stage_mark_batch(taken, StagePoint::DequeueStart, id_of, traced_from);
    stage_mark_batch(taken, StagePoint::Dequeued, id_of);
  }
  std::unordered_map<std::string, int64_t> epochs;
  std::vector<Job> jobs;
  jobs.reserve(taken.size());
  for (ClaimedJob& c : taken) {
    ledger.open(c.job);
    if (c.epoch) {
      ledger.hold(c.job.id);
      epochs.emplace(c.job.id, *c.epoch);
    }
    jobs.push_back(std::move(c.job));
  }
  jobs = s.codel_admit(std::move(jobs), now, [&](const std::string& id) { ledger.settle(id); });
  if (jobs.empty()) return false;

  if (dispatch_held(s)) {
    // The jobs this worker claimed stay open and the tick puts them back.
    for (const Job& job : jobs) {
      if (!epochs.contains(job.id)) ledger.settle(job.id);  // another owner holds it
    }
    return false;
  }

  TickCounts counts;
  bool did = false;
  for (Job& job : jobs) {
    const auto epoch = epochs.find(job.id);
    if (epoch == epochs.end()) {
      ledger.settle(job.id);  // another owner holds it
      continue;
    }
    try {
      const AdmissionOutcome decision = admit_job(s, job, now);
      if (std::holds_alternative<Admit>(decision)) {
        did = dispatch_job(s, ledger, std::move(job), now, epoch->second, counts, dispatch) || did;
      } else if (const auto* defer = std::get_if<Defer>(&decision)) {
        counts.release(job);
        storage_clear_execution_claim(store, job.id, s.scope());
        ledger.hold(job.id, false);
        storage_reschedule_job(store, job.id, deferred_due_at(now, defer->delay_ms, s.random()), s.scope());
        ledger.settle(job.id);
      } else {
        const Drop& drop = std::get<Drop>(decision);
        counts.release(job);
        try {
          storage_clear_execution_claim(store, job.id, s.scope());
          ledger.hold(job.id, false);
        } catch (const std::exception& e) {
          log_warn(kPoller, "failed to clear execution claim while shedding job {}: {}", job.id, e.what());
        }
        const bool moved = shed_for_rate_limit(s, job, drop.reason, now);
        ledger.settle(job.id);
        did = moved || did;
      }
    } catch (const std::exception& e) {
      log_warn(kPoller, "batch dispatch failed for a claimed job: {}", e.what());
    }
  }
  return did;
}

}  // namespace

void TickCounts::release(const Job& job) {
  if (auto it = by_task.find(job.task_name); it != by_task.end()) {
    it->second = saturating_sub<int64_t>(it->second, 1);
  }
  if (auto it = by_queue.find(job.queue); it != by_queue.end()) {
    it->second = saturating_sub<int64_t>(it->second, 1);
  }
}

AdmissionOutcome admit_job(Scheduler& s, const Job& job, int64_t now) {
  const TaskConfig* cfg = s.task_config(job.task_name);
  const bool drop = cfg && cfg->on_excess_drop;
  if (const QueueSettings* qs = s.queue_settings(job.queue); qs && qs->rate_limit) {
    if (!storage_take_rate_limit_token(s.token_store(), fmt::format("queue:{}", job.queue),
                                       qs->rate_limit->capacity, qs->rate_limit->refill_rate, now)) {
      return rate_limit_excess_outcome(drop, rate_limit_queue_subject(job.queue));
    }
  }
  if (!cfg) return Admit{};
  if (cfg->breaker && !check_circuit_breaker(s.breaker_store(), job.task_name, now)) {
    return Defer{kBreakerRefusalDelayMs};
  }
  if (cfg->rate_limit &&
      !storage_take_rate_limit_token(s.token_store(), job.task_name, cfg->rate_limit->capacity,
                                     cfg->rate_limit->refill_rate, now)) {
    return rate_limit_excess_outcome(drop, rate_limit_task_subject(job.task_name));
  }
  return Admit{};
}

bool poller_tick(Scheduler& s, Sender<Job>& dispatch) {
  if (dispatch_held(s)) return false;
  stage_run_mark(RunPoint::FirstTick);
  const int64_t now = s.clock().now_millis();
  TickLedger ledger(s, now);
  bool did = false;
  try {
    did = s.settings().batch_size <= 1 ? single_tick(s, ledger, now, dispatch)
                                       : batch_tick(s, ledger, now, dispatch);
  } catch (const std::exception& e) {
    log_error(kScheduler, "scheduler error: {}", e.what());
    did = false;
  }
  ledger.roll_back_open();
  return did;
}

}  // namespace tarvel
