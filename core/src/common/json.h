// JSON: the one reader, value tree, writer and record codec of the system.
//
// Every stored document (Redis job and entry documents, breaker states), the
// job metadata, the DAG text and the wire frames go through this module.
//
// Reader (JsonReader). Strict RFC 8259 over bytes:
//   - whitespace is space, tab, line feed and carriage return;
//   - strings must be valid UTF-8; \u escapes are decoded, surrogate pairs
//     joined, lone surrogates refused;
//   - numbers: an integer (no fraction, no exponent) is an unsigned 64-bit
//     value, or a signed one when negative (-0 is the integer 0); anything
//     else, and an integer that does not fit 64 bits, is a 64-bit float;
//   - arrays and objects nest at most kMaxDepth (127) deep; the 128th level
//     fails with "recursion limit exceeded". Values skipped with skip_value()
//     are not counted (skipping is iterative and needs no stack) unless the
//     skip is asked to count them, as the tagged form does;
//   - every failure throws JsonError with the message and the position:
//     line from 1, column = bytes read on that line. A byte that the reader
//     looked at and refused counts as read.
//
// Value tree (JsonValue). null, bool, unsigned/signed integer, float, string,
// array, object. Objects keep their members ordered by the names' bytes
// (shorter name first on a common prefix); reading a repeated name keeps the
// last value. Writing emits members in that order.
//
// Writer (JsonWriter). Compact (no whitespace at all) or pretty (two-space
// indent, ": " after keys, "[]" and "{}" for empty containers, no newline at
// the end). Strings escape '"', '\\' and bytes below 0x20 only (\b \t \n \f \r,
// else \u00xx with lower-case hex); everything else, '/' and non-ASCII
// included, is copied as UTF-8. Floats use the shortest digits that read back
// as the same value, laid out as 0.0, 1.0, 2500.0, 2.5, 0.001, 1e16, 1e-7,
// 1.5e-7, 1.2345e20; a value that is not finite is written as null. The
// writer refuses (JsonError "invalid UTF-8 in string") a string that is not
// valid UTF-8, since the reader could never read such a document back.
//
// Record codecs (JsonRecord<T>). A record type is described once by a table of
// fields; one generic routine reads it and one writes it:
//
//   struct JobError { std::string id; std::string job_id; int32_t attempt = 0;
//                     std::string error; int64_t failed_at = 0; };
//
//   const JsonRecord<JobError>& job_error_record() {
//     static const JsonRecord<JobError> record("JobError", {
//         json_field<&JobError::id>("id"),
//         json_field<&JobError::job_id>("job_id"),
//         json_field<&JobError::attempt>("attempt"),
//         json_field<&JobError::error>("error"),
//         json_field<&JobError::failed_at>("failed_at"),
//     });
//     return record;
//   }
//   void serialize_job_error(const JobError& e, std::string& out) {
//     write_json_record(out, job_error_record(), e);
//   }
//   JobError job_error_from_json(std::string_view bytes) {
//     return read_json_record(bytes, job_error_record());   // throws JsonError
//   }
//
// The kind of a field follows from the member's C++ type:
//   std::string                 text             (expects "a string")
//   int32_t / int64_t / uint8_t / uint32_t / uint64_t ...
//                               integer          (expects "i32", "i64", "u8", ...)
//                               a JSON integer in range; 1.0 and 1e3 are floats
//                               and refused; out of range is "invalid value"
//   double                      64-bit float     (expects "f64"); any number
//   bool                        boolean          (expects "a boolean")
//   std::vector<uint8_t>        byte string      [104,105]; a JSON string refused
//   JsonValue                   any JSON value   (null is a value here)
//   an enum type E              enumeration; pass a JsonEnum naming the
//                               variants, whose underlying values must be
//                               0, 1, 2, ... in the order of the names
//   a record type S             nested record; pass its JsonRecord<S>
//   std::vector<X>              sequence of X    (expects "a sequence"); for
//                               enum or record elements pass the JsonEnum or
//                               JsonRecord<X> as for a single one
//   std::optional<X>            optional X: null or absent means no value;
//                               written as null unless .omit_when_absent()
//
// Presence: a plain member is required ("missing field `x`" when absent), an
// optional member is optional (`.required()` makes it required, null still
// meaning no value); `.defaulted("json text")` makes a field
// defaulted: when absent (or left off the end of the positional form) it is
// read from that JSON text, e.g. .defaulted("false"), .defaulted("0.8"),
// .defaulted("null") for an optional that may be left off. A defaulted field
// that is not optional still refuses null.
//
// Reading a record (read_json_record / JsonReader::read_record) accepts the
// object form (members in any order, unknown names skipped, a repeated field
// fails "duplicate field `x`", then missing fields settled in declaration
// order) and the positional array form (values in declaration order; too few
// fail "invalid length N, expected struct T with M elements", N being the
// number of values given, unless only defaulted fields are left off; too many
// fail "trailing characters"). Any other value fails "invalid type: <found>,
// expected struct T".
// Writing (write_json_record) gives one compact object with every field in
// declaration order, null for absent optionals.
// `.also_named("a", "b")` lets a field be given under other member names too;
// giving it under two of its names is "duplicate field `<name>`".
//
// Tagged unions (JsonTagged<std::variant<A, B, ...>>). A table of variants,
// each a tag text and the field table of its alternative; one routine reads
// every variant and one writes it. Written as one compact object: the tag
// member ("type") first, then the variant's fields as a record writes them.
// Read from
//   - an object: the tag member anywhere, once (else "duplicate field
//     `type`" / "missing field `type`"); a tag that is no string fails
//     "invalid type: <found>, expected variant identifier", one that names no
//     variant "unknown variant `x`, expected one of `a`, `b`"; every other
//     member is collected first (its nesting counted, unlike a record's
//     skipped members) and then matched to the variant's fields by name as
//     a record's are: unknown names skipped however often, a field given
//     twice refused even after null, the first missing required field named;
//   - an array: the tag, then the fields by position; a field left off that
//     is not defaulted fails "invalid length <its position>, expected struct
//     variant E::V with N elements", extra elements fail "invalid length
//     <elements after the tag>, expected N elements in sequence" ("1 element
//     in sequence" for one);
//   - anything else: "invalid type: <found>, expected internally tagged enum
//     E".
// Field errors of a collected member are reported at the end of the whole
// value, where the collected members are matched. An enumeration read from a
// collected member also accepts {"name":{}} besides {"name":null}.
//
// The "found" part of invalid-type and invalid-value messages is one of:
// null, boolean `true`, integer `5`, floating point `1.5`, string "abc",
// sequence, map.
//
// Where the reading failures of a record stand (the column counts the bytes
// read on the line, as above):
//   "missing field `x`"                 just after the closing brace
//   "duplicate field `x`"               just after the repeated name, before
//                                       its colon
//   "invalid type: <found>, expected …" just after a scalar found (null,
//                                       true, 5, "abc"); just before the
//                                       bracket of a container found
//                                       (sequence, map), which is not read
//   "invalid value: integer `N`, …"     just after the integer (an element of
//                                       a byte string too)
//   "unknown variant `x`, expected …"   just after the variant's name
//   "invalid length N, expected …"      just after the closing bracket
//   "trailing characters"               on the first byte after the value
//                                       that is not whitespace (that byte
//                                       counted); in the positional form, the
//                                       first byte of the element after the
//                                       last field
//
// Thread safety: JsonValue, JsonReader and JsonWriter are plain values, not
// shared. JsonRecord and JsonEnum tables are immutable after construction and
// safe to share between threads (build them as function-local statics).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tarvel {

