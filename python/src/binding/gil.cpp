#include "binding/gil.h"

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

[[noreturn]] void park_forever() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

GilRelease::~GilRelease() {
  // Taking the lock during finalization would end this thread from under its
  // native frames; parking keeps every destructor above us from running
  // without the lock.
  if (interpreter_finalizing()) park_forever();
  PyEval_RestoreThread(state_);
  release_deferred_refs();
}

}  // namespace tarvel::py
