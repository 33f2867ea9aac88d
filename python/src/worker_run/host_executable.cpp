/*
 * Reads sys.executable as UTF-8. A missing, non-string, unencodable or empty value gives nullopt,
 * and an encoding error is cleared, not left pending.
 */
#include "worker_run/host_executable.h"

#include <Python.h>

namespace tarvel::py {

std::optional<std::string> host_executable() {
  PyObject* exe = PySys_GetObject("executable");  // borrowed
  if (exe == nullptr || !PyUnicode_Check(exe)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(exe, &n);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace tarvel::py
