// The call frame every host-visible callable enters through.
//
// An entry shim per callable (one of the shapes below) runs the callable's
// body inside the guard: references queued by lock-free threads are released
// first, then the body runs; a body returns a new reference or throws, and
// the guard turns the throw into the host exception (errors.h). A body never
// leaves a host exception set on success.
//
//   fast_shim<C, Body>       methods and module functions with arguments
//                            (vector call: self, args, count, keyword names)
//   noargs_shim<Body>        methods and module functions without arguments
//   repr_shim<Body>          __repr__
//   new_shim<C, Body>        constructors (type, tuple, dict)
//
// A shim with arguments splits them by the callable's table (args.h) and
// converts them into a fresh argument struct, whose initialisers are the
// defaults, before the body runs: wrong arguments are reported before
// anything else, including a refused borrow. The body takes the struct by
// const reference, or by rvalue reference when it moves values out:
//
//   Ref get_job(PyObject* self, const GetJobArgs& a) {
//     SharedBorrow borrow(self);
//     ...
//   }
//   fast_method<kGetJob, &get_job>()
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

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

using NoArgsBody = Ref (*)(PyObject* self);

// The argument struct of a body: Ref body(Self, const S&) or Ref body(Self, S&&).
template <typename F>
struct body_args;
template <typename Self, typename S>
struct body_args<Ref (*)(Self, const S&)> {
  using type = S;
};
template <typename Self, typename S>
struct body_args<Ref (*)(Self, S&&)> {
  using type = S;
};

template <auto Body>
using body_args_t = typename body_args<decltype(Body)>::type;

template <const Callable& C, auto Body>
constexpr void check_table() {
  static_assert(table_fits<body_args_t<Body>>(C),
                "the parameter table does not describe the body's argument struct");
}

template <const Callable& C, auto Body>
PyObject* fast_shim(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  check_table<C, Body>();
  return guarded([&] {
    Args split(C);
    split.split_vector(args, nargsf, kwnames);
    body_args_t<Body> converted;
    split.fill(&converted);
    return Body(self, std::move(converted)).release();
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

template <const Callable& C, auto Body>
PyObject* new_shim(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  check_table<C, Body>();
  return guarded([&] {
    Args split(C);
    split.split_tuple(args, kwargs);
    body_args_t<Body> converted;
    split.fill(&converted);
    return Body(type, std::move(converted)).release();
  });
}

// The PyMethodDef entry of a callable, its docstring made from its table.
template <const Callable& C, auto Body>
PyMethodDef fast_method() {
  return {C.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_shim<C, Body>)),
          METH_FASTCALL | METH_KEYWORDS, callable_doc(C)};
}

template <const Callable& C, NoArgsBody Body>
PyMethodDef noargs_method() {
  static_assert(C.params.empty(), "a callable without arguments has an empty table");
  return {C.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_shim<Body>)),
          METH_NOARGS, callable_doc(C)};
}

}  // namespace tarvel::py
