// The call frame every host-visible callable enters through.
//
// An entry shim per callable (one of the shapes below) runs the callable's
// body inside the guard: references queued by lock-free threads are released
// first, then the body runs; a body returns a new reference or throws, and
// the guard turns the throw into the host exception (errors.h). A body never
// leaves a host exception set on success.
//
//   fast_shim<Sig, Body>     methods and module functions with arguments
//                            (vector call: self, args, count, keyword names)
//   noargs_shim<Body>        methods and module functions without arguments,
//                            __repr__
//   new_shim<Sig, Body>      constructors (type, tuple, dict)
//
// The argument split (args.h) happens before the body runs, so wrong
// arguments are reported before anything else, including a refused borrow.
// A method body then borrows its object, converts its arguments in
// parameter order, and works; the borrow ends with the body:
//
//   const Signature kGetJob = {"PyQueue", "get_job", {"job_id"}, 1};
//   Ref get_job(PyObject* self, const Args& args) {
//     SharedBorrow borrow(self);
//     std::string job_id;
//     arg_into(args, 0, job_id);        // failure notes "while processing 'job_id'"
//     ...
//   }
//   fast_method<kGetJob, &get_job>("get_job", "get_job($self, job_id)\n--\n\n...")
#pragma once

#include <Python.h>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/ref.h"

namespace tarvel::py {

template <typename Fn>
PyObject* guarded(Fn&& body) noexcept {
  release_deferred_refs();
  try {
    return std::forward<Fn>(body)();
  } catch (...) {
    raise_into_host();
    return nullptr;
  }
}

// For slots that report failure as -1 (setters).
template <typename Fn>
int guarded_status(Fn&& body) noexcept {
  release_deferred_refs();
  try {
    std::forward<Fn>(body)();
    return 0;
  } catch (...) {
    raise_into_host();
    return -1;
  }
}

using FastBody = Ref (*)(PyObject* self, const Args& args);
using NoArgsBody = Ref (*)(PyObject* self);
using NewBody = Ref (*)(PyTypeObject* type, const Args& args);

template <const Signature& Sig, FastBody Body>
PyObject* fast_shim(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames) noexcept {
  return guarded([&] {
    Args split(Sig);
    split.split_vector(args, nargsf, kwnames);
    return Body(self, split).release();
  });
}

template <NoArgsBody Body>
PyObject* noargs_shim(PyObject* self, PyObject* /*unused*/) noexcept {
  return guarded([&] { return Body(self).release(); });
}

template <NoArgsBody Body>
PyObject* repr_shim(PyObject* self) noexcept {
  return guarded([&] { return Body(self).release(); });
}

template <const Signature& Sig, NewBody Body>
PyObject* new_shim(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] {
    Args split(Sig);
    split.split_tuple(args, kwargs);
    return Body(type, split).release();
  });
}

// The PyMethodDef entry of a shim.
template <const Signature& Sig, FastBody Body>
inline PyMethodDef fast_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_shim<Sig, Body>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}

template <NoArgsBody Body>
inline PyMethodDef noargs_method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_shim<Body>)),
          METH_NOARGS, doc};
}

// Converts argument i into `out` when it was given; a failure carries the
// note naming the parameter. An absent argument leaves `out` (its default).
template <typename T>
void arg_into(const Args& args, size_t i, T& out) {
  PyObject* obj = args[i];
  if (!obj) return;
  with_param_note(args.param(i), [&] { from_host(obj, out); });
}

}  // namespace tarvel::py