// ---------------------------------------------------------------------------
// Errors

// A reading or writing failure. Reader errors carry the position at which
// reading stood; writer errors carry none.
class JsonError : public std::exception {
 public:
  explicit JsonError(std::string message);
  JsonError(std::string message, uint64_t line, uint64_t column);

  // The bare message, e.g. "missing field `id`".
  const std::string& message() const noexcept { return message_; }
  const std::optional<uint64_t>& line() const noexcept { return line_; }
  const std::optional<uint64_t>& column() const noexcept { return column_; }

  // The message followed by " at line {} column {}" when there is a position.
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

  JsonFault fault() const;
  // QueueError Json: "json error: {message} at line {} column {}".
  QueueError to_queue_error() const;

 private:
  std::string message_;
  std::optional<uint64_t> line_;
  std::optional<uint64_t> column_;
  std::string text_;
};

// ---------------------------------------------------------------------------
// Value tree

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;

// Members ordered by name bytes, names unique.
// Invariant: members_ is sorted by name and holds no name twice.
class JsonObject {
 public:
  JsonObject() = default;

  size_t size() const noexcept;
  bool empty() const noexcept;
  const JsonMember* begin() const noexcept;
  const JsonMember* end() const noexcept;
  JsonMember* begin() noexcept;
  JsonMember* end() noexcept;

  // The member's value, or nullptr.
  const JsonValue* find(std::string_view name) const noexcept;
  JsonValue* find(std::string_view name) noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // Sets a member, replacing an existing value of that name.
  JsonValue& insert_or_assign(std::string_view name, JsonValue value);
  // Removes a member; false when there was none.
  bool erase(std::string_view name);

  bool operator==(const JsonObject& other) const;

