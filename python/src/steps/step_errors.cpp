/*
 * Turns a QueueError into an instance of a tarvel.steps.errors class, carrying a should_retry
 * flag. class_for picks the class name and flag from the error's kind, and splits storage faults
 * with is_constraint_violation. step_error_to_py imports the module, looks the class up by that
 * name and calls it with the message. raise_step_error sets the result as the current host
 * exception and throws HostErrorSet, so native callers unwind with the error already set.
 */
#include "steps/step_errors.h"

#include <Python.h>

#include <string_view>
#include <variant>

#include "binding/convert.h"
#include "binding/errors.h"

namespace tarvel::py {

namespace {

// name is looked up as an attribute of tarvel.steps.errors; should_retry is passed as a keyword
// argument.
struct StepErrorClass {
  const char* name;
  bool should_retry;
};

constexpr StepErrorClass kStepError = {"StepError", false};
constexpr StepErrorClass kUnavailable = {"StepUnavailableError", true};

// A constraint the database refused: the caller's data is at fault, so a
// retry would fail the same way. PostgreSQL reports it by SQLSTATE, SQLite by
// its extended result code.
bool is_constraint_violation(const StorageFault& fault) {
  // These are the PostgreSQL integrity-constraint codes of class 23: unique, foreign key, not null
  // and check.
  constexpr std::string_view kStates[] = {"23505", "23503", "23502", "23514"};
  for (std::string_view state : kStates) {
    if (fault.sqlstate == state) return true;
  }
  // If no listed SQLSTATE matched, the SQLite extended code is checked. Any other code returns
  // false, so the fault is treated as transient.
  constexpr int kSqliteUnique = 2067;
  constexpr int kSqlitePrimaryKey = 1555;
  constexpr int kSqliteForeignKey = 787;
  constexpr int kSqliteNotNull = 1299;
  constexpr int kSqliteCheck = 275;
  switch (fault.sqlite_code) {
    case kSqliteUnique:
    case kSqlitePrimaryKey:
    case kSqliteForeignKey:
    case kSqliteNotNull:
    case kSqliteCheck:
      return true;
    default:
      return false;
  }
}

StepErrorClass class_for(const QueueError& error) {
  switch (error.kind()) {
    case QueueErrorKind::Storage: {
      const auto* fault = std::get_if<StorageFault>(&error.payload());
      // A StorageFault with sqlstate "23505" gives StepError with should_retry false. A fault with
      // any unlisted code, or a payload that is not a StorageFault, gives StepUnavailableError
      // with should_retry true.
      return fault && is_constraint_violation(*fault) ? kStepError : kUnavailable;
    }
    case QueueErrorKind::Json:
    case QueueErrorKind::TaskNotRegistered:
    case QueueErrorKind::Serialization:
    case QueueErrorKind::Config:
    case QueueErrorKind::ContractUnsupported:
    case QueueErrorKind::StepRejected:
      return kStepError;
    case QueueErrorKind::ClaimLost:
      return {"StepSupersededError", false};
    case QueueErrorKind::StepDivergence:
    case QueueErrorKind::StepSequenceChanged:
      return {"StepDivergedError", false};
    case QueueErrorKind::StepLimitExceeded:
      return {"StepLimitExceededError", false};
    // Every kind not listed above, including ones added later, falls here and retries.
    default:
      return kUnavailable;
  }
}

}  // namespace

Ref step_error_to_py(const QueueError& error) {
  const StepErrorClass chosen = class_for(error);
  // A failed import, attribute lookup or dict creation throws HostErrorSet through Ref::check,
  // with the host error left set.
  Ref module = Ref::check(PyImport_ImportModule("tarvel.steps.errors"));
  Ref cls = Ref::check(PyObject_GetAttrString(module.get(), chosen.name));
  Ref kwargs = Ref::check(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "should_retry", chosen.should_retry ? Py_True : Py_False) < 0) {
    throw_host_error_set();
  }
  return call_with_str_arg(cls.get(), error.message(), kwargs.get());
}

void raise_step_error(const QueueError& error) {
  Ref exc = step_error_to_py(error);
  // The instance's own type is passed, so the raised exception is exactly the class class_for
  // chose.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw HostErrorSet();
}

}  // namespace tarvel::py
