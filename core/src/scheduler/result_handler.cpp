#include "scheduler/result_handler.h"

#include "common/write_watch.h"
#include "scheduler/stage_trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/checked.h"
#include "common/log.h"
#include "scheduler/circuit_breaker.h"
#include "scheduler/retry_timing.h"
#include "storage/storage_ops.h"

namespace tarvel {

namespace {

constexpr std::string_view kHandler = "tarvel_core::scheduler::result_handler";
constexpr std::string_view kScheduler = "tarvel_core::scheduler";
constexpr std::string_view kRetryBudgetExhausted = "retry_budget_exhausted";

QueueError as_queue_error(const std::exception& e) {
  if (const auto* q = dynamic_cast<const QueueError*>(&e)) return *q;
  return QueueError::storage(std::string(e.what()));
}

// A write that finishes a result and fails for a reason that may pass (a
// busy SQLite file, a dropped connection, a pool with no free connection) is
// tried again after a pause, for as long as the store keeps refusing it so:
// the result exists only here, and a job left Running under this worker's
// live claim would wait for its timeout before anyone ran it again. Each
// write is one fenced transaction, so a try that committed before its error
// was reported finds the attempt over next time, and a try after the
// attempt was taken over answers ClaimLost: the result is then superseded.
// The pauses double from 100 ms up to 5 s.
//
// The run's stop ends the waiting: past the scheduler's pause cut-off,
// which the run brings forward as it stops, the pauses end at once, a
// write that has had kFinishingTries tries gives up (its error is the
// entry), and one that has had fewer gets the tries left, one after the
// other. A stop thus never cuts a result's tries below that count, and the
// run's end is not held up by pauses.
constexpr int kFinishingTries = 6;
// The fewest successes a batch completion starts with that watch a held
// write lock: fewer wait in line, taking in the results that come meanwhile.
constexpr size_t kWatchingCompletion = 4;
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{5000};

template <class F>
auto finishing(Scheduler& s, std::string_view what, const std::string& job_id, F&& write)
    -> decltype(write()) {
  std::chrono::milliseconds pause = kFirstPause;
  for (int tried = 1;; ++tried) {
    try {
      return write();
    } catch (const QueueError& e) {
      const std::optional<Clock::TimePoint> cut = s.pause_cut_off().at();
      const bool stopping = cut && s.clock().monotonic_now() >= *cut;
      if (!may_pass_on_retry(e) || (stopping && tried >= kFinishingTries)) throw;
      log_warn(kHandler, "{} of job {} failed; trying again in {}ms: {}", what, job_id, pause.count(), e.what());
    }
    s.pause_cut_off().pause_until(s.clock(), s.clock().monotonic_now() + pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

// Runs a step whose failure is only logged.
template <class F, class... Args>
void logged(F&& step, std::string_view target, fmt::format_string<Args..., std::string> text,
            Args&&... args) {
  try {
    step();
  } catch (const std::exception& e) {
    log_error(target, text, std::forward<Args>(args)..., std::string(e.what()));
  }
}

struct Fence {
  bool proceed = true;
  AttemptClaim claim;
};

// The attempt a result speaks for, as the in-flight set knew it when the job
// left it. Absent when the set has no entry of the job: the claim is then
// the job's current one, and the result is written unfenced. `superseded`:
// the result names an attempt other than the job's entry here, a newer
// attempt of the same job that this scheduler dispatched since.
struct Attempt {
  std::optional<InFlightEntry> entry;
  AttemptClaim claim;
  bool superseded = false;
  int32_t attempt = 0;  // the attempt the result speaks for, for the log
};

// The attempt a result of a job this scheduler does not know speaks for:
// the job's current one, so the result is written unfenced; a tagged result
// keeps its own retry count and claim, so a write for an attempt that is
// over loses its fence in storage.
AttemptClaim current_attempt(Scheduler& s, const std::string& job_id, const std::optional<AttemptTag>& tag) {
  AttemptClaim claim{s.owner_id(), 0, std::nullopt};
  try {
    if (std::optional<Job> job = storage_get_job(s.store(), job_id, s.scope())) {
      claim.attempt = clamp_to<uint32_t>(job->retry_count);
    }
    if (std::optional<ClaimOwnerRow> owner = storage_get_execution_claim(s.store(), job_id)) {
      claim.owner = owner->worker_id;
      claim.epoch = owner->epoch;
    }
  } catch (const std::exception& e) {
    log_error(kHandler, "could not check the fence for job {}; handling anyway: {}", job_id, e.what());
  }
  if (tag) {
    claim.attempt = clamp_to<uint32_t>(tag->retry_count);
    if (tag->claim_epoch) claim = AttemptClaim{s.owner_id(), claim.attempt, tag->claim_epoch};
  }
  return claim;
}

// Takes the job out of the in-flight set (or finds it among the recent
// ones): from here on the result has left the set. A tagged result takes
// out only its own attempt's entry; the entry of a newer attempt stays, and
// the result is superseded. A job the set does not know is looked up in
// the store, unless `known_only`: it is then answered empty, and the set is
// as it was.
std::optional<Attempt> take_attempt(Scheduler& s, const std::string& job_id,
                                    const std::optional<AttemptTag>& tag, bool known_only) {
  std::optional<InFlightEntry> entry =
      tag ? s.release_in_flight_attempt(job_id, *tag) : s.release_in_flight(job_id);
  if (!entry) entry = s.find_in_flight(job_id);
  if (!entry) {
    if (known_only) return std::nullopt;
    return Attempt{std::nullopt, current_attempt(s, job_id, tag), false, tag ? tag->retry_count : 0};
  }
  AttemptClaim claim{entry->owner_id, clamp_to<uint32_t>(entry->attempt), entry->claim_epoch};
  const bool superseded = tag && !in_flight_names_attempt(*entry, *tag);
  const int32_t attempt = tag ? tag->retry_count : entry->attempt;
  return Attempt{std::move(entry), std::move(claim), superseded, attempt};
}

Attempt take_attempt(Scheduler& s, const std::string& job_id, const std::optional<AttemptTag>& tag) {
  return *take_attempt(s, job_id, tag, false);
}

// How a failed attempt ended, for the line that says what comes next.
const char* failed_how(const JobFailed& r) { return r.timed_out ? "timed out" : "failed"; }

void log_superseded(const std::string& job_id, int32_t attempt) {
  log_error(kHandler,
            "dropping superseded result for job {} from attempt {}: the job is proceeding under "
            "another claim",
            job_id, attempt);
}

// Asks storage whether the job still runs the attempt; false drops the
// result as superseded.
bool probe_attempt_fence(Scheduler& s, const std::string& job_id, const Attempt& attempt) {
  if (attempt.superseded) {
    // The entry is the newer attempt's: its claim is not this result's.
    log_superseded(job_id, attempt.attempt);
    return false;
  }
  if (!attempt.entry) return true;
  const InFlightEntry& entry = *attempt.entry;
  bool proceed = true;
  try {
    if (storage_check_attempt_fence(s.store(), job_id, attempt.claim, s.scope())) {
      log_superseded(job_id, entry.attempt);
      proceed = false;
    }
  } catch (const std::exception& e) {
    log_error(kHandler, "could not check the fence for job {}; handling anyway: {}", job_id, e.what());
  }
  if (!proceed && entry.claim_epoch) {
    // The attempt is over, but its claim may still be stored: a dispatch
    // whose claim landed after the job had been taken over and retried. No
    // one runs the job under it, and it would keep the job's next dispatch
    // from claiming it; only this attempt's own row goes.
    logged([&] { storage_release_attempt_claim(s.store(), job_id, entry.owner_id, *entry.claim_epoch); },
           kHandler, "failed to release the claim of superseded job {}: {}", job_id);
  }
  return proceed;
}

Fence check_attempt_fence(Scheduler& s, const JobResult& result) {
  const std::string& job_id = result_job_id(result);
  Attempt attempt = take_attempt(s, job_id, result_attempt(result));
  const bool proceed = probe_attempt_fence(s, job_id, attempt);
  return Fence{proceed, std::move(attempt.claim)};
}

ResultEntry handle_failure(Scheduler& s, const JobFailed& r, const AttemptClaim& claim,
                           std::vector<bool>* breaker_outcomes = nullptr);

ResultEntry complete_success(Scheduler& s, const JobSucceeded& r, const AttemptClaim& claim) {
  const int64_t now = s.clock().now_millis();
  try {
    if (finishing(s, "completion", r.job_id, [&] {
          return storage_complete_job(s.store(), r.job_id, r.result, claim, s.scope(), now);
        }) == AttemptWrite::ClaimLost) {
      return ResultOutcome{Superseded{r.job_id}};
    }
  } catch (const QueueError& e) {
    if (e.kind() != QueueErrorKind::Serialization) return e;
    // The store cannot hold this result (a document over what its server
    // takes): no later try would store it, so the attempt fails, not to be
    // retried, with the store's reason as its error. The job ends and the
    // results behind it go on.
    log_error(kHandler, "the result of job {} cannot be stored; failing the attempt: {}", r.job_id, e.what());
    const JobFailed failed{r.job_id, r.task_name, e.message(), clamp_to<int32_t>(claim.attempt), 0,
                           r.wall_time_ns, /*should_retry=*/false, /*timed_out=*/false, r.attempt};
    return handle_failure(s, failed, claim);
  } catch (const std::exception& e) {
    return as_queue_error(e);
  }
  logged([&] { storage_clear_execution_claim(s.store(), r.job_id, s.scope()); }, kHandler,
         "failed to clear execution claim for job {}: {}", r.job_id);
  logged([&] {
    storage_record_task_metric(s.store(), r.task_name, r.job_id, r.wall_time_ns, 0, true, s.scope(), now);
  }, kHandler, "failed to record metric for job {}: {}", r.job_id);
  logged([&] { record_circuit_breaker_success(s.breaker_store(), r.task_name, now); }, kHandler,
         "circuit breaker error for {}: {}", r.task_name);
  return ResultOutcome{Completed{r.job_id, r.task_name, r.wall_time_ns}};
}

ResultEntry handle_cancelled(Scheduler& s, const JobCancelled& r, const AttemptClaim& claim) {
  const int64_t now = s.clock().now_millis();
  try {
    if (finishing(s, "the cancelled mark", r.job_id, [&] {
          return storage_mark_job_cancelled(s.store(), r.job_id, claim, s.scope(), now);
        }) == AttemptWrite::ClaimLost) {
      return ResultOutcome{Superseded{r.job_id}};
    }
  } catch (const std::exception& e) {
    // The job may still be Running: no cancel event may come of this.
    log_error(kHandler, "failed to mark job {} as cancelled: {}", r.job_id, e.what());
    return as_queue_error(e);
  }
  logged([&] {
    storage_record_task_metric(s.store(), r.task_name, r.job_id, r.wall_time_ns, 0, false, s.scope(), now);
  }, kHandler, "failed to record metric for cancelled job {}: {}", r.job_id);
  log_info(kHandler, "[tarvel] Task {}[{}] cancelled after {:.3f}s", r.task_name, r.job_id,
           static_cast<double>(r.wall_time_ns) / 1e9);
  try {
    std::optional<Job> job = storage_get_job(s.store(), r.job_id, s.scope());
    return ResultOutcome{Cancelled{r.job_id, r.task_name, job ? job->queue : "", r.wall_time_ns}};
  } catch (const std::exception& e) {
    return as_queue_error(e);
  }
}

// With `breaker_outcomes`, the failure goes there for the caller to record
// with the others of its batch instead of reaching the breaker at once.
ResultEntry handle_failure(Scheduler& s, const JobFailed& r, const AttemptClaim& claim,
                           std::vector<bool>* breaker_outcomes) {
  const int64_t now = s.clock().now_millis();
  logged([&] { storage_record_job_error(s.store(), r.job_id, r.retry_count, r.error, s.scope(), now); },
         kHandler, "failed to record error for job {}: {}", r.job_id);
  logged([&] {
    storage_record_task_metric(s.store(), r.task_name, r.job_id, r.wall_time_ns, 0, false, s.scope(), now);
  }, kHandler, "failed to record metric for job {}: {}", r.job_id);
  if (breaker_outcomes != nullptr) {
    breaker_outcomes->push_back(false);
  } else {
    logged([&] { record_circuit_breaker_failure(s.breaker_store(), r.task_name, now); }, kHandler,
           "circuit breaker error for {}: {}", r.task_name);
  }
  std::optional<Job> job;
  try {
    job = finishing(s, "reading the failed job", r.job_id,
                    [&] { return storage_get_job(s.store(), r.job_id, s.scope()); });
  } catch (const std::exception& e) {
    return as_queue_error(e);
  }
  const std::string queue = job ? job->queue : "";

  auto dead = [&](const std::optional<std::string>& marker) -> ResultEntry {
    try {
      if (finishing(s, "the dead-letter move", r.job_id, [&] {
            return move_to_dead_letter(s, job, r.job_id, r.error, marker, claim);
          }) == AttemptWrite::ClaimLost) {
        return ResultOutcome{Superseded{r.job_id}};
      }
    } catch (const std::exception& e) {
      return as_queue_error(e);
    }
    if (!r.should_retry) {
      log_info(kHandler, "[tarvel] Task {}[{}] {}; dead-lettered: its error is not retried", r.task_name, r.job_id,
               failed_how(r));
    } else if (marker) {
      log_info(kHandler, "[tarvel] Task {}[{}] {}; dead-lettered: the task's retry budget is spent", r.task_name,
               r.job_id, failed_how(r));
    } else {
      log_info(kHandler, "[tarvel] Task {}[{}] {}; dead-lettered after {} attempt(s)", r.task_name, r.job_id,
               failed_how(r), saturating_add(r.retry_count, 1));
    }
    return ResultOutcome{Dead{r.job_id, r.task_name, queue, r.error, r.wall_time_ns, r.timed_out}};
  };

  if (!r.should_retry || r.retry_count >= r.max_retries) return dead(std::nullopt);
  const TaskConfig* cfg = s.task_config(r.task_name);
  if (cfg && cfg->retry_budget) {
    try {
      const std::string key =
          fmt::format("retry::{}::{}", s.scope().name().value_or(std::string()), r.task_name);
      if (!storage_take_rate_limit_token(s.token_store(), key, cfg->retry_budget->capacity,
                                         cfg->retry_budget->refill_rate, now)) {
        log_warn(kHandler, "retry budget exhausted for {}; dead-lettering {}", r.task_name, r.job_id);
        return dead(std::string(kRetryBudgetExhausted));
      }
    } catch (const std::exception& e) {
      log_error(kScheduler, "retry budget check failed for {}: {}", r.task_name, e.what());
    }
  }
  const int64_t retry_at = next_retry_at(cfg ? cfg->retry : RetryPolicy{}, r.retry_count, now, s.random());
  try {
    if (finishing(s, "the retry", r.job_id, [&] {
          return storage_retry_job(s.store(), r.job_id, retry_at, claim, s.scope());
        }) == AttemptWrite::ClaimLost) {
      return ResultOutcome{Superseded{r.job_id}};
    }
  } catch (const std::exception& e) {
    return as_queue_error(e);
  }
  log_info(kHandler, "[tarvel] Task {}[{}] {}; retrying in {:.1f}s (attempt {} of {})", r.task_name, r.job_id,
           failed_how(r), static_cast<double>(saturating_sub(retry_at, now)) / 1000.0,
           saturating_add(r.retry_count, 2), saturating_add(r.max_retries, 1));
  return ResultOutcome{
      Retrying{r.job_id, r.task_name, queue, r.error, r.retry_count, r.wall_time_ns, r.timed_out}};
}

ResultEntry handle_slept(Scheduler& s, const JobSlept& r) {
  if (r.attempt) {
    s.release_in_flight_attempt(r.job_id, *r.attempt);
  } else {
    s.release_in_flight(r.job_id);
  }
  try {
    std::optional<Job> job = storage_get_job(s.store(), r.job_id, s.scope());
    return ResultOutcome{Slept{r.job_id, r.task_name, job ? job->queue : "", r.wake_at, r.wall_time_ns}};
  } catch (const std::exception& e) {
    return as_queue_error(e);
  }
}

}  // namespace

AttemptWrite move_to_dead_letter(Scheduler& s, const std::optional<Job>& job, const std::string& job_id,
                                 const std::string& error, const std::optional<std::string>& marker,
                                 const AttemptClaim& claim) {
  if (job) {
    return storage_move_to_dead_letter(s.dead_letter_store(), *job, error, marker, false, claim,
                                       s.clock().now_millis());
  }
  log_warn(kHandler, "job {} disappeared before DLQ move", job_id);
  try {
    storage_clear_execution_claim(s.store(), job_id, s.scope());
  } catch (const std::exception& e) {
    log_error(kHandler, "failed to clear the claim of vanished job {}: {}", job_id, e.what());
  }
  return AttemptWrite::Applied;
}

ResultEntry handle_result(Scheduler& s, const JobResult& result) {
  if (const auto* slept = std::get_if<JobSlept>(&result)) return handle_slept(s, *slept);
  const std::string& id = result_job_id(result);
  const Fence fence = check_attempt_fence(s, result);
  if (!fence.proceed) return ResultOutcome{Superseded{id}};
  if (const auto* ok = std::get_if<JobSucceeded>(&result)) return complete_success(s, *ok, fence.claim);
  if (const auto* failed = std::get_if<JobFailed>(&result)) return handle_failure(s, *failed, fence.claim);
  return handle_cancelled(s, std::get<JobCancelled>(result), fence.claim);
}

std::vector<ResultEntry> handle_result_batch(Scheduler& s, std::vector<JobResult> taken,
                                             const PullResults& pull) {
  // The results stay in place while the ones a batch completion takes
  // later are added behind them.
  std::deque<JobResult> results(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  std::deque<std::optional<ResultEntry>> slots(results.size());
  struct Pending {
    size_t slot;
    const JobSucceeded* success;
    Attempt attempt;
  };
  // The successes are not asked about their attempts one by one: the batch
  // completion checks each fence in its own transaction, and only when it
  // finds one lost are they decided one by one.
  std::vector<Pending> successes;
  // The breaker of each task reads its record once for the batch: its
  // failures first, in the batch's order, then its successes (the order in
  // which they reached it one by one).
  std::map<std::string_view, std::vector<bool>> by_task;
  // Breaker records the batch completion read along with its own reads,
  // where the store does that: those tasks need no read of their own.
  std::map<std::string, std::optional<CircuitBreakerState>, std::less<>> read_along;
  auto record_breakers = [&](int64_t now) {
    for (const auto& [task, outcomes] : by_task) {
      const auto read = read_along.find(task);
      logged(
          [&] {
            if (read != read_along.end()) {
              record_circuit_breaker_outcomes_on(s.breaker_store(), read->second, outcomes, now);
            } else {
              record_circuit_breaker_outcomes(s.breaker_store(), task, outcomes, now);
            }
          },
          kHandler, "circuit breaker error for {}: {}", task);
    }
    by_task.clear();
    read_along.clear();
  };
  // A success leaves the in-flight set here and waits for the batch; a
  // superseded one is decided at once. With `known_only`, one the set does
  // not know is left as it came (false, no outcome).
  const auto take_success = [&](size_t i, const JobSucceeded& ok, bool known_only = false) -> bool {
    std::optional<Attempt> taken = take_attempt(s, ok.job_id, ok.attempt, known_only);
    if (!taken) return false;
    Attempt& attempt = *taken;
    if (attempt.superseded) {
      log_superseded(ok.job_id, attempt.attempt);
      slots[i] = ResultOutcome{Superseded{ok.job_id}};
      return false;
    }
    successes.push_back(Pending{i, &ok, std::move(attempt)});
    return true;
  };
  const auto handle_other = [&](size_t i) {
    if (const auto* failed = std::get_if<JobFailed>(&results[i])) {
      const Fence fence = check_attempt_fence(s, results[i]);
      slots[i] = fence.proceed ? handle_failure(s, *failed, fence.claim, &by_task[failed->task_name])
                               : ResultEntry{ResultOutcome{Superseded{failed->job_id}}};
    } else {
      slots[i] = handle_result(s, results[i]);
    }
  };
  const auto success_of = [](const Pending& p) {
    return JobSuccess{p.success->job_id, p.success->task_name, p.success->result, p.success->wall_time_ns,
                      p.attempt.claim};
  };
  for (size_t i = 0; i < results.size(); ++i) {
    if (const auto* ok = std::get_if<JobSucceeded>(&results[i])) {
      take_success(i, *ok);
    } else {
      handle_other(i);
    }
  }
  const size_t first_pulled = results.size();

  if (!successes.empty()) {
    std::vector<JobSuccess> batch;
    batch.reserve(successes.size());
    std::vector<std::string> breaker_tasks;
    for (const Pending& p : successes) {
      batch.push_back(success_of(p));
      const std::string& task = p.success->task_name;
      if (std::find(breaker_tasks.begin(), breaker_tasks.end(), task) == breaker_tasks.end()) {
        breaker_tasks.push_back(task);
      }
    }
    // The results that came while the completion waited on the store: their
    // successes go into its transaction, the rest wait for it to end. The
    // store keeps the joined ones itself; `batch`, which it reads and points
    // into, stays as it was given. The store asks with its transaction open
    // (on SQLite, holding the file's write lock), so a joined result reads
    // nothing from the store: a success of a job the in-flight set does not
    // know is decided alone after the commit, as the others are.
    JoinSuccesses join;
    if (pull) {
      join = [&]() -> std::vector<JobSuccess> {
        std::vector<JobSuccess> joined;
        try {
          for (JobResult& r : pull()) {
            results.push_back(std::move(r));
            slots.emplace_back();
            const size_t i = results.size() - 1;
            const auto* ok = std::get_if<JobSucceeded>(&results[i]);
            if (ok == nullptr || !take_success(i, *ok, true)) continue;
            joined.push_back(success_of(successes.back()));
          }
        } catch (const std::exception& e) {
          // Nothing joins that is not in the lists: what was taken is
          // handled below or with the batch.
          log_error(kHandler, "could not take the results waiting behind a batch: {}", e.what());
        }
        return joined;
      };
    }
    BreakerReads breakers;
    const int64_t now = s.clock().now_millis();
    // A lost claim, or a job no longer Running, is a superseded result in
    // the batch: each success is then decided alone, as after any failure.
    // A store that completes the batch one job at a time keeps the leading
    // ones completed when a later one fails; those are reported as
    // completed, and only the rest go one by one.
    std::optional<std::string> failed;
    size_t finalised = 0;
    // A small completion waits in line for a held write lock rather than
    // watch it: the results that come meanwhile join it (write_watch.h).
    const WriteLockWatch watch(batch.size() >= kWatchingCompletion);
    try {
      const AttemptWrite written = storage_complete_jobs_batch(s.store(), batch, s.scope(), now, &finalised,
                                                               breaker_tasks, breakers, join);
      if (written == AttemptWrite::ClaimLost) {
        failed = "the execution claim of a job of the batch was lost";
      }
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (!failed) {
      stage_run_mark(RunPoint::LastStored);
      stage_mark_batch(successes, StagePoint::Stored,
                       [](const Pending& p) -> std::string_view { return p.success->job_id; });
      if (breakers && breakers->size() == breaker_tasks.size()) {
        for (size_t k = 0; k < breaker_tasks.size(); ++k) {
          read_along.emplace(std::move(breaker_tasks[k]), std::move((*breakers)[k]));
        }
      }
      for (const Pending& p : successes) {
        const JobSucceeded& ok = *p.success;
        by_task[ok.task_name].push_back(true);
        slots[p.slot] = ResultOutcome{Completed{ok.job_id, ok.task_name, ok.wall_time_ns}};
      }
      record_breakers(now);
    } else {
      finalised = std::min(finalised, successes.size());
      for (size_t k = 0; k < finalised; ++k) {
        const JobSucceeded& ok = *successes[k].success;
        by_task[ok.task_name].push_back(true);
        slots[successes[k].slot] = ResultOutcome{Completed{ok.job_id, ok.task_name, ok.wall_time_ns}};
      }
      record_breakers(now);
      log_warn(kHandler, "batch complete failed; finalizing successes per job: {}", *failed);
      for (const Pending& p : std::span(successes).subspan(finalised)) {
        slots[p.slot] = probe_attempt_fence(s, p.success->job_id, p.attempt)
                            ? complete_success(s, *p.success, p.attempt.claim)
                            : ResultOutcome{Superseded{p.success->job_id}};
      }
    }
  }
  // The results taken during the completion that did not join it.
  for (size_t i = first_pulled; i < results.size(); ++i) {
    if (!slots[i]) handle_other(i);
  }

  record_breakers(s.clock().now_millis());  // failures only: nothing else recorded them

  std::vector<ResultEntry> out;
  out.reserve(slots.size());
  for (std::optional<ResultEntry>& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace tarvel