 private:
  friend class JsonReader;  // builds objects in one pass (sort, keep last)
  std::vector<JsonMember> members_;
};

enum class JsonType : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class JsonValue {
 public:
  JsonValue() noexcept = default;  // null
  JsonValue(std::nullptr_t) noexcept {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  static JsonValue boolean(bool b) { return JsonValue(Storage(b)); }
  // Non-negative values are stored as Unsigned, negative ones as Signed, so
  // equal integers compare equal whichever factory made them.
  static JsonValue integer(int64_t i) {
    return i >= 0 ? JsonValue(Storage(static_cast<uint64_t>(i))) : JsonValue(Storage(i));
  }
  static JsonValue unsigned_integer(uint64_t u) { return JsonValue(Storage(u)); }
  static JsonValue number(double d) { return JsonValue(Storage(d)); }

  JsonType type() const noexcept { return static_cast<JsonType>(v_.index()); }
  bool is_null() const noexcept { return type() == JsonType::Null; }
  bool is_bool() const noexcept { return type() == JsonType::Bool; }
  bool is_number() const noexcept {
    auto t = type();
    return t == JsonType::Unsigned || t == JsonType::Signed || t == JsonType::Float;
  }
  bool is_string() const noexcept { return type() == JsonType::String; }
  bool is_array() const noexcept { return type() == JsonType::Array; }
  bool is_object() const noexcept { return type() == JsonType::Object; }

  // Typed access; nullptr / std::nullopt when the value is of another type.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* if_string() noexcept { return std::get_if<std::string>(&v_); }
  const JsonArray* if_array() const noexcept { return std::get_if<JsonArray>(&v_); }
  JsonArray* if_array() noexcept { return std::get_if<JsonArray>(&v_); }
  const JsonObject* if_object() const noexcept { return std::get_if<JsonObject>(&v_); }
  JsonObject* if_object() noexcept { return std::get_if<JsonObject>(&v_); }
  // Integers that fit; floats are not converted.
  std::optional<int64_t> as_i64() const noexcept;
  std::optional<uint64_t> as_u64() const noexcept;
  // Any number, integers converted.
  std::optional<double> as_f64() const noexcept;

  bool operator==(const JsonValue& other) const;

 private:
  using Storage =
      std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject>;
  explicit JsonValue(Storage s) : v_(std::move(s)) {}
  Storage v_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  bool operator==(const JsonMember& o) const { return name == o.name && value == o.value; }
};

// Reads one JSON value; whitespace may surround it, anything else after it
// fails with "trailing characters". Throws JsonError.
JsonValue parse_json_value(std::string_view text);
// Reads one JSON object (its ordered member map). Any other value fails with
// "invalid type: <found>, expected a map". Throws JsonError.
JsonObject parse_json_object(std::string_view text);

// Compact text of a value (members in name order).
std::string to_json(const JsonValue& value);
// Appends the compact / pretty text of a value.
void write_json(std::string& out, const JsonValue& value);
void write_json_pretty(std::string& out, const JsonValue& value);
// Appends a quoted, escaped JSON string. Throws JsonError when `s` is not
// valid UTF-8 (such a text would be unreadable later).
void write_json_string(std::string& out, std::string_view s);
// Appends a float in the layout above; null when not finite.
void write_json_f64(std::string& out, double d);

// ---------------------------------------------------------------------------
// Writer

class JsonWriter {
 public:
  enum class Style : uint8_t { Compact, Pretty };
  // Appends to `out`, which must outlive the writer.
  explicit JsonWriter(std::string& out, Style style = Style::Compact);

  void null_value();
  void bool_value(bool b);
  void int_value(int64_t i);
  void uint_value(uint64_t u);
  void float_value(double d);  // null when not finite
  void string_value(std::string_view s);
  void value(const JsonValue& v);
  // Appends already-formed JSON text as one value (not checked).
  void raw_value(std::string_view json);

  void begin_object();
  void key(std::string_view name);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  Style style() const noexcept { return style_; }
  std::string& out() noexcept { return out_; }

 private:
  void before_value();
  void newline_indent(size_t depth);

  std::string& out_;
  Style style_;
  bool after_key_ = false;
  // One entry per open container: bit 0 = has members/elements.
  std::vector<uint8_t> stack_;
};

// ---------------------------------------------------------------------------
// Records: field tables

class JsonReader;
class JsonFieldBase;
class JsonRecordBase;

// How a member of one C++ type is read and written. Built-in kinds are chosen
// by json_field from the member type; a custom kind may be passed explicitly.
struct JsonFieldKind {
  // Reads one value at the reader's position into *member.
  void (*read)(JsonReader& reader, void* member, const JsonFieldBase& field);
  // Writes *member as one value.
  void (*write)(JsonWriter& writer, const void* member, const JsonFieldBase& field);
  // For optional kinds: whether *member holds no value, and how to clear it.
  // Both nullptr for kinds that always hold a value.
  bool (*absent)(const void* member) = nullptr;
  void (*clear)(void* member) = nullptr;
};

// The variants of an enumeration, by name, in the order of their underlying
// values 0, 1, 2, ... Read from the exact name (case-sensitive) or from an
// object holding that name as its only member with the value null.
class JsonEnum {
 public:
  JsonEnum(std::string_view name, std::initializer_list<std::string_view> variants,
           bool unit_accepts_empty_object = false);

