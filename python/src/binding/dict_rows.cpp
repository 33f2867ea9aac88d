/*
 * Out-of-line helpers for the row-list convention: setting one dict key, and turning gathered
 * values into a new list or tuple that takes over their references.
 */
#include "binding/dict_rows.h"

#include "binding/errors.h"

namespace tarvel::py {

void set_dict_item(PyObject* dict, const char* key, const Ref& value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_host_error_set();
}

Ref dicts_to_pylist(std::vector<Ref>&& dicts) {
  // Owning the vector locally means any reference not handed over is released when this returns,
  // including when it throws.
  std::vector<Ref> owned = std::move(dicts);
  return new_list(owned.size(), [&](size_t i) { return std::move(owned[i]); });
}

Ref items_to_pytuple(std::vector<Ref>&& items) {
  std::vector<Ref> owned = std::move(items);
  Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  for (size_t i = 0; i < owned.size(); ++i) {
    // PyTuple_SET_ITEM takes over the reference without releasing a previous item, which is why
    // release() is used.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), owned[i].release());
  }
  return tuple;
}

}  // namespace tarvel::py
