/*
 * Runs per-task circuit breakers. Pure transition functions for admission, failure and success
 * change a CircuitBreakerState in memory. Storage wrappers load the task's record, apply one
 * transition and save the whole record only when the step reports a change. The batch forms fold
 * several outcomes into one read and at most one save. A missing record makes every wrapper return
 * an admitting, unchanged step.
 */
#include "scheduler/circuit_breaker.h"

#include "common/checked.h"
#include "common/error.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

// Time since t, or since zero when t is unset, so an unset time counts now itself as the elapsed
// time.
int64_t elapsed_since(const std::optional<int64_t>& t, int64_t now) {
  return t ? saturating_sub(now, *t) : now;
}

void clear_probes(CircuitBreakerState& b) {
  b.half_open_probe_count = 0;
  b.half_open_success_count = 0;
  b.half_open_failure_count = 0;
}

// Opens again at now and forgets the probe round; failure_count and last_failure_at are kept.
void reopen(CircuitBreakerState& b, int64_t now) {
  b.state = kBreakerOpen;
  b.opened_at = now;
  b.half_open_at.reset();
  clear_probes(b);
}

// Unlike reopen, also zeroes failure_count, so the next failure while closed starts a fresh count.
void reset_closed(CircuitBreakerState& b) {
  b.state = kBreakerClosed;
  b.failure_count = 0;
  b.opened_at.reset();
  b.half_open_at.reset();
  clear_probes(b);
}

}  // namespace

CircuitBreakerState new_circuit_breaker(std::string_view task_name, const BreakerSettings& settings) {
  CircuitBreakerState b;
  b.task_name = std::string(task_name);
  b.threshold = settings.threshold;
  b.window_ms = settings.window_ms;
  b.cooldown_ms = settings.cooldown_ms;
  b.half_open_max_probes = settings.half_open_max_probes;
  b.half_open_success_rate = settings.half_open_success_rate;
  return b;
}

// Open: refused until a cooldown has passed, then half-open with that job admitted and not counted
// as a probe. Half-open: admits while probes remain (max 3 admits at counts 0, 1 and 2, then
// refuses); one cooldown after half_open_at it re-opens, still refusing but marked changed.
BreakerStep breaker_admit(CircuitBreakerState& b, int64_t now) {
  switch (b.state) {
    case kBreakerOpen:
      if (elapsed_since(b.opened_at, now) < b.cooldown_ms) return {false, false};
      b.state = kBreakerHalfOpen;
      b.half_open_at = now;
      clear_probes(b);
      return {true, true};
    case kBreakerHalfOpen:
      if (b.half_open_probe_count < b.half_open_max_probes) {
        b.half_open_probe_count = saturating_add(b.half_open_probe_count, 1);
        return {true, true};
      }
      if (elapsed_since(b.half_open_at, now) < b.cooldown_ms) return {false, false};
      reopen(b, now);
      return {false, true};
    default:
      return {true, false};
  }
}

// Every branch updates a counter or a time, so the record is always marked changed.
BreakerStep breaker_on_failure(CircuitBreakerState& b, int64_t now) {
  switch (b.state) {
    case kBreakerOpen:
      b.failure_count = saturating_add(b.failure_count, 1);
      b.last_failure_at = now;
      break;
    case kBreakerHalfOpen: {
      b.failure_count = saturating_add(b.failure_count, 1);
      b.last_failure_at = now;
      const int32_t failures = saturating_add(b.half_open_failure_count, 1);
      const double probes = static_cast<double>(b.half_open_max_probes);
      // best_rate is the share still reachable if every remaining probe succeeds: with 4 probes
      // and rate 0.75, a first failure leaves 3/4 and is kept, a second leaves 2/4 and re-opens.
      // With zero or fewer probes, any failure re-opens.
      const double best_rate = b.half_open_max_probes <= 0 ? 0.0 : (probes - failures) / probes;
      if (static_cast<int64_t>(b.half_open_success_count) + failures >= b.half_open_max_probes ||
          b.half_open_success_rate > best_rate) {
        reopen(b, now);
      } else {
        b.half_open_failure_count = failures;
      }
      break;
    }
    default: {
      // The window runs from the previous failure, not the first: with threshold 3 and window
      // 1000, failures at 0, 500 and 1200 count 1, 2 and 3 and open the breaker.
      const bool in_window = b.last_failure_at && elapsed_since(b.last_failure_at, now) <= b.window_ms;
      const int32_t count = in_window ? saturating_add(b.failure_count, 1) : 1;
      b.failure_count = count;
      b.last_failure_at = now;
      if (count >= b.threshold) {
        b.state = kBreakerOpen;
        b.opened_at = now;
        b.half_open_at.reset();
      }
      break;
    }
  }
  return {true, true};
}

