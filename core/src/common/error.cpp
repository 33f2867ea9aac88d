/*
 * Builds QueueError values and renders their messages. Each public factory pairs a kind with one
 * payload alternative and calls the private constructor. The constructor renders the message once
 * through render_queue_error and stores it, so what() and message() only hand back stored text.
 * render_queue_error switches on the kind and reads the payload as the alternative that kind's
 * factory stores.
 */
#include "common/error.h"

#include <fmt/format.h>

namespace tarvel {
namespace {

// A shared empty string, so text() can return a reference for kinds without a text payload, and
// the Pool case has a fallback when no last error was recorded.
const std::string kEmpty;

// std::get throws std::bad_variant_access when the payload holds another alternative. The
// factories below always store the alternative that each kind's case reads.
template <class T>
const T& as(const QueueError::Payload& p) {
  return std::get<T>(p);
}

}  // namespace

std::string render_queue_error(QueueErrorKind kind, const QueueError::Payload& p) {
  using K = QueueErrorKind;
  switch (kind) {
    case K::Storage:
      return fmt::format("storage error: {}", as<StorageFault>(p).message);
    case K::Pool: {
      const auto& f = as<PoolFault>(p);
      // A failure no wait could clear shows its text alone, e.g. "connection pool error: refused".
      // With no recorded text, the message ends right after the colon and blank.
      if (f.cannot_clear) return fmt::format("connection pool error: {}", f.last_error.value_or(kEmpty));
      // A timed-out wait appends the pool's last connection error only when one was recorded.
      if (f.last_error) {
        return fmt::format("connection pool error: timed out waiting for connection: {}", *f.last_error);
      }
      return "connection pool error: timed out waiting for connection";
    }
    case K::Redis:
      return fmt::format("redis error: {}", as<RedisFault>(p).message);
    case K::Json: {
      const auto& f = as<JsonFault>(p);
      if (f.line && f.column) {
        return fmt::format("json error: {} at line {} column {}", f.message, *f.line, *f.column);
      }
      return fmt::format("json error: {}", f.message);
    }
    case K::JobNotFound:
      return fmt::format("job not found: {}", as<std::string>(p));
    case K::TaskNotRegistered:
      return fmt::format("task not registered: {}", as<std::string>(p));
    case K::Serialization:
      return fmt::format("serialization error: {}", as<std::string>(p));
    case K::Worker:
      return fmt::format("worker error: {}", as<std::string>(p));
    case K::Scheduler:
      return fmt::format("scheduler error: {}", as<std::string>(p));
    case K::RateLimitExceeded:
      return fmt::format("rate limit exceeded for: {}", as<std::string>(p));
    case K::QueueFull: {
      const auto& f = as<QueueFullInfo>(p);
      // For queue "mail" with 100 pending and a limit of 100 this reads "queue 'mail' is full: 100
      // pending >= max_pending 100".
      return fmt::format("queue '{}' is full: {} pending >= max_pending {}", f.queue, f.pending,
                         f.max_pending);
    }
    case K::JobTimeout:
      return fmt::format("job timed out: {}", as<std::string>(p));
    case K::Config:
      return fmt::format("config error: {}", as<std::string>(p));
    case K::DependencyNotFound:
      return fmt::format("dependency not found: {}", as<std::string>(p));
    case K::LockNotAcquired:
      return fmt::format("lock not acquired: {}", as<std::string>(p));
    case K::SettingContended:
      return fmt::format("setting '{}' was changed by another writer on every attempt", as<std::string>(p));
    case K::ContractUnsupported: {
      const auto& f = as<ContractInfo>(p);
      // Ten blanks after the colon are part of the fixed text.
      return fmt::format(
          "storage requires contract {}, but this build speaks contract {}:          upgrade this "
          "process, or lower the floor from one that is already current",
          f.required, f.supported);
    }
    case K::ClaimLost:
      return fmt::format("execution claim lost for job {}", as<std::string>(p));
    case K::StepDivergence: {
      const auto& f = as<StepDivergenceInfo>(p);
      return fmt::format("step divergence on job {} at position {}: expected {}, found {}", f.job_id,
                         f.position, f.expected, f.found);
    }
    case K::StepSequenceChanged: {
      // The payload is a shared pointer to a const change, dereferenced here. The position is
      // printed twice, once in the first line and once in the step line.
      const auto& f = *as<std::shared_ptr<const StepSequenceChange>>(p);
      return fmt::format(
          "step sequence changed for job {} at position {}\n"
          "  recorded: {}\n"
          "  running:  {}\n"
          "  step {} was {}, now {}\n"
          "A memoized result would answer a different question than the step asking for it. "
          "Drain or dead-letter this task's in-flight jobs before deploying a change to its step "
          "sequence.",
          f.job_id, f.position, f.recorded, f.running, f.position, f.was, f.now);
    }
    case K::StepLimitExceeded: {
      const auto& f = as<StepLimitInfo>(p);
      return fmt::format("step '{}' exceeds the {} limit: {} > {}", f.step, f.limit, f.actual, f.max);
    }
    // These two kinds show their payload text unchanged, with no prefix, so the host sees exactly
    // what the step layer wrote.
    case K::StepRejected:
    case K::StepUnavailable:
      return as<std::string>(p);
  }
  // Every enumerator's case returns, so only a kind value outside the listed enumerators reaches
  // this line.
  return "unknown error";
}

// message_ is rendered from kind_ and payload_. That works because those two members are declared,
// and so initialized, before message_; reordering the declarations would render from unset
// members.
QueueError::QueueError(QueueErrorKind kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)), message_(render_queue_error(kind_, payload_)) {}

