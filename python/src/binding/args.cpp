/*
 * Splits a host call's positional and keyword arguments into one slot per declared parameter of a
 * Callable, refuses bad calls with TypeError messages worded like the host's own, and builds the
 * doc texts that carry each callable's signature. Both entry points, split_vector for the
 * vectorcall layout and split_tuple for a tuple and a dict, run take_positional, then
 * place_keyword for each keyword, then check_required. fill later converts each set slot into the
 * output object through its parameter's field. A null slot means the argument was not given.
 * required() treats every parameter before the first one with a default as required, and both the
 * count messages and check_required rely on that.
 */
#include "binding/args.h"

#include <fmt/format.h>

#include <deque>
#include <stdexcept>
#include <vector>

#include "binding/errors.h"

namespace tarvel::py {

namespace {

// Gives the keyword's text for error messages. A non-string key, or one that cannot be encoded,
// becomes "?", and the encoding error is cleared so it is not left pending under the TypeError
// raised next.
std::string keyword_text(PyObject* name) {
  if (PyUnicode_Check(name)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name, &size))
      return std::string(text, static_cast<size_t>(size));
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

// "name(a, b=3)"; `self_marker` ("$self") opens the list of a method.
std::string text_signature(const char* name, const char* self_marker, std::span<const Param> params) {
  // Each default is copied as its default_text, unquoted. A self marker, when given, takes the
  // first place, and the parameters follow after a comma.
  std::string out = fmt::format("{}(", name);
  bool first = true;
  if (self_marker) {
    out += self_marker;
    first = false;
  }
  for (const Param& p : params) {
    if (!first) out += ", ";
    first = false;
    out += p.name;
    if (p.default_text) fmt::format_to(std::back_inserter(out), "={}", p.default_text);
  }
  out += ")";
  return out;
}

// Gives the signature, a "--" line, a blank line and then the doc, the layout from which the host
// takes a text signature. A null doc leaves the part after the blank line empty.
std::string with_description(std::string signature, const char* doc) {
  return fmt::format("{}\n--\n\n{}", signature, doc ? doc : "");
}

}  // namespace

// This is the subject of every TypeError here: Cls.meth() for a method, func() otherwise.
std::string Callable::display() const {
  if (class_name) return fmt::format("{}.{}()", class_name, name);
  return fmt::format("{}()", name);
}

// Counts the parameters up to the first one with a default_text. For example, (a, b, c=1, d) gives
// 2, so d counts as optional.
size_t Callable::required() const {
  size_t count = 0;
  while (count < params.size() && !params[count].default_text) ++count;
  return count;
}

// Each call appends a new text, so a callable asked for twice gets two copies. A deque keeps its
// earlier strings in place as it grows, which the returned pointers need.
const char* callable_doc(const Callable& callable) {
  // Method tables point at these texts for the life of the process; the
  // store is never destroyed, so no exit-time destructor can pull one away
  // from a host that still reads it.
  static auto* texts = new std::deque<std::string>();
  const char* self_marker = callable.class_name ? "$self" : nullptr;
  texts->push_back(
      with_description(text_signature(callable.name, self_marker, callable.params), callable.doc));
  return texts->back().c_str();
}

// Without a constructor only the doc is returned. With one, the class name heads the signature and
// no self marker is written.
std::string class_doc(const char* class_name, const Callable* constructor, const char* doc) {
  if (!constructor) return doc ? doc : "";
  return with_description(text_signature(class_name, nullptr, constructor->params), doc);
}

void Args::take_positional(PyObject* const* args, size_t given) {
  const size_t count = callable_.params.size();
  // More than kMaxParams parameters is refused as a programming error before any slot is touched.
  if (count > kMaxParams) throw std::logic_error("signature has too many parameters");
  // For example, with parameters (a, b=2), f(1, 2, 3) gives "f() takes from 1 to 2 positional
  // arguments but 3 were given". When every parameter is required, the "from ... to" form is left
  // out.
  if (given > count) {
    const char* verb = given == 1 ? "was" : "were";
    const size_t required = callable_.required();
    if (required == count) {
      throw HostError(PyExc_TypeError, fmt::format("{} takes {} positional arguments but {} {} given",
                                                   callable_.display(), count, given, verb));
    }
    throw HostError(PyExc_TypeError,
                    fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                callable_.display(), required, count, given, verb));
  }
  // The slots hold borrowed pointers into the caller's array, and no reference is taken here.
  for (size_t i = 0; i < given; ++i) slots_[i] = args[i];
}

void Args::split_vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // PyVectorcall_NARGS strips the offset flag from nargsf and leaves the positional count.
  const auto given = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  take_positional(args, given);
  if (kwnames) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // Keyword values follow the positional ones in the same array, in the order of kwnames.
      place_keyword(PyTuple_GET_ITEM(kwnames, k), args[given + static_cast<size_t>(k)], given);
    }
  }
  check_required();
}

void Args::split_tuple(PyObject* args, PyObject* kwargs) {
  const auto given = static_cast<size_t>(PyTuple_GET_SIZE(args));
  // The tuple's item array is passed directly instead of being copied item by item.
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
  for (const Param& param : callable_.params) {
    // PyUnicode_Check comes first because the comparison needs a str. A name that is not a str
    // matches no parameter and ends in the unexpected-keyword error.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, param.name) == 0) {
      // A parameter already filled positionally, or by an earlier keyword, makes this value a
      // second one.
      if (index < positional || slots_[index]) {
        throw HostError(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'",
                                                     callable_.display(), param.name));
      }
      slots_[index] = value;
      return;
    }
    ++index;
  }
  throw HostError(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'",
                                               callable_.display(), keyword_text(name)));
}

// Only the leading required parameters are checked. Missing a and b gives "f() missing 2 required
// positional arguments: 'a' and 'b'".
void Args::check_required() const {
  std::vector<const char*> missing;
  const size_t required = callable_.required();
  for (size_t i = 0; i < required; ++i) {
    if (!slots_[i]) missing.push_back(callable_.params[i].name);
  }
  if (missing.empty()) return;
  throw HostError(PyExc_TypeError,
                  fmt::format("{} missing {} required positional {}: {}", callable_.display(), missing.size(),
                              missing.size() == 1 ? "argument" : "arguments", quoted_name_list(missing)));
}

void Args::fill(void* out) const {
  size_t i = 0;
  for (const Param& param : callable_.params) {
    PyObject* value = slots_[i++];
    // An absent argument, or None for a parameter that accepts it, leaves the matching part of out
    // untouched.
    if (!value || (value == Py_None && param.none_ok)) continue;
    with_param_note(param.name, [&] { param.field.fill(value, out); });
  }
}

}  // namespace tarvel::py
