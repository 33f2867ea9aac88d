// Releasing the interpreter lock around blocking native work.
//
// GilRelease gives the lock up in its constructor (keeping the thread state)
// and takes it back in its destructor, also when the work ends by throwing,
// then releases the references queued meanwhile. The work in between must
// not touch any host object: copy what it needs into native values first.
//
// A thread that finishes its work while the interpreter is shutting down
// cannot take the lock back; it parks for good instead of running on
// without it.
#pragma once

#include <Python.h>

#include <utility>

namespace tarvel::py {

// Whether the interpreter has begun finalizing.
bool interpreter_finalizing() noexcept;

class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `work` with the lock released and returns its result.
template <typename Fn>
auto without_gil(Fn&& work) -> decltype(work()) {
  GilRelease released;
  return std::forward<Fn>(work)();
}

}  // namespace tarvel::py