const std::string& QueueError::text() const noexcept {
  // Any kind whose payload is a string yields it here, including StepRejected and StepUnavailable.
  // The reference stays valid as long as this error lives.
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return kEmpty;
}

// Expands to one factory per single-text kind, moving the text into the payload.
#define TARVEL_TEXT_KIND(fn, K)                         \
  QueueError QueueError::fn(std::string t) {            \
    return QueueError(QueueErrorKind::K, std::move(t)); \
  }
TARVEL_TEXT_KIND(job_not_found, JobNotFound)
TARVEL_TEXT_KIND(task_not_registered, TaskNotRegistered)
TARVEL_TEXT_KIND(serialization, Serialization)
TARVEL_TEXT_KIND(worker, Worker)
TARVEL_TEXT_KIND(scheduler, Scheduler)
TARVEL_TEXT_KIND(rate_limit_exceeded, RateLimitExceeded)
TARVEL_TEXT_KIND(job_timeout, JobTimeout)
TARVEL_TEXT_KIND(config, Config)
TARVEL_TEXT_KIND(dependency_not_found, DependencyNotFound)
TARVEL_TEXT_KIND(lock_not_acquired, LockNotAcquired)
TARVEL_TEXT_KIND(setting_contended, SettingContended)
TARVEL_TEXT_KIND(claim_lost, ClaimLost)
TARVEL_TEXT_KIND(step_rejected, StepRejected)
TARVEL_TEXT_KIND(unavailable, StepUnavailable)
#undef TARVEL_TEXT_KIND

QueueError QueueError::storage(StorageFault fault) {
  return QueueError(QueueErrorKind::Storage, std::move(fault));
}
QueueError QueueError::storage(std::string message) {
  // A message-only storage fault has an empty sqlstate and a sqlite_code of 0.
  return storage(StorageFault{std::move(message), {}, 0});
}
QueueError QueueError::pool(PoolFault fault) {
  return QueueError(QueueErrorKind::Pool, std::move(fault));
}
QueueError QueueError::redis(std::string message) {
  return QueueError(QueueErrorKind::Redis, RedisFault{std::move(message)});
}
QueueError QueueError::json(JsonFault fault) {
  return QueueError(QueueErrorKind::Json, std::move(fault));
}
QueueError QueueError::queue_full(std::string queue, int64_t pending, int64_t max_pending) {
  return QueueError(QueueErrorKind::QueueFull, QueueFullInfo{std::move(queue), pending, max_pending});
}
QueueError QueueError::contract_unsupported(uint32_t required, uint32_t supported) {
  return QueueError(QueueErrorKind::ContractUnsupported, ContractInfo{required, supported});
}
QueueError QueueError::step_divergence(std::string job_id, int32_t position, std::string expected,
                                       std::string found) {
  return QueueError(QueueErrorKind::StepDivergence,
                    StepDivergenceInfo{std::move(job_id), position, std::move(expected), std::move(found)});
}
QueueError QueueError::step_sequence_changed(StepSequenceChange change) {
  // The change is moved into a shared const object, so copying the error copies the pointer rather
  // than its six strings.
  return QueueError(QueueErrorKind::StepSequenceChanged,
                    std::make_shared<const StepSequenceChange>(std::move(change)));
}
QueueError QueueError::step_limit_exceeded(std::string step, std::string limit, uint64_t actual,
                                           uint64_t max) {
  return QueueError(QueueErrorKind::StepLimitExceeded,
                    StepLimitInfo{std::move(step), std::move(limit), actual, max});
}
QueueError QueueError::sleep_step_divergence(std::string job_id, int32_t position,
                                             std::string_view recorded_step_key) {
  // Builds an ordinary StepDivergence. For recorded key "nap" the found text is "'nap' with none",
  // and the expected text is the fixed phrase above.
  return step_divergence(std::move(job_id), position, "a sleep step with a deadline",
                         fmt::format("'{}' with none", recorded_step_key));
}

}  // namespace tarvel
