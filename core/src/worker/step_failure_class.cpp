/*
 * Maps StepFailureClass to its wire text and its JSON enum table, and sorts a QueueError into a
 * class by its kind. It looks into the payload only for storage errors.
 */
#include "worker/step_failure_class.h"

#include <variant>

#include "storage/storage_ops.h"

namespace tarvel {

std::string_view step_failure_class_text(StepFailureClass c) {
  switch (c) {
    case StepFailureClass::Retryable:
      return "retryable";
    case StepFailureClass::Permanent:
      return "permanent";
    case StepFailureClass::Superseded:
      return "superseded";
  }
  // Reached only for a value outside the three enumerators, which reads as retryable.
  return "retryable";
}

const JsonEnum& step_failure_class_json_enum() {
  // The table lists its texts by position, so this pins Superseded to the third one.
  static_assert(static_cast<int>(StepFailureClass::Superseded) == 2);
  static const JsonEnum e("StepFailureClass", {"retryable", "permanent", "superseded"});
  return e;
}

StepFailureClass step_failure_class_of(const QueueError& error) {
  using K = QueueErrorKind;
  switch (error.kind()) {
    case K::ClaimLost:
      return StepFailureClass::Superseded;
    case K::Json:
    case K::TaskNotRegistered:
    case K::Serialization:
    case K::Config:
    case K::ContractUnsupported:
    case K::StepDivergence:
    case K::StepSequenceChanged:
    case K::StepLimitExceeded:
    case K::StepRejected:
      return StepFailureClass::Permanent;
    // A storage error is permanent only when its payload is a StorageFault that is an integrity
    // violation. Any other payload, or none, leaves it retryable.
    case K::Storage: {
      const auto* fault = std::get_if<StorageFault>(&error.payload());
      return fault && is_integrity_violation(*fault) ? StepFailureClass::Permanent
                                                      : StepFailureClass::Retryable;
    }
    case K::Pool:
    case K::Redis:
    case K::JobNotFound:
    case K::Worker:
    case K::Scheduler:
    case K::RateLimitExceeded:
    case K::QueueFull:
    case K::JobTimeout:
    case K::DependencyNotFound:
    case K::LockNotAcquired:
    case K::SettingContended:
    case K::StepUnavailable:
      return StepFailureClass::Retryable;
  }
  return StepFailureClass::Retryable;
}

}  // namespace tarvel
