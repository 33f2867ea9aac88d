// Reference handles for host objects.
//
// Ref owns one strong reference and may only be created, moved and destroyed
// while the interpreter lock is held. DeferredRef also owns one, but may be
// destroyed on any thread: without the lock its reference is queued and
// released the next time a thread passes through a call frame or takes the
// lock back after lock-free work (release_deferred_refs). Native state that
// outlives a call and may die on a native thread holds DeferredRef.
#pragma once

#include <Python.h>

#include <atomic>
#include <utility>

namespace tarvel::py {

// Set once the interpreter runs its exit hooks (watch_interpreter_exit).
inline std::atomic<bool> g_exit_begun{false};

// Releases `obj` once the exit hooks have begun: during finalization a
// thread that is not the one finalizing holds no lock (the interpreter ends
// such a thread from under its native frames, which unwind), so its
// reference is left to the ending process instead.
void release_while_exiting(PyObject* obj) noexcept;

// Registers the exit hook that sets g_exit_begun. Call once, with the lock
// held; throws HostErrorSet on failure.
void watch_interpreter_exit();

class Ref {
 public:
  Ref() noexcept = default;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  // Stores the new object first and releases the old one after: the release
  // may run host code (a __del__) that reaches this handle again, and must
  // then find the new object, never a pointer it is about to free.
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (!obj_) return;
    if (g_exit_begun.load(std::memory_order_relaxed)) [[unlikely]] {
      release_while_exiting(obj_);
      return;
    }
    Py_DECREF(obj_);
  }

  // Takes over a new reference (may be null).
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Adds a reference to a borrowed object (may be null).
  static Ref borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return Ref(obj);
  }
  // Takes over the result of a C API call that returns a new reference or
  // null with the host error set; throws HostErrorSet on null.
  static Ref check(PyObject* obj);

  PyObject* get() const noexcept { return obj_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

class DeferredRef {
 public:
  DeferredRef() noexcept = default;
  // Takes over `ref`'s reference.
  explicit DeferredRef(Ref ref) noexcept : obj_(ref.release()) {}
  DeferredRef(DeferredRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  // As Ref's: the new object is stored before the old one is released.
  DeferredRef& operator=(DeferredRef&& other) noexcept {
    if (this != &other) {
      DeferredRef old;
      old.obj_ = std::exchange(obj_, std::exchange(other.obj_, nullptr));
    }
    return *this;
  }
  DeferredRef(const DeferredRef&) = delete;
  DeferredRef& operator=(const DeferredRef&) = delete;
  ~DeferredRef() { reset(); }

  PyObject* get() const noexcept { return obj_; }
  // Releases the reference now when this thread holds the lock, else queues it.
  void reset() noexcept;

 private:
  PyObject* obj_ = nullptr;
};

// Releases the references queued by threads that did not hold the lock.
// Call with the lock held.
void release_deferred_refs() noexcept;

}  // namespace tarvel::py
