#include "binding/errors.h"

#include <fmt/format.h>

#include <new>

#include "binding/gil.h"
#include "binding/ref.h"
#include "common/error.h"

namespace tarvel::py {

namespace {

// The exception class of internal invariant failures. Created on first use
// and kept for the life of the process; not a module attribute.
PyObject* panic_type() noexcept {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_tarvel.NativePanic", "An internal invariant of the native module failed. Not meant to be caught.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

// Sets an exception of `type` whose message is `text`, all of its bytes (a
// NUL included); bytes that are not UTF-8 show as replacement characters.
void set_error_text(PyObject* type, std::string_view text) noexcept {
  PyObject* value = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (!value) return;  // the decoder's own error (memory) stays set
  PyErr_SetObject(type, value);
  Py_DECREF(value);
}

void raise_panic(const char* text) noexcept {
  PyObject* type = panic_type();
  if (!type) return;  // creating the class failed; its error stays set
  set_error_text(type, text);
}

std::string type_name_of(PyObject* obj) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (name) {
    if (const char* text = PyUnicode_AsUTF8(name.get())) return text;
  }
  PyErr_Clear();
  return Py_TYPE(obj)->tp_name;
}

}  // namespace

void throw_host_error_set() {
  throw HostErrorSet();
}

HostError type_mismatch(PyObject* obj, std::string_view expected) {
  if (obj == Py_None)
    return HostError(PyExc_TypeError, fmt::format("'None' is not an instance of '{}'", expected));
  return HostError(PyExc_TypeError,
                   fmt::format("'{}' object is not an instance of '{}'", type_name_of(obj), expected));
}

void raise_into_host() noexcept {
  park_if_ended_by_interpreter();
  try {
    throw;
  } catch (const HostErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "native call failed without setting an exception");
    }
  } catch (const HostError& e) {
    set_error_text(e.type(), e.message());
  } catch (const QueueError& e) {
    set_error_text(PyExc_RuntimeError, e.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown native failure");
  }
}

PyObject* take_current_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* exc = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &exc, &traceback);
  PyErr_NormalizeException(&type, &exc, &traceback);
  if (exc && traceback) PyException_SetTraceback(exc, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return exc;
#endif
}

void restore_exception(PyObject* exc) noexcept {
  if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

void add_note_to_current(std::string_view note) noexcept {
  PyObject* exc = take_current_exception();
  if (!exc) return;
  PyObject* text = PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size()));
  PyObject* added = text ? PyObject_CallMethod(exc, "add_note", "O", text) : nullptr;
  Py_XDECREF(text);
  Py_XDECREF(added);
  // A note that cannot be added leaves the original exception as it was.
  PyErr_Clear();
  restore_exception(exc);
}

void rethrow_with_param_note(const char* param) {
  raise_into_host();
  std::string note;
  try {
    note = fmt::format("while processing '{}'", param);
  } catch (...) {
    throw HostErrorSet();
  }
  add_note_to_current(note);
  throw HostErrorSet();
}

}  // namespace tarvel::py