  std::string_view name() const noexcept { return name_; }
  const std::vector<std::string_view>& variants() const noexcept { return variants_; }
  // Index of a variant name, or -1.
  int find(std::string_view variant) const noexcept;
  // "one of `A`, `B`, `C`" ("`A` or `B`" for two, "`A`" for one).
  const std::string& expected_text() const noexcept { return expected_; }
  // Also accept {"Name":{}} besides {"Name":null}.
  bool unit_accepts_empty_object() const noexcept { return unit_empty_object_; }

  // Reads a variant at the reader's position and returns its index. Inside
  // the collected members of a tagged union, {"name":{}} is also a variant.
  int read(JsonReader& reader) const;

 private:
  std::string_view name_;
  std::vector<std::string_view> variants_;
  std::string expected_;
  bool unit_empty_object_;
};

enum class JsonPresence : uint8_t { Required, Optional, Defaulted };

// One field of a record table. Names, default texts and the JsonEnum /
// JsonRecord a field refers to must outlive the table (string literals and
// statics).
class JsonFieldBase {
 public:
  std::string_view name() const noexcept { return name_; }
  JsonPresence presence() const noexcept { return presence_; }
  std::string_view default_json() const noexcept { return default_json_; }
  bool omit_when_absent() const noexcept { return omit_when_absent_; }
  const JsonFieldKind& kind() const noexcept { return *kind_; }
  // The JsonEnum or JsonRecordBase an enum / record / sequence field names.
  const JsonEnum* enumeration() const noexcept { return enum_; }
  const JsonRecordBase* record() const noexcept { return record_; }
  const void* detail() const noexcept { return detail_; }
  // Whether a member of this name is this field (its name or another name).
  bool named(std::string_view key) const noexcept {
    return key == name_ || (!aliases_[0].empty() && key == aliases_[0]) ||
           (!aliases_[1].empty() && key == aliases_[1]);
  }

  void* member(void* record) const { return access_(record); }
  const void* member(const void* record) const { return access_(const_cast<void*>(record)); }

 protected:
  JsonFieldBase(std::string_view name, const JsonFieldKind* kind, void* (*access)(void*),
                JsonPresence presence)
      : name_(name), kind_(kind), access_(access), presence_(presence) {}

  std::string_view name_;
  const JsonFieldKind* kind_;
  void* (*access_)(void*);
  const JsonEnum* enum_ = nullptr;
  const JsonRecordBase* record_ = nullptr;
  const void* detail_ = nullptr;
  std::string_view default_json_;
  JsonPresence presence_;
  bool omit_when_absent_ = false;
  std::string_view aliases_[2] = {};

  template <auto M>
  friend struct JsonFieldFactory;
};

template <class T>
class JsonField : public JsonFieldBase {
 public:
  // Absent (or left off the end of the positional form): read `json` instead.
  JsonField defaulted(std::string_view json) const {
    JsonField f = *this;
    f.presence_ = JsonPresence::Defaulted;
    f.default_json_ = json;
    return f;
  }
  // The writer leaves the member out, rather than writing null, when the
  // optional holds no value.
  JsonField omit_when_absent() const {
    JsonField f = *this;
    f.omit_when_absent_ = true;
    return f;
  }
  // The member must be given, though an optional one may be given as null
  // ("missing field `x`" when it is absent).
  JsonField required() const {
    JsonField f = *this;
    f.presence_ = JsonPresence::Required;
    return f;
  }
  // The member may also be given under these names (read only).
  JsonField also_named(std::string_view a, std::string_view b = {}) const {
    JsonField f = *this;
    f.aliases_[0] = a;
    f.aliases_[1] = b;
    return f;
  }

 private:
  using JsonFieldBase::JsonFieldBase;
  template <auto M>
  friend struct JsonFieldFactory;
};

// A record type's name and field table. Messages name it "struct <name>".
class JsonRecordBase {
 public:
  std::string_view name() const noexcept { return name_; }
  const std::vector<JsonFieldBase>& fields() const noexcept { return fields_; }
  // "struct Job" and "struct Job with 25 elements".
  const std::string& expected_text() const noexcept { return expected_; }
  const std::string& expected_length_text() const noexcept { return expected_length_; }

