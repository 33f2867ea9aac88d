// Parameter tables and the one argument splitter of every callable.
//
// A callable that the host can call is described once, by a Callable: the
// class it belongs to (none for a module function), its name ("__new__" for
// a constructor), its table of parameters, and its description. Each entry
// of the table names a parameter, gives its default as the text signature
// shows it ("3", "None", "'sqlite'"; none for a required parameter), says
// whether None is allowed, and names the field of the callable's argument
// struct that it fills:
//
//   struct DeriveStepKeyArgs {
//     std::string name;
//     std::optional<std::string> key;
//     uint32_t occurrence = 0;  // the defaults are the initialisers
//   };
//   constexpr Param kDeriveStepKeyParams[] = {
//       {.name = "name", .field = field<&DeriveStepKeyArgs::name>},
//       {.name = "key", .default_text = "None", .none_ok = true,
//        .field = field<&DeriveStepKeyArgs::key>},
//       {.name = "occurrence", .default_text = "0",
//        .field = field<&DeriveStepKeyArgs::occurrence>},
//   };
//   constexpr Callable kDeriveStepKey = {.name = "derive_step_key",
//                                        .params = kDeriveStepKeyParams, .doc = "..."};
//
// From the table come the splitter's names and required count, the text
// signature at the head of the docstring (callable_doc) and the conversion
// into the argument struct (frame.h). A default lives twice, as text in the
// table and as the field's initialiser; keep the two next to each other. The
// frame checks at compile time that the table fills the body's struct, that
// `none_ok` is set exactly for the fields that take None (std::optional
// fields, and those named by field_or_none) and that no required parameter
// follows one with a default; the signature snapshot test catches a default
// text that changes.
//
// The argument struct may be a core struct itself (a request the core
// normalises), so that nothing is copied field by field: its initialisers
// are then the defaults.
//
// Every parameter may be passed by position or by keyword; there are no
// positional-only or keyword-only parameters. An absent argument keeps the
// field's initialiser, and so does None where it is allowed.
//
// The splitter fills one slot per parameter with the borrowed argument, or
// null when it was not given, and refuses with TypeError, checked in this
// order: too many positional arguments, then per keyword an unknown name or
// a name already given by position, then missing required parameters.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "binding/convert.h"

namespace tarvel::py {

inline constexpr size_t kMaxParams = 32;

// The field of an argument struct that one parameter fills, with the
// struct's type erased so that tables of every callable share one shape.
struct FieldRef {
  void (*fill)(PyObject* value, void* args);  // converts `value` into the field of *args
  const void* owner;                          // identifies the argument struct's type
  bool optional;                              // the field takes None (see field_or_none)
};

struct Param {
  const char* name;
  const char* default_text = nullptr;  // as the text signature shows it; nullptr: required
  bool none_ok = false;                // None is allowed, and keeps the default
  FieldRef field;
};

struct Callable {
  const char* class_name = nullptr;  // nullptr for a module function
  const char* name;
  std::span<const Param> params = {};
  const char* doc = nullptr;  // the description under the text signature

  // "PyQueue.get_job()" or "derive_step_key()", as messages name it.
  std::string display() const;
  // The number of leading parameters without a default.
  size_t required() const;
};

// The docstring of a callable: its text signature ("name($self, a, b=3)" for
// a method, "name(a, b=3)" for a module function, "Class(a, b=3)" for a
// constructor), a line "--", an empty line, then its description. The text
// is kept for the life of the process. Call during static initialisation or
// with the interpreter lock held.
const char* callable_doc(const Callable& callable);
// The same for a class: its constructor's text signature, when the class
// has one, over the class description.
std::string class_doc(const char* class_name, const Callable* constructor, const char* doc);

class Args {
 public:
  explicit Args(const Callable& callable) : callable_(callable) {}

  // The argument given for parameter i (borrowed), or null when absent.
  PyObject* operator[](size_t i) const { return slots_[i]; }

  // Vector calls: `nargsf` positional arguments at `args`, followed by one
  // value per name in the `kwnames` tuple (may be null). Throws HostError.
  void split_vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
  // Tuple-and-dict calls (constructors); `kwargs` may be null.
  void split_tuple(PyObject* args, PyObject* kwargs);
  // Converts each given argument, in parameter order, into its field of
  // `out` (the callable's argument struct). A failure carries the note
  // "while processing '{name}'"; the first one ends the call.
  void fill(void* out) const;

 private:
  void take_positional(PyObject* const* args, size_t given);
  void place_keyword(PyObject* name, PyObject* value, size_t positional);
  void check_required() const;

  const Callable& callable_;
  PyObject* slots_[kMaxParams] = {};
};

// ---- fields ------------------------------------------------------------------

template <typename M>
struct member_traits;
template <typename S, typename T>
struct member_traits<T S::*> {
  using owner = S;
  using type = T;
};

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// One address per argument struct type: what FieldRef::owner holds.
template <typename S>
inline constexpr char kArgsTag = 0;

// Converts into the member with from_host, or with `Convert` when given.
template <auto Member, auto Convert>
void fill_member(PyObject* value, void* args) {
  using S = typename member_traits<decltype(Member)>::owner;
  auto& out = static_cast<S*>(args)->*Member;
  if constexpr (std::is_null_pointer_v<decltype(Convert)>) {
    from_host(value, out);
  } else {
    Convert(value, out);
  }
}

// The FieldRef of a member pointer: field<&Args::queue>, or with a converter
// of its own, field<&Args::payload, &payload_from_host>.
template <auto Member, auto Convert = nullptr>
inline constexpr FieldRef field = {
    &fill_member<Member, Convert>,
    &kArgsTag<typename member_traits<decltype(Member)>::owner>,
    is_optional_v<typename member_traits<decltype(Member)>::type>,
};

// The FieldRef of a member that is no std::optional but takes None all the
// same, None keeping its initialiser: a list that None leaves empty,
// field_or_none<&EnqueueRequest::depends_on>.
template <auto Member, auto Convert = nullptr>
inline constexpr FieldRef field_or_none = {
    &fill_member<Member, Convert>,
    &kArgsTag<typename member_traits<decltype(Member)>::owner>,
    true,
};

// Whether `callable`'s table describes the argument struct S: every entry
// fills a field of S, None is allowed exactly for the fields that take it, and
// no required parameter follows one with a default.
template <typename S>
consteval bool table_fits(const Callable& callable) {
  if (callable.params.size() > kMaxParams) return false;
  bool defaulted = false;
  for (const Param& p : callable.params) {
    if (p.field.owner != &kArgsTag<S>) return false;
    if (p.none_ok != p.field.optional) return false;
    if (p.default_text) {
      defaulted = true;
    } else if (defaulted) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvel::py
