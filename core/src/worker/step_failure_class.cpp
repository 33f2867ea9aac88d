#include "worker/step_failure_class.h"

#include <sqlite3.h>

#include <array>
#include <string_view>
#include <variant>

namespace tarvel {

namespace {

// Integrity violations no retry can pass: unique, foreign key, not null,
// check and restrict. PostgreSQL names them by SQLSTATE, SQLite by its
// extended result code (a primary key is a unique constraint there; a
// restricting foreign key reports as a foreign key).
constexpr std::array<std::string_view, 5> kPermanentSqlStates = {"23505", "23503", "23502", "23514", "23001"};
constexpr std::array<int, 5> kPermanentSqliteCodes = {
    SQLITE_CONSTRAINT_UNIQUE,  SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_CONSTRAINT_FOREIGNKEY,
    SQLITE_CONSTRAINT_NOTNULL, SQLITE_CONSTRAINT_CHECK,
};

bool is_constraint_violation(const StorageFault& fault) {
  for (std::string_view state : kPermanentSqlStates) {
    if (fault.sqlstate == state) return true;
  }
  for (int code : kPermanentSqliteCodes) {
    if (fault.sqlite_code == code) return true;
  }
  return false;
}

}  // namespace

std::string_view step_failure_class_text(StepFailureClass c) {
  switch (c) {
    case StepFailureClass::Retryable:
      return "retryable";
    case StepFailureClass::Permanent:
      return "permanent";
    case StepFailureClass::Superseded:
      return "superseded";
  }
  return "retryable";
}

const JsonEnum& step_failure_class_json_enum() {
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
    case K::Storage: {
      const auto* fault = std::get_if<StorageFault>(&error.payload());
      return fault && is_constraint_violation(*fault) ? StepFailureClass::Permanent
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