// A closed breaker with no failures is left unsaved. With 4 probes and rate 0.75, one failure and
// then three successes give 3/4, which closes it.
BreakerStep breaker_on_success(CircuitBreakerState& b, int64_t now) {
  switch (b.state) {
    case kBreakerOpen:
      reset_closed(b);
      return {true, true};
    case kBreakerHalfOpen: {
      const int32_t successes = saturating_add(b.half_open_success_count, 1);
      const int64_t total = static_cast<int64_t>(successes) + b.half_open_failure_count;
      if (total < b.half_open_max_probes) {
        b.half_open_success_count = successes;
      } else if (static_cast<double>(successes) / static_cast<double>(total) >= b.half_open_success_rate) {
        reset_closed(b);
      } else {
        reopen(b, now);
      }
      return {true, true};
    }
    default:
      if (b.failure_count == 0) return {true, false};
      reset_closed(b);
      return {true, true};
  }
}

void check_circuit_breaker_task(const Storage& storage, std::string_view task_name) {
  // The store decides the refusal; no reason means the task may have a breaker.
  if (std::optional<std::string> refusal = storage_breaker_task_refusal(storage, task_name)) {
    throw QueueError::config(std::move(*refusal));
  }
}

void ensure_circuit_breaker(const Storage& storage, std::string_view task_name,
                            const BreakerSettings& settings) {
  // Read and save run with no lock, so two workers racing here may each save a fresh record, and
  // the later save is kept.
  if (storage_get_circuit_breaker(storage, task_name)) return;
  storage_save_circuit_breaker(storage, new_circuit_breaker(task_name, settings));
}

namespace {

template <class Step>
BreakerStep apply_to(const Storage& storage, std::optional<CircuitBreakerState> b, int64_t now, Step step) {
  if (!b) return {};
  const BreakerStep s = step(*b, now);
  if (s.changed) storage_save_circuit_breaker(storage, *b);
  return s;
}

template <class Step>
BreakerStep apply(const Storage& storage, std::string_view task_name, int64_t now, Step step) {
  return apply_to(storage, storage_get_circuit_breaker(storage, task_name), now, step);
}

template <class Read>
void record_outcomes(const Storage& storage, const Read& read, const std::vector<bool>& succeeded,
                     int64_t now) {
  if (succeeded.empty()) return;
  apply_to(storage, read(), now, [&](CircuitBreakerState& b, int64_t at) {
    BreakerStep all;
    for (const bool ok : succeeded) {
      // The step is called before the ||, so every outcome is applied even once changed is already
      // true.
      all.changed = (ok ? breaker_on_success(b, at) : breaker_on_failure(b, at)).changed || all.changed;
    }
    return all;
  });
}

}  // namespace

bool check_circuit_breaker(const Storage& storage, std::string_view task_name, int64_t now) {
  return apply(storage, task_name, now, breaker_admit).allow;
}

void record_circuit_breaker_failure(const Storage& storage, std::string_view task_name, int64_t now) {
  apply(storage, task_name, now, breaker_on_failure);
}

void record_circuit_breaker_success(const Storage& storage, std::string_view task_name, int64_t now) {
  apply(storage, task_name, now, breaker_on_success);
}

void record_circuit_breaker_outcomes(const Storage& storage, std::string_view task_name,
                                     const std::vector<bool>& succeeded, int64_t now) {
  record_outcomes(storage, [&] { return storage_get_circuit_breaker(storage, task_name); }, succeeded, now);
}

void record_circuit_breaker_outcomes_on(const Storage& storage,
                                        const std::optional<CircuitBreakerState>& read,
                                        const std::vector<bool>& succeeded, int64_t now) {
  // The lambda returns a copy, so the caller's record is not modified.
  record_outcomes(storage, [&] { return read; }, succeeded, now);
}

}  // namespace tarvel
