#include "binding/class.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace tarvel::py {

PyTypeObject* ClassSlot::type() {
  if (type_) return type_;
  full_name_ = fmt::format("{}.{}", spec_.module, spec_.name);
  // A constructible class shows its signature to the host: "Name(...)", a
  // line "--", an empty line, then the description.
  const std::string doc = class_doc(spec_.name, spec_.constructor.callable, spec_.doc);

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec_.dealloc)});
  if (!doc.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  if (spec_.constructor.shim) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec_.constructor.shim)});
  }
  if (spec_.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec_.repr)});
  if (spec_.methods) slots.push_back({Py_tp_methods, spec_.methods});
  if (spec_.getset) slots.push_back({Py_tp_getset, spec_.getset});
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (!spec_.constructor.shim) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_spec = {full_name_.c_str(), spec_.basicsize, 0, flags, slots.data()};
  // The doc text is copied by the host; the name must outlive the type and
  // lives in this slot, which lives for the process.
  PyObject* created = PyType_FromSpec(&type_spec);
  if (!created) throw_host_error_set();
  type_ = reinterpret_cast<PyTypeObject*>(created);
  return type_;
}

SharedBorrow::SharedBorrow(PyObject* self) : flag_(&header_of(self)->borrow_flag) {
  Py_ssize_t current = flag_->load(std::memory_order_relaxed);
  do {
    if (current == -1) throw HostError(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!flag_->compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
}

ExclusiveBorrow::ExclusiveBorrow(PyObject* self) : flag_(&header_of(self)->borrow_flag) {
  Py_ssize_t expected = 0;
  if (!flag_->compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
    throw HostError(PyExc_RuntimeError, "Already borrowed");
  }
}

PyObject* allocate_instance(ClassSlot& slot, PyTypeObject* requested) {
  PyTypeObject* type = requested;
  if (!type) {
    try {
      type = slot.type();
    } catch (const HostErrorSet&) {
      PyErr_WriteUnraisable(nullptr);
      throw std::logic_error(fmt::format("failed to create type object for `{}`", slot.spec().name));
    }
  }
  Ref empty = Ref::check(PyTuple_New(0));
  PyObject* obj = PyBaseObject_Type.tp_new(type, empty.get(), nullptr);
  if (!obj) throw_host_error_set();
  new (&header_of(obj)->borrow_flag) std::atomic<Py_ssize_t>(0);
  return obj;
}

void free_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Instances of heap types hold a reference to their type.
  Py_DECREF(type);
}

}  // namespace tarvel::py
