/*
 * Converts values between the host and native code: each from_host either fills its output or
 * throws, and each to_host returns a new reference through Ref::check, which throws when the host
 * call fails. Sequence and dict inputs go through two shared walkers, for_each_sequence_item and
 * text_keyed_dict, which convert item by item with extract. Collection conversions build into a
 * local and move it into `out` only after every item has converted, so a failure leaves `out` as
 * it was. collections.abc.Sequence is imported on first need and kept for the process.
 */
#include "binding/convert.h"

#include <cstring>
#include <limits>

#include "binding/errors.h"

namespace tarvel::py {

namespace {

// Raised for a value that fits in int64_t but not in the narrower target type.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// collections.abc.Sequence, imported once and kept for the process.
PyObject* sequence_abc() {
  static PyObject* cls = nullptr;
  // Ref::check throws when the import or the attribute lookup fails, so `cls` stays null and a
  // later call tries again.
  if (!cls) {
    Ref module = Ref::check(PyImport_ImportModule("collections.abc"));
    cls = Ref::check(PyObject_GetAttrString(module.get(), "Sequence")).release();
  }
  return cls;
}

bool is_numpy_bool(PyObject* obj) {
  // Looked up by name so that the module never imports NumPy itself.
  const char* name = Py_TYPE(obj)->tp_name;
  // Either type name counts as NumPy's bool scalar.
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

}  // namespace

void for_each_text_key(PyObject* dict, const std::function<bool(std::string_view, PyObject*)>& entry) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Keys that are not str are skipped, so a dict with only int keys calls `entry` zero times.
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (!data) {
      // The error raised for a str with no UTF-8 form is cleared, so it does not leak into the
      // caller's next host call.
      PyErr_Clear();
      continue;
    }
    // Returning true from `entry` ends the walk early.
    if (entry(std::string_view(data, static_cast<size_t>(size)), value)) return;
  }
}

void for_each_sequence_item(PyObject* obj, const std::function<void(PyObject*)>& convert) {
  // A str is itself a Sequence, so it is refused first; otherwise "abc" would be walked as three
  // one-character items.
  if (PyUnicode_Check(obj)) throw HostError(PyExc_TypeError, "Can't extract `str` to `Vec`");
  // Lists and tuples skip the isinstance call, and with it the import of collections.abc.
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
    const int is_sequence = PyObject_IsInstance(obj, sequence_abc());
    if (is_sequence < 0) throw_host_error_set();
    if (!is_sequence) throw type_mismatch(obj, "Sequence");
  }
  Ref iter = Ref::check(PyObject_GetIter(obj));
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    // PyIter_Next returns null both at the end of the items and on an error; PyErr_Occurred tells
    // the two apart.
    if (!item) {
      if (PyErr_Occurred()) throw_host_error_set();
      return;
    }
    convert(item.get());
  }
}

void from_host(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) throw type_mismatch(obj, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (!data) throw_host_error_set();
  out.assign(data, static_cast<size_t>(size));
}

void from_host(PyObject* obj, int64_t& out) {
  // PyNumber_Index accepts int and objects with __index__, and raises TypeError for a float such
  // as 1.5.
  Ref index = Ref::check(PyNumber_Index(obj));
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is a legal result, so only -1 together with a set error means failure.
  if (value == -1 && PyErr_Occurred()) throw_host_error_set();
  out = value;
}

void from_host(PyObject* obj, int32_t& out) {
  // 2**31 = 2147483648 fits int64_t, so it reaches the range check and gets our OverflowError;
  // 2**63 is already refused by the host's OverflowError inside extract.
  const auto wide = extract<int64_t>(obj);
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    throw HostError(PyExc_OverflowError, kOutOfRange);
  }
  out = static_cast<int32_t>(wide);
}

void from_host(PyObject* obj, uint32_t& out) {
  const auto wide = extract<int64_t>(obj);
  // -1 passes extract<int64_t> and is refused here.
  if (wide < 0 || wide > std::numeric_limits<uint32_t>::max()) {
    throw HostError(PyExc_OverflowError, kOutOfRange);
  }
  out = static_cast<uint32_t>(wide);
}

void from_host(PyObject* obj, uint64_t& out) {
  Ref index = Ref::check(PyNumber_Index(obj));
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The sentinel is all ones (18446744073709551615), which is also a legal value; a negative int
  // fails with the host's OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_host_error_set();
  out = value;
}

