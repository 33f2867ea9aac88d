// The row-list convention: how every method that answers with dicts turns
// native rows into host values.
//
// A dict shape is written once, as a field table: one entry per key, in the
// order the dict holds its keys, each naming the row member that fills it.
//
//   constexpr DictField<DeadJobEntry> kDeadLetterDict[] = {
//       dict_field<&DeadJobEntry::id>("id"),
//       dict_field<&DeadJobEntry::error>("error"),  // optional: None when absent
//   };
//   return rows_to_pylist(entries, kDeadLetterDict);
//
// Each row becomes one new dict whose str keys are inserted in table order;
// each value is converted by to_host (convert.h) and never parsed or
// reformatted: JSON texts stay str, instants stay Unix milliseconds. Rows are
// converted in the order given and the dicts gathered natively before the
// list is made at its final length. A failure while building releases every
// dict built so far and throws: no partial list reaches the host.
// Call with the interpreter lock held.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/args.h"
#include "binding/convert.h"
#include "binding/ref.h"

namespace tarvel::py {

template <class Row>
struct DictField {
  const char* key;
  Ref (*value)(const Row& row);
};

template <auto Member>
Ref dict_member_value(const typename member_traits<decltype(Member)>::owner& row) {
  return to_host(row.*Member);
}

// A member of a member: `Inner` of the record the row holds in `Outer`.
template <auto Outer, auto Inner>
Ref nested_member_value(const typename member_traits<decltype(Outer)>::owner& row) {
  return to_host((row.*Outer).*Inner);
}

// The table entry for `key`, filled from the row member `Member`.
template <auto Member>
constexpr DictField<typename member_traits<decltype(Member)>::owner> dict_field(const char* key) {
  return {key, &dict_member_value<Member>};
}

// Sets one str key of a dict; throws HostErrorSet on failure.
void set_dict_item(PyObject* dict, const char* key, const Ref& value);

// One new dict for one row.
template <class Row>
Ref row_to_dict(const Row& row, std::span<const DictField<Row>> fields) {
  Ref dict = Ref::check(PyDict_New());
  for (const DictField<Row>& f : fields) set_dict_item(dict.get(), f.key, f.value(row));
  return dict;
}

// A new list holding the gathered dicts in order; it takes them over.
Ref dicts_to_pylist(std::vector<Ref>&& dicts);

// One dict per row, in order, as a new list.
template <class Row>
Ref rows_to_pylist(const std::vector<Row>& rows, std::span<const DictField<Row>> fields) {
  std::vector<Ref> dicts;
  dicts.reserve(rows.size());
  for (const Row& row : rows) dicts.push_back(row_to_dict(row, fields));
  return dicts_to_pylist(std::move(dicts));
}

// Tuple rows, for the methods whose rows are positional: a field table
// without keys, one entry per tuple item in order, each naming the row
// member that fills it; converted as dict values are. Same all-or-nothing
// rule.
template <class Row>
using TupleField = Ref (*)(const Row& row);

template <auto Member>
constexpr TupleField<typename member_traits<decltype(Member)>::owner> tuple_field() {
  return &dict_member_value<Member>;
}

// The tuple item filled from `Inner` of the record the row holds in `Outer`.
template <auto Outer, auto Inner>
constexpr TupleField<typename member_traits<decltype(Outer)>::owner> tuple_field() {
  return &nested_member_value<Outer, Inner>;
}

// A new tuple of the converted items, taking them over.
Ref items_to_pytuple(std::vector<Ref>&& items);

// One tuple per row, in order, as a new list.
template <class Row>
Ref rows_to_tuple_list(const std::vector<Row>& rows, std::span<const TupleField<Row>> fields) {
  std::vector<Ref> tuples;
  tuples.reserve(rows.size());
  for (const Row& row : rows) {
    std::vector<Ref> items;
    items.reserve(fields.size());
    for (const TupleField<Row>& f : fields) items.push_back(f(row));
    tuples.push_back(items_to_pytuple(std::move(items)));
  }
  return dicts_to_pylist(std::move(tuples));
}

}  // namespace tarvel::py
