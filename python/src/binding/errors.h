// How native failures become host exceptions.
//
// Native code reports a failure by throwing; the call frame's guard catches
// it and sets the host exception (raise_into_host):
//
//   HostError      a host exception not built yet: its class and message.
//                  Built only when it reaches the host, so a refusal that is
//                  caught natively costs no host object.
//   HostErrorSet   the host exception is already set (a C API call failed
//                  or host code raised); it passes through unchanged.
//   QueueError     RuntimeError with the error's text.
//
// Every message is built from its length, never read up to a NUL: a text
// the host passed in (an id, a path) comes back whole in the message.
//   std::bad_alloc MemoryError.
//   anything else  an internal invariant failure: the panic exception, a
//                  BaseException subclass carrying the failure's text.
#pragma once

#include <Python.h>

#include <exception>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::py {

class HostError : public std::exception {
 public:
  // `type` is one of the host's built-in exception classes (they live as long
  // as the process), or another class the caller keeps alive.
  HostError(PyObject* type, std::string message) : type_(type), message_(std::move(message)) {}
  PyObject* type() const noexcept { return type_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  PyObject* type_;
  std::string message_;
};

class HostErrorSet : public std::exception {
 public:
  const char* what() const noexcept override { return "host exception set"; }
};

[[noreturn]] void throw_host_error_set();

// The mismatch text of a conversion: "'{}' object is not an instance of '{}'"
// with the object's type name, or "'None' is not an instance of '{}'".
HostError type_mismatch(PyObject* obj, std::string_view expected);

// Sets the host exception for the exception being handled. Call only inside
// a catch block. Never throws.
void raise_into_host() noexcept;

// Takes the current host exception out as one normalized object (with its
// traceback attached); null when none is set. The caller owns the reference.
PyObject* take_current_exception() noexcept;
// Sets `exc` (a reference the call takes over) as the current exception.
void restore_exception(PyObject* exc) noexcept;

// Adds `note` to the current host exception (the host shows notes under the
// traceback). The exception keeps its class and message.
void add_note_to_current(std::string_view note) noexcept;

// Inside a catch block: sets the host exception for the exception being
// handled, adds the note "while processing '{param}'" and throws
// HostErrorSet.
[[noreturn]] void rethrow_with_param_note(const char* param);

// Runs a core rule (a check, a normaliser, a parser) and returns what it
// returns; its QueueError is the caller's mistake, so it becomes ValueError
// with the error's text (whole, even past a NUL) rather than RuntimeError.
template <typename Fn>
auto refusals_as_value_error(Fn&& rule) -> decltype(rule()) {
  try {
    return rule();
  } catch (const QueueError& e) {
    throw HostError(PyExc_ValueError, e.text());
  }
}

// Runs `convert`; a failure carries the note naming `param`.
template <typename Fn>
auto with_param_note(const char* param, Fn&& convert) -> decltype(convert()) {
  try {
    return convert();
  } catch (...) {
    rethrow_with_param_note(param);
  }
}

}  // namespace tarvel::py