  // The generic routines: read into / write from a record object whose type
  // matches the table. Prefer the typed forms below.
  void read_into(JsonReader& reader, void* record) const;
  void write_from(JsonWriter& writer, const void* record) const;
  // The index of the field a member name denotes, or fields().size().
  size_t find_field(std::string_view key) const noexcept;

  // Largest number of fields in one table.
  static constexpr size_t kMaxFields = 64;

 protected:
  JsonRecordBase(std::string_view name, std::vector<JsonFieldBase> fields);

 private:
  friend class JsonTaggedBase;
  // The members of the object form, without the braces.
  void write_members(JsonWriter& writer, const void* record) const;
  // After the members: settles the fields not in `seen`, in declaration
  // order; fails "missing field" at the first required one.
  void settle_unseen(JsonReader& reader, uint64_t seen, void* record) const;
  // The positional form ended before field `from` (so `from` elements were
  // given): settles the defaulted fields from there on; at the first that is
  // not defaulted fails "invalid length <n>, expected <length_text>", n being
  // `from` for a record and that field's position for a tagged variant.
  enum class LengthCount : uint8_t { ElementsGiven, MissingPosition };
  void settle_left_off(JsonReader& reader, size_t from, LengthCount count, const std::string& length_text,
                       void* record) const;

  std::string_view name_;
  std::vector<JsonFieldBase> fields_;
  std::string expected_;
  std::string expected_length_;
};

template <class T>
class JsonRecord : public JsonRecordBase {
 public:
  JsonRecord(std::string_view name, std::initializer_list<JsonField<T>> fields)
      : JsonRecordBase(name, std::vector<JsonFieldBase>(fields.begin(), fields.end())) {}
};

// One variant of a tagged union: its tag text and the field table of its
// alternative (whose name, e.g. "ExecutorMessage::Hello", the messages use).
struct JsonTaggedVariant {
  std::string_view tag;
  const JsonRecordBase* record;
};

// A tagged union's name and variant table; the variants are the alternatives
// of the C++ variant type in order. Messages name it "internally tagged enum
// <name>".
class JsonTaggedBase {
 public:
  std::string_view name() const noexcept { return name_; }
  std::string_view tag_member() const noexcept { return tag_member_; }
  const std::vector<JsonTaggedVariant>& variants() const noexcept { return variants_; }
  // The variant of a tag text, matched byte for byte, or -1.
  int find(std::string_view tag) const noexcept;
  // "internally tagged enum <name>"; "one of `a`, `b`, ...".
  const std::string& expected_text() const noexcept { return expected_; }
  const std::string& tags_expected_text() const noexcept { return tags_expected_; }

  // The generic routines over a variant object of the table's type. read_into
  // returns the index of the variant read.
  size_t read_into(JsonReader& reader, void* value) const;
  void write_from(JsonWriter& writer, const void* value) const;

 protected:
  using Emplace = void* (*)(void* value, size_t index);
  using Held = const void* (*)(const void* value, size_t& index);
  JsonTaggedBase(std::string_view name, std::string_view tag_member, std::vector<JsonTaggedVariant> variants,
                 Emplace emplace, Held held);

 private:
  struct Collected;
  size_t read_tag(JsonReader& reader) const;
  void read_collected(JsonReader& reader, const JsonFieldBase& field, const Collected& piece,
                      void* record) const;

  std::string_view name_;
  std::string_view tag_member_;
  std::vector<JsonTaggedVariant> variants_;
  std::string tags_expected_;
  std::vector<std::string> length_texts_;  // "struct variant E::V with N elements"
  std::string expected_;
  Emplace emplace_;
  Held held_;
};

namespace json_detail {
template <class V>
struct VariantAccess;
template <class... A>
struct VariantAccess<std::variant<A...>> {
  using V = std::variant<A...>;
  template <size_t... I>
  static void* emplace_at(void* value, size_t index, std::index_sequence<I...>) {
    using Fn = void* (*)(void*);
    static constexpr Fn kEmplace[] = {
        +[](void* v) -> void* { return &static_cast<V*>(v)->template emplace<I>(); }...};
    return kEmplace[index](value);
  }
  static void* emplace(void* value, size_t index) {
    return emplace_at(value, index, std::index_sequence_for<A...>{});
  }
  static const void* held(const void* value, size_t& index) {
    const V& v = *static_cast<const V*>(value);
    index = v.index();
    return std::visit([](const auto& alt) -> const void* { return &alt; }, v);
  }
};
}  // namespace json_detail

// The table of a std::variant type: pass one JsonTaggedVariant per
// alternative, in the alternatives' order, e.g.
//   static const JsonTagged<Message> table("Message", {{"ping", &ping_record()},
//                                                      {"pong", &pong_record()}});
template <class V>
class JsonTagged : public JsonTaggedBase {
 public:
  JsonTagged(std::string_view name, std::initializer_list<JsonTaggedVariant> variants,
             std::string_view tag_member = "type")
      : JsonTaggedBase(name, tag_member, std::vector<JsonTaggedVariant>(variants),
                       &json_detail::VariantAccess<V>::emplace, &json_detail::VariantAccess<V>::held) {
    static_assert(std::variant_size_v<V> > 0);
    assert(variants.size() == std::variant_size_v<V>);
  }
};

// ---------------------------------------------------------------------------
// Reader

// A pull reader over one text. After it throws JsonError, the reader is
// spent: start a new one for the next text.
class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  // `text` must outlive the reader and every string_view it hands out.
  explicit JsonReader(std::string_view text) noexcept : text_(text) {}

