// JsonError, the value tree and the whole-text value readers.
#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"

namespace tarvel {

// ---------------------------------------------------------------------------
// JsonError

JsonError::JsonError(std::string message) : message_(std::move(message)), text_(message_) {}

// The position is stored and also formatted into text_ once, so the full message never needs
// rebuilding.
JsonError::JsonError(std::string message, uint64_t line, uint64_t column)
    : message_(std::move(message)),
      line_(line),
      column_(column),
      text_(fmt::format("{} at line {} column {}", message_, line, column)) {}

// The fault carries the bare message, without the position suffix that text_ adds.
JsonFault JsonError::fault() const {
  return JsonFault{message_, line_, column_};
}

QueueError JsonError::to_queue_error() const {
  return QueueError::json(fault());
}

// ---------------------------------------------------------------------------
// JsonObject
//
// std::string compares with char_traits<char>, which orders bytes as unsigned
// values (memcmp), and a shorter name before a longer one on a common prefix:
// exactly the member order of the stored form.

namespace {
// Lets lower_bound compare a stored member against a bare name without building a JsonMember.
struct NameLess {
  bool operator()(const JsonMember& m, std::string_view name) const { return m.name < name; }
};
}  // namespace

// This binary search needs members_ sorted by name with no repeats. insert_or_assign and erase
// keep that order.
const JsonValue* JsonObject::find(std::string_view name) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

JsonValue* JsonObject::find(std::string_view name) noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  return it != members_.end() && it->name == name ? &it->value : nullptr;
}

// A name greater than the last stored one is appended without a search. With members a and c,
// inserting d appends it, while b is found by lower_bound and inserted before c.
JsonValue& JsonObject::insert_or_assign(std::string_view name, JsonValue value) {
  // Members read from a text written by us arrive in order: append directly.
  if (members_.empty() || members_.back().name < name) {
    members_.push_back(JsonMember{std::string(name), std::move(value)});
    return members_.back().value;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  // An existing name has its value replaced, so names stay unique.
  if (it != members_.end() && it->name == name) {
    it->value = std::move(value);
    return it->value;
  }
  it = members_.insert(it, JsonMember{std::string(name), std::move(value)});
  return it->value;
}

// Returns false and leaves the members untouched when the name is not present.
bool JsonObject::erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it == members_.end() || it->name != name) return false;
  members_.erase(it);
  return true;
}

// The comparison is ordered member by member. Because both objects stay sorted, the same set of
// members always compares equal.
bool JsonObject::operator==(const JsonObject& other) const {
  return members_ == other.members_;
}

// ---------------------------------------------------------------------------
// JsonValue

std::optional<int64_t> JsonValue::as_i64() const noexcept {
  // A stored unsigned value is accepted only up to the int64 maximum, so 2^63 gives nullopt.
  // Floats and other types also give nullopt.
  if (const auto* u = std::get_if<uint64_t>(&v_)) {
    if (*u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(*u);
    }
    return std::nullopt;
  }
  if (const auto* i = std::get_if<int64_t>(&v_)) return *i;
  return std::nullopt;
}

// Only the unsigned alternative converts, so a stored signed value, even a non-negative one, gives
// nullopt.
std::optional<uint64_t> JsonValue::as_u64() const noexcept {
  if (const auto* u = std::get_if<uint64_t>(&v_)) return *u;
  return std::nullopt;
}

// Integers are converted to double. Beyond 2^53 the result may round.
std::optional<double> JsonValue::as_f64() const noexcept {
  if (const auto* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

// Variant equality requires the same alternative, so unsigned 1 and float 1.0 are not equal.
bool JsonValue::operator==(const JsonValue& other) const {
  return v_ == other.v_;
}

// ---------------------------------------------------------------------------
// Whole-text readers

JsonValue parse_json_value(std::string_view text) {
  JsonReader reader(text);
  JsonValue value = reader.read_value();
  // finish rejects anything after the value, so text such as "1 2" fails.
  reader.finish();
  return value;
}

JsonObject parse_json_object(std::string_view text) {
  JsonReader reader(text);
  // The object check runs before parsing, so the if_object dereference below only ever sees an
  // object. Other input fails as an invalid type with the text "a map".
  if (reader.peek() != '{') reader.fail_invalid_type("a map");
  JsonValue value = reader.read_value();
  reader.finish();
  return std::move(*value.if_object());
}

}  // namespace tarvel
