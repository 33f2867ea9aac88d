// Host classes: type objects built from specs, instances that hold one native
// value, and the borrow flag that guards it.
//
// Each class is described once by a ClassSpec (module text, name, the
// description, the constructor if the host may call one, __repr__, methods
// and attributes) and owns one ClassSlot, the process-wide cache of its type
// object: empty until first use, then kept for the life of the process.
// Types are created with the lock held from PyType_FromSpec: based on
// object, not subclassable, no instance __dict__ or weak references, not
// tracked by the cyclic collector; a class without a constructor cannot be
// instantiated by the host at all. A constructible class shows its
// constructor's text signature, made from the constructor's parameter table.
//
// The type objects are process-wide rather than kept in module state, and
// the module is therefore declared single-interpreter (module/module.cpp): on
// 3.12 through the Py_mod_multiple_interpreters slot, on 3.11, which lacks the
// slot, by the exec step refusing any interpreter but the main one. Module
// state would not be enough to make a second interpreter safe: the log
// bridge's forwarding thread, the queue of deferred references, the cached
// host objects (collections.abc.Sequence, the panic class, loggers) and the
// core's own threads all live for the process and hold objects of the one
// interpreter that made them. Executing the module again in the main
// interpreter hands out the same type objects.
//
// Instance layout: the host header, the borrow flag, then the native state
// (Object<S>). The flag is 0 when free, n > 0 for n shared borrows, -1 for
// one exclusive borrow, and changes only by atomic operations, so shared
// borrows may be held from several threads at once. Getters and methods
// borrow shared; only callables that change the object's own state borrow
// exclusively. A refused borrow raises RuntimeError "Already mutably
// borrowed" (shared) or "Already borrowed" (exclusive).
//
// Instances are made by a constructor shim or by native code
// (new_instance), and die by reference counting: the deallocation routine
// drops the native state, frees the memory and releases the type.
#pragma once

#include <Python.h>

#include <atomic>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/args.h"
#include "binding/errors.h"
#include "binding/frame.h"
#include "binding/ref.h"

namespace tarvel::py {

// A constructor: its entry shim and the callable whose table it splits by.
struct Constructor {
  newfunc shim = nullptr;
  const Callable* callable = nullptr;
};

template <const Callable& C, auto Body>
constexpr Constructor constructor_of() {
  return {&new_shim<C, Body>, &C};
}

struct ClassSpec {
  const char* module;  // "builtins" or "tarvel._tarvel": what __module__ reads
  const char* name;
  const char* doc = nullptr;  // the description
  int basicsize;
  destructor dealloc;
  Constructor constructor = {};  // none: the host cannot instantiate the class
  reprfunc repr = nullptr;
  PyMethodDef* methods = nullptr;  // terminated by a zeroed entry
  PyGetSetDef* getset = nullptr;   // terminated by a zeroed entry
};

class ClassSlot {
 public:
  explicit ClassSlot(const ClassSpec& spec) : spec_(spec) {}
  ClassSlot(const ClassSlot&) = delete;
  ClassSlot& operator=(const ClassSlot&) = delete;

  // The type object, created on first use. Throws HostErrorSet when it
  // cannot be created (the slot then stays empty).
  PyTypeObject* type();
  const ClassSpec& spec() const { return spec_; }
  // Whether `obj` is an instance of this class (false before the type exists).
  bool is_instance(PyObject* obj) const { return type_ && PyObject_TypeCheck(obj, type_); }

 private:
  const ClassSpec& spec_;
  PyTypeObject* type_ = nullptr;
  std::string full_name_;  // kept alive with the type: PyType_Spec::name points here
};

struct ObjectHeader {
  PyObject_HEAD std::atomic<Py_ssize_t> borrow_flag;
};

template <typename S>
struct Object {
  ObjectHeader header;
  S state;
};

inline ObjectHeader* header_of(PyObject* self) {
  return reinterpret_cast<ObjectHeader*>(self);
}

template <typename S>
S& state_of(PyObject* self) {
  return reinterpret_cast<Object<S>*>(self)->state;
}

class SharedBorrow {
 public:
  explicit SharedBorrow(PyObject* self);
  ~SharedBorrow() { flag_->fetch_sub(1, std::memory_order_release); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  std::atomic<Py_ssize_t>* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyObject* self);
  ~ExclusiveBorrow() { flag_->store(0, std::memory_order_release); }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  std::atomic<Py_ssize_t>* flag_;
};

// Allocates a bare instance of `requested` (or of the slot's class when
// null) through object's constructor, borrow flag 0. When the type object
// cannot be made the error goes to the host's unraisable hook and this
// throws an internal failure "failed to create type object for `{}`".
PyObject* allocate_instance(ClassSlot& slot, PyTypeObject* requested);

// A new instance holding `state`. On failure `state` is left to its owner,
// who drops it, so whatever it holds is released.
template <typename S>
Ref new_instance(ClassSlot& slot, S&& state, PyTypeObject* requested = nullptr) {
  using T = std::remove_cvref_t<S>;
  static_assert(std::is_nothrow_move_constructible_v<T>);
  PyObject* obj = allocate_instance(slot, requested);
  new (&reinterpret_cast<Object<T>*>(obj)->state) T(std::move(state));
  return Ref::steal(obj);
}

// Frees an instance's memory and releases its type; the state is gone.
void free_instance(PyObject* self) noexcept;

template <typename S>
void dealloc_instance(PyObject* self) noexcept {
  release_deferred_refs();
  state_of<S>(self).~S();
  free_instance(self);
}

template <typename S>
constexpr int basicsize_of() {
  return static_cast<int>(sizeof(Object<S>));
}

// Attribute getter and setter of one state member. The getter borrows
// shared and converts the member; the setter converts the new value first
// (a failure carries the note naming the attribute, given as the closure),
// then borrows exclusively and replaces the member whole.
template <typename S, auto Member>
PyObject* member_getter(PyObject* self, void* /*closure*/) noexcept {
  return guarded([&] {
    SharedBorrow borrow(self);
    return to_host(state_of<S>(self).*Member).release();
  });
}

template <typename S, auto Member>
int member_setter(PyObject* self, PyObject* value, void* closure) noexcept {
  return guarded_status([&] {
    if (!value) throw HostError(PyExc_AttributeError, "can't delete attribute");
    std::remove_cvref_t<decltype(std::declval<S&>().*Member)> converted{};
    with_param_note(static_cast<const char*>(closure), [&] { from_host(value, converted); });
    ExclusiveBorrow borrow(self);
    state_of<S>(self).*Member = std::move(converted);
  });
}

// Read-only and read-write attribute entries for a getset table.
template <typename S, auto Member>
PyGetSetDef readonly_member(const char* name, const char* doc = nullptr) {
  return {name, &member_getter<S, Member>, nullptr, doc, nullptr};
}

template <typename S, auto Member>
PyGetSetDef readwrite_member(const char* name, const char* doc = nullptr) {
  return {name, &member_getter<S, Member>, &member_setter<S, Member>, doc, const_cast<char*>(name)};
}

}  // namespace tarvel::py