  // Skips whitespace; the next byte (0..255), or -1 at the end.
  int peek();
  // Bytes consumed so far.
  size_t offset() const noexcept { return pos_; }
  // Only whitespace may remain; else "trailing characters".
  void finish();

  // Scalars. Each refuses any other value with "invalid type: <found>,
  // expected <expected>" (or a syntax error when no value starts there).
  // Consumes a null and returns true when the next value is null.
  bool read_null_if();
  bool read_bool(std::string_view expected = "a boolean");
  int64_t read_i64(std::string_view expected = "i64");
  uint64_t read_u64(std::string_view expected = "u64");
  // Any integer in [min, max]; `expected` names the type ("i32", "u8").
  int64_t read_int_in(int64_t min, int64_t max, std::string_view expected);
  double read_f64(std::string_view expected = "f64");
  // A string: a view into the text when it holds no escapes, else into
  // `scratch`. Valid until the next read.
  std::string_view read_string(std::string& scratch, std::string_view expected = "a string");
  std::string read_string(std::string_view expected = "a string");
  // A byte string: an array of integers 0..255 ("a sequence" expected, each
  // element "u8"), replacing the contents of `out`.
  void read_byte_array(std::vector<uint8_t>& out);
  // Any value, as a tree (nesting counted).
  JsonValue read_value();
  // Any value, checked for well-formedness and discarded. Its nesting is not
  // counted unless `counted` (then it fails as read_value would).
  void skip_value(bool counted = false);

  // Containers (each counts one nesting level).
  //   reader.begin_object();
  //   std::string_view key;
  //   while (reader.next_member(key)) { ... read exactly one value ... }
  //   reader.begin_array();
  //   while (reader.next_element()) { ... read exactly one value ... }
  // The closing bracket is consumed by the call that returns false, which
  // also closes the nesting level.
  // `expected` names what a value of another type was wanted as.
  void begin_object(std::string_view expected = "a map");
  bool next_member(std::string_view& key);
  void begin_array(std::string_view expected = "a sequence");
  bool next_element();
  // Closes an array whose remaining elements the caller does not take:
  // "]" is required, anything else fails "trailing characters" (or
  // "trailing comma" for ",]").
  void end_array();

  // Records (object or positional form), nesting counted.
  void read_record(const JsonRecordBase& record, void* out) { record.read_into(*this, out); }
  template <class T>
  T read_record(const JsonRecord<T>& record) {
    T out{};
    record.read_into(*this, &out);
    return out;
  }

  // Failures at the current position.
  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at(size_t offset, std::string message) const;
  // "invalid type: <what the next value is>, expected <expected>", consuming
  // a scalar to describe it (a container is described without reading it).
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // Descriptions of found values, for messages.
  static std::string describe_integer(int64_t i);
  static std::string describe_unsigned(uint64_t u);
  static std::string describe_float(double d);
  static std::string describe_string(std::string_view s);

  // Nesting: counts one container level; fails "recursion limit exceeded"
  // (at the opening bracket) beyond kMaxDepth. Every enter() is matched by
  // leave(). begin_object/begin_array do this themselves.
  void enter();
  void leave() noexcept { --depth_; }

  // The whole text being read.
  std::string_view text() const noexcept { return text_; }
  // Set on a reader over a member that a tagged union collected.
  bool in_collected_member() const noexcept { return collected_; }
  void set_collected_member(bool on) noexcept { collected_ = on; }

  // Internal pieces the record routine needs. next_key() reads a member name
  // without its colon (so errors about the name stand just after it);
  // expect_colon() then consumes the ":".
  bool next_key(std::string_view& key);
  void expect_colon();