void from_host(PyObject* obj, double& out) {
  // PyFloat_AsDouble also accepts ints and objects with __float__, so 3 becomes 3.0.
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) throw_host_error_set();
  out = value;
}

void from_host(PyObject* obj, bool& out) {
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return;
  }
  if (is_numpy_bool(obj)) {
    // PyObject_IsTrue returns -1 on failure, 0 or 1 otherwise.
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw_host_error_set();
    out = truth != 0;
    return;
  }
  throw type_mismatch(obj, "bool");
}

void from_host(PyObject* obj, Bytes& out) {
  if (!PyBytes_Check(obj)) throw type_mismatch(obj, "bytes");
  const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj));
  // The bytes are copied, so `out` does not depend on the host object's lifetime.
  out.assign(data, data + PyBytes_GET_SIZE(obj));
}

void from_host(PyObject* obj, std::vector<double>& out) {
  std::vector<double> values;
  for_each_sequence_item(obj, [&](PyObject* item) { values.push_back(extract<double>(item)); });
  out = std::move(values);
}

void from_host(PyObject* obj, std::vector<std::string>& out) {
  std::vector<std::string> values;
  for_each_sequence_item(obj, [&](PyObject* item) { values.push_back(extract<std::string>(item)); });
  out = std::move(values);
}

namespace {

// A dict with text keys into any map of text to one value type.
template <typename Map>
void text_keyed_dict(PyObject* obj, Map& out) {
  if (!PyDict_Check(obj)) throw type_mismatch(obj, "dict");
  Map values;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // The dict may run host code while items are converted (__index__), so
    // hold the pair for the duration.
    Ref key_ref = Ref::borrow(key);
    Ref value_ref = Ref::borrow(value);
    // extract<std::string> refuses a non-str key with TypeError; insert_or_assign replaces any
    // earlier value for the same key.
    values.insert_or_assign(extract<std::string>(key_ref.get()),
                            extract<typename Map::mapped_type>(value_ref.get()));
  }
  out = std::move(values);
}

}  // namespace

void from_host(PyObject* obj, std::map<std::string, int64_t>& out) {
  text_keyed_dict(obj, out);
}

void from_host(PyObject* obj, std::unordered_map<std::string, Bytes>& out) {
  text_keyed_dict(obj, out);
}

void from_host(PyObject* obj, std::unordered_map<std::string, std::string>& out) {
  text_keyed_dict(obj, out);
}

Ref to_host(std::string_view text) {
  return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref to_host(int64_t value) {
  return Ref::check(PyLong_FromLongLong(value));
}
Ref to_host(int32_t value) {
  return Ref::check(PyLong_FromLong(value));
}
Ref to_host(uint32_t value) {
  return Ref::check(PyLong_FromUnsignedLong(value));
}
Ref to_host(uint64_t value) {
  return Ref::check(PyLong_FromUnsignedLongLong(value));
}
Ref to_host(double value) {
  return Ref::check(PyFloat_FromDouble(value));
}
Ref to_host(bool value) {
  return Ref::borrow(value ? Py_True : Py_False);
}

Ref to_host(const Bytes& bytes) {
  return Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<Py_ssize_t>(bytes.size())));
}

Ref to_host(const std::vector<double>& values) {
  return new_list(values.size(), [&](size_t i) { return to_host(values[i]); });
}
Ref to_host(const std::vector<std::string>& texts) {
  return new_list(texts.size(), [&](size_t i) { return to_host(texts[i]); });
}

Ref page_to_pytuple(const Ref& list, const std::optional<std::string>& next_cursor) {
  // An empty cursor becomes None.
  Ref cursor = to_host(next_cursor);
  // PyTuple_Pack takes its own references, so `list` and `cursor` keep theirs.
  return Ref::check(PyTuple_Pack(2, list.get(), cursor.get()));
}

Ref to_host(const std::map<std::string, int64_t>& map) {
  Ref dict = Ref::check(PyDict_New());
  for (const auto& [key, value] : map) {
    Ref k = to_host(key);
    Ref v = to_host(value);
    // PyDict_SetItem does not steal `k` or `v`; their Refs release them at the end of each pass.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw_host_error_set();
  }
  return dict;
}

Ref call_with_str_arg(PyObject* callable, std::string_view message, PyObject* kwargs) {
  Ref text = to_host(message);
  // A one-item args tuple; `kwargs` is passed through unchanged and may be null.
  Ref args = Ref::check(PyTuple_Pack(1, text.get()));
  return Ref::check(PyObject_Call(callable, args.get(), kwargs));
}

}  // namespace tarvel::py
