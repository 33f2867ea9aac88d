// Argument descriptions and the one argument splitter of every callable.
//
// A callable that takes arguments is described by a Signature: the class it
// belongs to (none for a module function), its name ("__new__" for a
// constructor), its parameter names in order, and how many leading ones are
// required. Every parameter may be passed by position or by keyword; there
// are no positional-only or keyword-only parameters. Defaults are not part of
// the description: an absent argument takes its default in the callable's
// own code, and for an optional parameter an explicit None means absent.
//
// The splitter fills one slot per parameter with the borrowed argument, or
// null when it was not given, and refuses with TypeError, checked in this
// order: too many positional arguments, then per keyword an unknown name or
// a name already given by position, then missing required parameters.
#pragma once

#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <string>

namespace tarvel::py {

inline constexpr size_t kMaxParams = 32;

struct Signature {
  const char* class_name;  // nullptr for a module function
  const char* name;
  std::initializer_list<const char*> params;
  size_t required;

  // "PyQueue.get_job()" or "derive_step_key()", as messages name it.
  std::string display() const;
};

class Args {
 public:
  explicit Args(const Signature& sig) : sig_(sig) {}

  // The argument given for parameter i (borrowed), or null when absent.
  PyObject* operator[](size_t i) const { return slots_[i]; }
  // Whether parameter i was given and is not None.
  bool given(size_t i) const { return slots_[i] && slots_[i] != Py_None; }
  const char* param(size_t i) const { return sig_.params.begin()[i]; }
  const Signature& signature() const { return sig_; }

  // Vector calls: `nargsf` positional arguments at `args`, followed by one
  // value per name in the `kwnames` tuple (may be null). Throws HostError.
  void split_vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
  // Tuple-and-dict calls (constructors); `kwargs` may be null.
  void split_tuple(PyObject* args, PyObject* kwargs);

 private:
  void take_positional(PyObject* const* args, size_t given);
  void place_keyword(PyObject* name, PyObject* value, size_t positional);
  void check_required() const;

  const Signature& sig_;
  PyObject* slots_[kMaxParams] = {};
};

}  // namespace tarvel::py
