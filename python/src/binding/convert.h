// Conversions between host values and native values, one pair per native
// type. from_host throws HostError (a refusal built by us) or HostErrorSet
// (the host's own error, e.g. its OverflowError for an int that fits no
// 64-bit integer); to_host returns a new reference or throws HostErrorSet.
//
//   native                host argument accepted          host result
//   std::string           str only                        str
//   int64_t               int, or an object with __index__ int
//   int32_t, uint32_t     as int64_t, and the value must fit, else
//                         OverflowError "out of range integral type
//                         conversion attempted"           int
//   uint64_t              a non-negative int              int
//   double                int or float (anything with a float value) float
//   bool                  bool only (and NumPy's bool scalar) bool
//   Bytes                 bytes only                      bytes (a copy)
//   std::vector<X>        any collections.abc.Sequence except str, each
//                         item as X (any X above)         list, in order
//   text->int map         dict with str keys, int values  dict
//   std::optional<X>      None (absent), or as X          None or as X
//   PyObject*             any object, borrowed for the call  -
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/ref.h"
#include "model/bytes.h"

namespace tarvel::py {

void from_host(PyObject* obj, std::string& out);
void from_host(PyObject* obj, int64_t& out);
void from_host(PyObject* obj, int32_t& out);
void from_host(PyObject* obj, uint32_t& out);
void from_host(PyObject* obj, uint64_t& out);
void from_host(PyObject* obj, double& out);
void from_host(PyObject* obj, bool& out);
void from_host(PyObject* obj, Bytes& out);
void from_host(PyObject* obj, std::vector<double>& out);
void from_host(PyObject* obj, std::vector<std::string>& out);
void from_host(PyObject* obj, std::map<std::string, int64_t>& out);
// A dict of str keys to bytes / to str; any other dict item is refused.
void from_host(PyObject* obj, std::unordered_map<std::string, Bytes>& out);
void from_host(PyObject* obj, std::unordered_map<std::string, std::string>& out);
// Any object as it is; the reference is borrowed from the call's arguments.
inline void from_host(PyObject* obj, PyObject*& out) {
  out = obj;
}

// Walks a sequence argument (a list, a tuple or another
// collections.abc.Sequence, never a str), handing each item to `item` in
// order. A str is refused with TypeError "Can't extract `str` to `Vec`".
void for_each_sequence_item(PyObject* obj, const std::function<void(PyObject*)>& item);

// Calls `entry(key, value)` for each item of the dict whose key is a str,
// in the dict's order, until `entry` returns true; keys of other types, and
// str keys without a UTF-8 form (a lone surrogate), are passed over.
void for_each_text_key(PyObject* dict, const std::function<bool(std::string_view, PyObject*)>& entry);

template <typename T>
void from_host(PyObject* obj, std::optional<T>& out);
template <typename T>
void from_host(PyObject* obj, std::vector<T>& out);

template <typename T>
T extract(PyObject* obj);

template <typename T>
void from_host(PyObject* obj, std::vector<T>& out) {
  std::vector<T> values;
  for_each_sequence_item(obj, [&](PyObject* item) { values.push_back(extract<T>(item)); });
  out = std::move(values);
}

template <typename T>
void from_host(PyObject* obj, std::optional<T>& out) {
  if (obj == Py_None) {
    out.reset();
    return;
  }
  T value{};
  from_host(obj, value);
  out = std::move(value);
}

template <typename T>
T extract(PyObject* obj) {
  T value{};
  from_host(obj, value);
  return value;
}

Ref to_host(std::string_view text);
inline Ref to_host(const std::string& text) {
  return to_host(std::string_view(text));
}
inline Ref to_host(const char* text) {
  return to_host(std::string_view(text));
}
Ref to_host(int64_t value);
Ref to_host(int32_t value);
Ref to_host(uint32_t value);
Ref to_host(uint64_t value);
Ref to_host(double value);
Ref to_host(bool value);
Ref to_host(const Bytes& bytes);
Ref to_host(const std::vector<double>& values);
// A new list of str, one per text, in order (consumes nothing).
Ref to_host(const std::vector<std::string>& texts);
Ref to_host(const std::map<std::string, int64_t>& map);

template <typename T>
Ref to_host(const std::optional<T>& value) {
  if (!value) return Ref::borrow(Py_None);
  return to_host(*value);
}

inline Ref none() {
  return Ref::borrow(Py_None);
}

// A new list of `size` items in order, the i-th the new reference that
// `item(i)` returns. The list is made at its final length; an item that
// throws releases it with the items made before.
template <typename Item>
Ref new_list(size_t size, Item&& item) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(size)));
  for (size_t i = 0; i < size; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item(i).release());
  }
  return list;
}

// The keyset page shape of the listings: (list, next cursor or None).
Ref page_to_pytuple(const Ref& list, const std::optional<std::string>& next_cursor);

// Calls `callable` with `message` as its only positional argument (a new
// str) and the keyword arguments `kwargs` (may be null). Used to build the
// host package's exception objects.
Ref call_with_str_arg(PyObject* callable, std::string_view message, PyObject* kwargs);

}  // namespace tarvel::py
