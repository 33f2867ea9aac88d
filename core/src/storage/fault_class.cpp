/*
 * Sorts storage failures by whether a retry could pass. An integrity violation is matched by its
 * SQLSTATE text or its SQLite extended code, and may_pass_on_retry treats a storage failure as
 * retryable unless it is one.
 */
#include "storage/fault_class.h"

#include <sqlite3.h>

#include <array>
#include <string_view>
#include <variant>

namespace tarvel {

namespace {

constexpr std::array<std::string_view, 5> kIntegritySqlStates = {"23505", "23503", "23502", "23514", "23001"};
constexpr std::array<int, 5> kIntegritySqliteCodes = {
    SQLITE_CONSTRAINT_UNIQUE,  SQLITE_CONSTRAINT_PRIMARYKEY, SQLITE_CONSTRAINT_FOREIGNKEY,
    SQLITE_CONSTRAINT_NOTNULL, SQLITE_CONSTRAINT_CHECK,
};

}  // namespace

bool is_integrity_violation(const StorageFault& fault) {
  // Both lists are checked, so a fault carrying a match in either field counts as an integrity
  // violation.
  for (std::string_view state : kIntegritySqlStates) {
    if (fault.sqlstate == state) return true;
  }
  for (int code : kIntegritySqliteCodes) {
    if (fault.sqlite_code == code) return true;
  }
  return false;
}

bool may_pass_on_retry(const QueueError& error) {
  switch (error.kind()) {
    case QueueErrorKind::Storage: {
      const auto* fault = std::get_if<StorageFault>(&error.payload());
      // A storage error whose payload is not a StorageFault counts as retryable.
      return !(fault && is_integrity_violation(*fault));
    }
    case QueueErrorKind::Pool:
    case QueueErrorKind::Redis:
    case QueueErrorKind::StepUnavailable:
      return true;
    // Every other kind is treated as final, so a retry is not attempted.
    default:
      return false;
  }
}

}  // namespace tarvel
