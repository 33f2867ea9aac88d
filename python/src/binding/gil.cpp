#include "binding/gil.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "binding/ref.h"

namespace tarvel::py {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

namespace {

// Native threads between asking for the lock and getting it.
std::atomic<int> g_gil_waiters{0};
thread_local bool t_waits_counted = true;

struct CountedWait {
  CountedWait() noexcept : counted(t_waits_counted) {
    if (counted) g_gil_waiters.fetch_add(1, std::memory_order_relaxed);
  }
  ~CountedWait() {
    if (counted) g_gil_waiters.fetch_sub(1, std::memory_order_relaxed);
  }
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;
  const bool counted;
};

[[noreturn]] void park_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// The thread state a thread keeps (GilAcquire with KeepThreadState): one
// extra count of PyGILState's own, taken when the state was made and given
// back as the thread ends, which deletes the state.
struct KeptThreadState {
  bool kept = false;
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;
  ~KeptThreadState() {
    // Finalization deletes every thread state but its own; this one is gone.
    if (!kept || interpreter_finalizing()) return;
    try {
      PyEval_RestoreThread(PyGILState_GetThisThreadState());
    } catch (...) {
      park_if_ended_by_interpreter();  // finalization began after the check
      throw;
    }
    PyGILState_Release(PyGILState_UNLOCKED);  // the last count: clears and deletes it, releasing the lock
  }
};

thread_local KeptThreadState t_kept_state;

}  // namespace

void park_if_ended_by_interpreter() noexcept {
#if defined(__GLIBCXX__)
  // The interpreter ends a thread with pthread_exit, which unwinds the
  // thread's stack with this library's forced-unwind exception.
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    park_forever();
  } catch (...) {
  }
#endif
}

bool gil_wanted() noexcept { return g_gil_waiters.load(std::memory_order_relaxed) > 0; }

void count_gil_waits_of_this_thread(bool counted) noexcept { t_waits_counted = counted; }

GilAcquire::GilAcquire(ThreadStateUse use) noexcept {
  CountedWait waiting;
  // Taking the lock once finalization has begun ends the thread: it parks
  // instead, here in this noexcept frame, before any frame above unwinds.
  if (use == ThreadStateUse::PerAcquisition) {
    try {
      state_ = PyGILState_Ensure();
    } catch (...) {
      park_if_ended_by_interpreter();
      throw;
    }
    return;
  }
  // A kept state outlives finalization's deletion of the thread states: it
  // must not be looked up then.
  if (t_kept_state.kept && interpreter_finalizing()) park_forever();
  const bool made = PyGILState_GetThisThreadState() == nullptr;
  try {
    state_ = PyGILState_Ensure();
  } catch (...) {
    park_if_ended_by_interpreter();
    throw;
  }
  if (made) {
    (void)PyGILState_Ensure();  // the count the thread keeps; the lock is already held
    t_kept_state.kept = true;
  }
}

GilRelease::~GilRelease() {
  // Taking the lock during finalization would end this thread from under its
  // native frames; parking keeps every destructor above us from running
  // without the lock.
  if (interpreter_finalizing()) park_forever();
  try {
    CountedWait waiting;
    PyEval_RestoreThread(state_);
  } catch (...) {
    park_if_ended_by_interpreter();  // finalization began after the check
    throw;
  }
  release_deferred_refs();
}

}  // namespace tarvel::py