  // A number token.
  struct Number {
    JsonType type;  // Unsigned, Signed or Float
    uint64_t u = 0;
    int64_t i = 0;
    double d = 0;
  };
  Number read_number();

 private:
  std::string_view scan_string(std::string& scratch);
  void skip_string();
  void expect_ident(std::string_view rest);
  void parse_escape(std::string& scratch);
  size_t check_utf8(size_t at) const;
  JsonValue read_value_at(int c);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per open container: whether its first member/element was read.
  std::vector<bool> first_;
  std::string scratch_;
  bool collected_ = false;
};

// ---------------------------------------------------------------------------
// Typed entry points

// Reads a whole text as one record; whitespace may surround it.
template <class T>
T read_json_record(std::string_view text, const JsonRecord<T>& record) {
  JsonReader reader(text);
  T out{};
  record.read_into(reader, &out);
  reader.finish();
  return out;
}

// Appends the compact object form of a record.
template <class T>
void write_json_record(std::string& out, const JsonRecord<T>& record, const T& value) {
  JsonWriter writer(out);
  record.write_from(writer, &value);
}
// Reads a whole text as one tagged-union value; whitespace may surround it.
template <class V>
V read_json_tagged(std::string_view text, const JsonTagged<V>& table) {
  JsonReader reader(text);
  V out;
  table.read_into(reader, &out);
  reader.finish();
  return out;
}
// Appends the compact form of a tagged-union value.
template <class V>
void write_json_tagged(std::string& out, const JsonTagged<V>& table, const V& value) {
  JsonWriter writer(out);
  table.write_from(writer, &value);
}

// Appends the pretty form of a record.
template <class T>
void write_json_record_pretty(std::string& out, const JsonRecord<T>& record, const T& value) {
  JsonWriter writer(out, JsonWriter::Style::Pretty);
  record.write_from(writer, &value);
}

// ---------------------------------------------------------------------------
// Field construction (implementation details below this line)

namespace json_detail {

template <class M>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};

template <class X>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};
template <class X>
struct IsVector : std::false_type {};
template <class X>
struct IsVector<std::vector<X>> : std::true_type {};

// Kinds of the scalar member types (defined in json_record.cpp).
extern const JsonFieldKind kText;
extern const JsonFieldKind kBool;
extern const JsonFieldKind kF64;
extern const JsonFieldKind kBytes;
extern const JsonFieldKind kAny;
extern const JsonFieldKind kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64;

void read_enum_index(JsonReader& reader, int& index, const JsonFieldBase& field);
void write_enum_index(JsonWriter& writer, int index, const JsonFieldBase& field);

template <class X>
const JsonFieldKind* kind_of();

template <class E>
struct EnumKind {
  static void read(JsonReader& r, void* m, const JsonFieldBase& f) {
    int index = 0;
    read_enum_index(r, index, f);
    *static_cast<E*>(m) = static_cast<E>(index);
  }
  static void write(JsonWriter& w, const void* m, const JsonFieldBase& f) {
    write_enum_index(w, static_cast<int>(*static_cast<const E*>(m)), f);
  }
  static constexpr JsonFieldKind kind{&read, &write};
};

template <class S>
struct RecordKind {
  static void read(JsonReader& r, void* m, const JsonFieldBase& f) { f.record()->read_into(r, m); }
  static void write(JsonWriter& w, const void* m, const JsonFieldBase& f) { f.record()->write_from(w, m); }
  static constexpr JsonFieldKind kind{&read, &write};
};

template <class X>
struct OptionalKind {
  static void read(JsonReader& r, void* m, const JsonFieldBase& f) {
    auto& o = *static_cast<std::optional<X>*>(m);
    if (r.read_null_if()) {
      o.reset();
      return;
    }
    kind_of<X>()->read(r, &o.emplace(), f);
  }
  static void write(JsonWriter& w, const void* m, const JsonFieldBase& f) {
    const auto& o = *static_cast<const std::optional<X>*>(m);
    if (!o) {
      w.null_value();
      return;
    }
    kind_of<X>()->write(w, &*o, f);
  }
  static bool absent(const void* m) { return !static_cast<const std::optional<X>*>(m)->has_value(); }
  static void clear(void* m) { static_cast<std::optional<X>*>(m)->reset(); }
  static constexpr JsonFieldKind kind{&read, &write, &absent, &clear};
};

template <class X>
struct SequenceKind {
  static void read(JsonReader& r, void* m, const JsonFieldBase& f) {
    auto& v = *static_cast<std::vector<X>*>(m);
    v.clear();
    r.begin_array();
    const JsonFieldKind* k = kind_of<X>();
    while (r.next_element()) k->read(r, &v.emplace_back(), f);
  }
  static void write(JsonWriter& w, const void* m, const JsonFieldBase& f) {
    const auto& v = *static_cast<const std::vector<X>*>(m);
    const JsonFieldKind* k = kind_of<X>();
    w.begin_array();
    for (const auto& x : v) k->write(w, &x, f);
    w.end_array();
  }
  static constexpr JsonFieldKind kind{&read, &write};
};

