#include "binding/args.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "binding/errors.h"

namespace tarvel::py {

namespace {

std::string keyword_text(PyObject* name) {
  if (PyUnicode_Check(name)) {
    if (const char* text = PyUnicode_AsUTF8(name)) return text;
    PyErr_Clear();
  }
  return "?";
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

}  // namespace

std::string Signature::display() const {
  if (class_name) return fmt::format("{}.{}()", class_name, name);
  return fmt::format("{}()", name);
}

void Args::take_positional(PyObject* const* args, size_t given) {
  const size_t count = sig_.params.size();
  if (count > kMaxParams) throw std::logic_error("signature has too many parameters");
  if (given > count) {
    const char* verb = given == 1 ? "was" : "were";
    if (sig_.required == count) {
      throw HostError(PyExc_TypeError,
                      fmt::format("{} takes {} positional arguments but {} {} given",
                                  sig_.display(), count, given, verb));
    }
    throw HostError(PyExc_TypeError,
                    fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                sig_.display(), sig_.required, count, given, verb));
  }
  for (size_t i = 0; i < given; ++i) slots_[i] = args[i];
}

void Args::split_vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  const auto given = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  take_positional(args, given);
  if (kwnames) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      place_keyword(PyTuple_GET_ITEM(kwnames, k), args[given + static_cast<size_t>(k)], given);
    }
  }
  check_required();
}

void Args::split_tuple(PyObject* args, PyObject* kwargs) {
  const auto given = static_cast<size_t>(PyTuple_GET_SIZE(args));
  take_positional(reinterpret_cast<PyTupleObject*>(args)->ob_item, given);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) place_keyword(name, value, given);
  }
  check_required();
}

void Args::place_keyword(PyObject* name, PyObject* value, size_t positional) {
  size_t index = 0;
  for (const char* param : sig_.params) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, param) == 0) {
      if (index < positional || slots_[index]) {
        throw HostError(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'",
                                                     sig_.display(), param));
      }
      slots_[index] = value;
      return;
    }
    ++index;
  }
  throw HostError(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'",
                                               sig_.display(), keyword_text(name)));
}

void Args::check_required() const {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig_.required; ++i) {
    if (!slots_[i]) missing.push_back(param(i));
  }
  if (missing.empty()) return;
  throw HostError(PyExc_TypeError,
                  fmt::format("{} missing {} required positional {}: {}", sig_.display(),
                              missing.size(), missing.size() == 1 ? "argument" : "arguments",
                              quoted_name_list(missing)));
}

}  // namespace tarvel::py
