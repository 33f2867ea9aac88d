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

#include <cstdint>
#include <utility>

namespace tarvel::py {

// Whether the interpreter has begun finalizing.
bool interpreter_finalizing() noexcept;

// Inside a catch block: when the exception being handled is the interpreter
// ending this thread, parks the thread for good. During finalization the
// interpreter ends any other thread that takes the lock back by unwinding its
// stack; the thread then holds no lock, so nothing of ours may run on it (a
// destructor releasing a host object would crash), and a handler that ends
// without passing the unwinding on aborts the process. Every catch-all on a
// path that runs host code calls this first.
void park_if_ended_by_interpreter() noexcept;

// Whether a native thread is waiting to take the interpreter lock through
// GilAcquire or the end of a GilRelease (threads the host started itself are
// not counted, nor the waits of a thread that turned its counting off). A
// holder that could keep the lock for more work gives it up when this
// answers true.
bool gil_wanted() noexcept;

// Whether this thread's own waits for the lock count in gil_wanted (by
// default they do). The threads of one pool turn theirs off: one of them
// holding the lock runs the next waiting job itself rather than hand the
// lock to another that would run one just like it, and the others get the
// lock when it is given up or at the interpreter's switch interval.
void count_gil_waits_of_this_thread(bool counted) noexcept;

class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock on a native thread for its lifetime. A thread
// that has no thread state gets one for the acquisition, and by default
// loses it again at the end. With KeepThreadState the thread keeps it until
// the thread ends, so that its later acquisitions make none: for threads of
// ours that take the lock once per job (making a thread state maps its
// frame stack, deleting one unmaps it). Such a thread must end while
// nobody who waits for it holds the lock, since its end takes the lock to
// delete the state; once the interpreter is finalizing it parks instead of
// taking the lock.
enum class ThreadStateUse : uint8_t { PerAcquisition, KeepThreadState };

class GilAcquire {
 public:
  explicit GilAcquire(ThreadStateUse use = ThreadStateUse::PerAcquisition) noexcept;
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `work` with the lock released and returns its result.
template <typename Fn>
auto without_gil(Fn&& work) -> decltype(work()) {
  GilRelease released;
  return std::forward<Fn>(work)();
}

}  // namespace tarvel::py
