#include "binding/ref.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/errors.h"
#include "binding/gil.h"

namespace tarvel::py {

namespace {

// References dropped by threads without the lock. The mutex is only held to
// push or swap the list, never while a reference is released (a release may
// run host code that drops further references).
std::mutex g_pending_mutex;
std::vector<PyObject*>* g_pending = nullptr;  // leaked on purpose: outlives exit
// Set when g_pending may be non-empty, so that the frames' check costs one
// load when nothing is queued.
std::atomic<bool> g_has_pending{false};

// The thread that ran the exit hooks: the one that finalizes.
std::thread::id g_exit_thread;

PyObject* note_exit_begun(PyObject* /*self*/, PyObject* /*args*/) {
  g_exit_thread = std::this_thread::get_id();
  g_exit_begun.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_note_interpreter_exit", &note_exit_begun, METH_NOARGS, nullptr};

}  // namespace

void release_while_exiting(PyObject* obj) noexcept {
  std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the hook's store: g_exit_thread is set
  if (interpreter_finalizing() && std::this_thread::get_id() != g_exit_thread) return;
  Py_DECREF(obj);
}

void watch_interpreter_exit() {
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref hook = Ref::check(PyCFunction_New(&g_exit_hook_def, nullptr));
  Ref registered = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

Ref Ref::check(PyObject* obj) {
  if (!obj) throw_host_error_set();
  return Ref(obj);
}

void DeferredRef::reset() noexcept {
  PyObject* obj = std::exchange(obj_, nullptr);
  if (!obj) return;
  if (Py_IsInitialized() && PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    if (!g_pending) g_pending = new std::vector<PyObject*>();
    g_pending->push_back(obj);
    g_has_pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory: the reference leaks rather than being released without
    // the lock.
  }
}

void release_deferred_refs() noexcept {
  if (!g_has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    if (!g_pending || g_pending->empty()) return;
    batch.swap(*g_pending);
    g_has_pending.store(false, std::memory_order_relaxed);
  }
  for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace tarvel::py