template <class X>
const JsonFieldKind* kind_of() {
  if constexpr (std::is_same_v<X, std::string>)
    return &kText;
  else if constexpr (std::is_same_v<X, bool>)
    return &kBool;
  else if constexpr (std::is_same_v<X, double>)
    return &kF64;
  else if constexpr (std::is_same_v<X, std::vector<uint8_t>>)
    return &kBytes;
  else if constexpr (std::is_same_v<X, JsonValue>)
    return &kAny;
  else if constexpr (std::is_same_v<X, int8_t>)
    return &kI8;
  else if constexpr (std::is_same_v<X, int16_t>)
    return &kI16;
  else if constexpr (std::is_same_v<X, int32_t>)
    return &kI32;
  else if constexpr (std::is_same_v<X, int64_t>)
    return &kI64;
  else if constexpr (std::is_same_v<X, uint8_t>)
    return &kU8;
  else if constexpr (std::is_same_v<X, uint16_t>)
    return &kU16;
  else if constexpr (std::is_same_v<X, uint32_t>)
    return &kU32;
  else if constexpr (std::is_same_v<X, uint64_t>)
    return &kU64;
  else if constexpr (std::is_enum_v<X>)
    return &EnumKind<X>::kind;
  else if constexpr (IsOptional<X>::value)
    return &OptionalKind<typename X::value_type>::kind;
  else if constexpr (IsVector<X>::value)
    return &SequenceKind<typename X::value_type>::kind;
  else {
    static_assert(std::is_class_v<X>, "unsupported JSON field type");
    return &RecordKind<X>::kind;
  }
}

}  // namespace json_detail

template <auto M>
struct JsonFieldFactory {
  using Traits = json_detail::MemberTraits<decltype(M)>;
  using Class = typename Traits::Class;
  using Type = typename Traits::Type;
  static void* access(void* record) { return &(static_cast<Class*>(record)->*M); }
  static JsonField<Class> make(std::string_view name, const JsonFieldKind* kind) {
    JsonPresence p = json_detail::IsOptional<Type>::value ? JsonPresence::Optional : JsonPresence::Required;
    return JsonField<Class>(name, kind, &access, p);
  }
  static JsonField<Class> with_enum(std::string_view name, const JsonEnum& e) {
    JsonField<Class> f = make(name, json_detail::kind_of<Type>());
    f.enum_ = &e;
    return f;
  }
  static JsonField<Class> with_record(std::string_view name, const JsonRecordBase& r) {
    JsonField<Class> f = make(name, json_detail::kind_of<Type>());
    f.record_ = &r;
    return f;
  }
  static JsonField<Class> custom(std::string_view name, const JsonFieldKind& kind, const void* detail) {
    JsonField<Class> f = make(name, &kind);
    f.detail_ = detail;
    return f;
  }
};

// A field whose kind follows from the member type (text, integers, f64, bool,
// bytes, JsonValue, optionals and sequences of those).
template <auto M>
auto json_field(std::string_view name) {
  return JsonFieldFactory<M>::make(name, json_detail::kind_of<typename JsonFieldFactory<M>::Type>());
}
// An enumeration field (or optional / sequence of one).
template <auto M>
auto json_field(std::string_view name, const JsonEnum& enumeration) {
  return JsonFieldFactory<M>::with_enum(name, enumeration);
}
// A nested record field (or optional / sequence of one).
template <auto M, class S>
auto json_field(std::string_view name, const JsonRecord<S>& record) {
  return JsonFieldFactory<M>::with_record(name, record);
}
// A field with a custom kind; `detail` is available to it as field.detail().
template <auto M>
auto json_field(std::string_view name, const JsonFieldKind& kind, const void* detail = nullptr) {
  return JsonFieldFactory<M>::custom(name, kind, detail);
}

// ---------------------------------------------------------------------------
// Inline definitions that need JsonMember complete.

inline size_t JsonObject::size() const noexcept {
  return members_.size();
}
inline bool JsonObject::empty() const noexcept {
  return members_.empty();
}
inline const JsonMember* JsonObject::begin() const noexcept {
  return members_.data();
}
inline const JsonMember* JsonObject::end() const noexcept {
  return members_.data() + members_.size();
}
inline JsonMember* JsonObject::begin() noexcept {
  return members_.data();
}
inline JsonMember* JsonObject::end() noexcept {
  return members_.data() + members_.size();
}

}  // namespace tarvel
