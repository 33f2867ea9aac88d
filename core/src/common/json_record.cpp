// Record codecs: the generic reader and writer driven by field tables, the
// enumeration codec and the kinds of the scalar member types.
#include <cassert>

#include <fmt/format.h>

#include "common/json.h"

namespace tarvel {

// ---------------------------------------------------------------------------
// JsonEnum

JsonEnum::JsonEnum(std::string_view name, std::initializer_list<std::string_view> variants,
                   bool unit_accepts_empty_object)
    : name_(name), variants_(variants), unit_empty_object_(unit_accepts_empty_object) {
  assert(!variants_.empty());
  // expected_ is built once and reused by every unknown-variant error. One variant gives `a`, two
  // give `a` or `b`, and three or more give one of `a`, `b`, `c`.
  if (variants_.size() == 1) {
    expected_ = fmt::format("`{}`", variants_[0]);
  } else if (variants_.size() == 2) {
    expected_ = fmt::format("`{}` or `{}`", variants_[0], variants_[1]);
  } else {
    expected_ = "one of ";
    for (size_t i = 0; i < variants_.size(); ++i) {
      if (i > 0) expected_ += ", ";
      expected_ += fmt::format("`{}`", variants_[i]);
    }
  }
}

// Scans in declaration order and returns the position of the first equal name, so a repeated
// variant name hides later ones. Returns -1 when no name matches.
int JsonEnum::find(std::string_view variant) const noexcept {
  for (size_t i = 0; i < variants_.size(); ++i) {
    if (variants_[i] == variant) return static_cast<int>(i);
  }
  return -1;
}

// A variant is its name as a string, or an object whose only member is the
// name with a null value ({} too when unit_accepts_empty_object).
int JsonEnum::read(JsonReader& reader) const {
  // Each unknown name is reported with the full list of accepted variants from expected_.
  auto index_of = [&](std::string_view name) {
    int index = find(name);
    if (index < 0) reader.fail(fmt::format("unknown variant `{}`, expected {}", name, expected_));
    return index;
  };
  // The first character picks the form: a quoted string is the bare-name form, and anything else
  // must open an object.
  const int c = reader.peek();
  if (c == '"') {
    // read_string may decode into scratch and return a view into it, so scratch must stay alive
    // until index_of has compared the name.
    std::string scratch;
    return index_of(reader.read_string(scratch));
  }
  if (c != '{') reader.fail_invalid_type("string or map");
  reader.begin_object("string or map");
  std::string_view key;
  // An empty object names no variant and fails with the same single-key message as an object with
  // extra keys.
  if (!reader.next_key(key)) reader.fail("invalid value: map, expected map with a single key");
  const int index = index_of(key);
  reader.expect_colon();
  // read_null_if takes a null value when one is present. Otherwise the only other accepted unit
  // form is an empty object.
  if (!reader.read_null_if()) {
    // {} is accepted as the unit value when the table allows it, or when the reader decodes a
    // member the tagged codec collected. For example, {"a":{}} passes in a collected member even
    // without unit_accepts_empty_object.
    const bool empty_object_too = unit_empty_object_ || reader.in_collected_member();
    if (!(empty_object_too && reader.peek() == '{')) reader.fail_invalid_type("unit");
    reader.begin_object();
    std::string_view inner;
    // next_key returning false has consumed the inner closing brace, so {"a":{"x":1}} fails here.
    if (reader.next_key(inner)) {
      reader.fail("invalid value: map, expected map with a single key");
    }
  }
  // A second key after the variant fails, so {"a":null,"b":null} is rejected. When next_key
  // returns false it has consumed the outer closing brace.
  if (reader.next_key(key)) reader.fail("invalid value: map, expected map with a single key");
  return index;
}

// ---------------------------------------------------------------------------
// Record tables

JsonRecordBase::JsonRecordBase(std::string_view name, std::vector<JsonFieldBase> fields)
    : name_(name),
      fields_(std::move(fields)),
      expected_(fmt::format("struct {}", name)),
      expected_length_(
          fmt::format("struct {} with {} element{}", name, fields_.size(), fields_.size() == 1 ? "" : "s")) {
  // The seen-set of the reader is one 64-bit word.
  assert(fields_.size() <= kMaxFields);
#ifndef NDEBUG
  // Debug builds check every table entry: each kind must read and write, and an Optional field
  // needs clear so that a missing value can be settled.
  for (const auto& f : fields_) {
    assert(f.kind().read != nullptr && f.kind().write != nullptr);
    assert(f.presence() != JsonPresence::Optional || f.kind().clear != nullptr);
  }
#endif
}

namespace {

// The default is JSON text decoded by a fresh reader through the field's own read function, so
// defaults pass the same checks as given text. finish rejects anything after the default value.
void apply_default(const JsonFieldBase& field, void* member) {
  JsonReader defaults(field.default_json());
  field.kind().read(defaults, member, field);
  defaults.finish();
}

// Settles a field that the text did not give: optional → no value,
// defaulted → its default. Returns false for a required field.
bool settle_missing(const JsonFieldBase& field, void* record) {
  switch (field.presence()) {
    case JsonPresence::Optional:
      field.kind().clear(field.member(record));
      return true;
    case JsonPresence::Defaulted:
      apply_default(field, field.member(record));
      return true;
    case JsonPresence::Required:
      return false;
  }
  // Reached only for a presence value outside the three handled cases.
  return false;
}

}  // namespace

void JsonRecordBase::read_into(JsonReader& reader, void* record) const {
  const size_t count = fields_.size();
  const int c = reader.peek();
  if (c == '{') {
    reader.begin_object(expected_);
    // Bit i is set once field i has been read. The single 64-bit word is why the constructor caps
    // the field count at kMaxFields.
    uint64_t seen = 0;
    size_t hint = 0;  // documents we wrote list fields in declaration order
    std::string_view key;
    while (reader.next_key(key)) {
      // The field after the last match is tried first, so keys in declaration order cost one
      // comparison instead of a scan. For fields a, b, c and keys a, b, c, every key hits the
      // hint. The hint compares name() exactly, while find_field goes through named().
      const size_t index = hint < count && fields_[hint].name() == key ? hint : find_field(key);
      // An unknown key is not an error: its value is skipped so that the next key can be read.
      if (index == count) {
        reader.expect_colon();
        reader.skip_value();
        continue;
      }
      const JsonFieldBase& field = fields_[index];
      const uint64_t bit = uint64_t{1} << index;
      // A repeated known key fails instead of letting the last value win, so {"a":1,"a":2} is
      // rejected.
      if (seen & bit) {
        reader.peek();
        reader.fail(fmt::format("duplicate field `{}`", field.name()));
      }
      seen |= bit;
      reader.expect_colon();
      // The kind decodes straight into the record's member, which field.member locates from the
      // record pointer.
      field.kind().read(reader, field.member(record), field);
      hint = index + 1;
    }
    // Runs after the closing brace has been consumed, so fields that were not given are settled
    // only once the whole object is known.
    settle_unseen(reader, seen, record);
    return;
  }
  if (c == '[') {
    reader.begin_array(expected_);
    // In the array form, elements map to fields by position only. For example, fields (a required,
    // b defaulted) and the text [1] leave b to settle_left_off, which gives it its default.
    for (size_t i = 0; i < count; ++i) {
      if (!reader.next_element()) {
        settle_left_off(reader, i, LengthCount::ElementsGiven, expected_length_, record);
        return;
      }
      const JsonFieldBase& field = fields_[i];
      field.kind().read(reader, field.member(record), field);
    }
    // Once every field has its element the array must close; any further element is left to
    // end_array.
    reader.end_array();
    return;
  }
  reader.fail_invalid_type(expected_);
}

// Returns fields_.size() when no field matches. read_into and the tagged codec both compare
// against this value.
size_t JsonRecordBase::find_field(std::string_view key) const noexcept {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].named(key)) return i;
  }
  return fields_.size();
}

// After the closing brace: settle what was not given, in declaration order;
// the first required field missing fails the read.
void JsonRecordBase::settle_unseen(JsonReader& reader, uint64_t seen, void* record) const {
  // Walking in declaration order makes the reported missing field the first required one in the
  // table, whatever order the keys arrived in.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (seen & (uint64_t{1} << i)) continue;
    if (!settle_missing(fields_[i], record)) {
      reader.fail(fmt::format("missing field `{}`", fields_[i].name()));
    }
  }
}

// The array ended early: only defaulted fields may be left off. A record
// names how many values it was given (a defaulted field before a required one
// does not count as given); a tagged variant names the position of the first
// field that lacks its element.
void JsonRecordBase::settle_left_off(JsonReader& reader, size_t from, LengthCount count,
                                     const std::string& length_text, void* record) const {
  for (size_t j = from; j < fields_.size(); ++j) {
    const JsonFieldBase& field = fields_[j];
    if (field.presence() != JsonPresence::Defaulted) {
      // For fields (a, b defaulted, c required) and the text [x], from is 1 and j reaches 2 at c.
      // ElementsGiven reports 1, and MissingPosition reports 2.
      const size_t n = count == LengthCount::ElementsGiven ? from : j;
      reader.fail(fmt::format("invalid length {}, expected {}", n, length_text));
    }
    apply_default(field, field.member(record));
  }
}

// Members are written separately from the braces so that the tagged codec can put its tag member
// inside the same object.
void JsonRecordBase::write_from(JsonWriter& writer, const void* record) const {
  writer.begin_object();
  write_members(writer, record);
  writer.end_object();
}

void JsonRecordBase::write_members(JsonWriter& writer, const void* record) const {
  for (const JsonFieldBase& field : fields_) {
    const void* member = field.member(record);
    const JsonFieldKind& kind = field.kind();
    // Only kinds that define absent can be absent. An absent value is either left out entirely or
    // written as null, depending on omit_when_absent.
    if (kind.absent != nullptr && kind.absent(member)) {
      if (field.omit_when_absent()) continue;
      writer.key(field.name());
      writer.null_value();
      continue;
    }
    // Fields are written in declaration order, which is the order that read_into's hint expects.
    writer.key(field.name());
    kind.write(writer, member, field);
  }
}

// ---------------------------------------------------------------------------
// Kinds of the member types

namespace json_detail {

// An enumeration member is stored as the variant's index. The variant table comes from the field,
// not from the kind.
void read_enum_index(JsonReader& reader, int& index, const JsonFieldBase& field) {
  assert(field.enumeration() != nullptr);
  index = field.enumeration()->read(reader);
}

void write_enum_index(JsonWriter& writer, int index, const JsonFieldBase& field) {
  const JsonEnum* e = field.enumeration();
  assert(e != nullptr);
  // An out-of-range index, negative or too large, throws with the enum's name and the number
  // instead of writing anything.
  if (index < 0 || static_cast<size_t>(index) >= e->variants().size()) {
    throw JsonError(fmt::format("invalid {} value {}", e->name(), index));
  }
  writer.string_value(e->variants()[static_cast<size_t>(index)]);
}

namespace {

// The string is cleared before reading. read_string may return a view into s or into the text, and
// only a view elsewhere is copied into s. Assigning s from a view of itself would alias.
void read_text(JsonReader& r, void* m, const JsonFieldBase&) {
  auto& s = *static_cast<std::string*>(m);
  s.clear();
  std::string_view v = r.read_string(s);
  if (v.data() != s.data()) s.assign(v);
}
void write_text(JsonWriter& w, const void* m, const JsonFieldBase&) {
  w.string_value(*static_cast<const std::string*>(m));
}

void read_bool(JsonReader& r, void* m, const JsonFieldBase&) {
  *static_cast<bool*>(m) = r.read_bool();
}
void write_bool(JsonWriter& w, const void* m, const JsonFieldBase&) {
  w.bool_value(*static_cast<const bool*>(m));
}

void read_f64(JsonReader& r, void* m, const JsonFieldBase&) {
  *static_cast<double*>(m) = r.read_f64();
}
void write_f64(JsonWriter& w, const void* m, const JsonFieldBase&) {
  w.float_value(*static_cast<const double*>(m));
}

void read_bytes(JsonReader& r, void* m, const JsonFieldBase&) {
  r.read_byte_array(*static_cast<std::vector<uint8_t>*>(m));
}
void write_bytes(JsonWriter& w, const void* m, const JsonFieldBase&) {
  const auto& bytes = *static_cast<const std::vector<uint8_t>*>(m);
  // In the pretty style, each byte goes through uint_value so that it gets its own line and
  // indent.
  if (w.style() == JsonWriter::Style::Pretty) {
    w.begin_array();
    for (uint8_t b : bytes) w.uint_value(b);
    w.end_array();
    return;
  }
  // Compact: straight into the output, one pass, at most four bytes per
  // element. raw_value("") places the separator the array needs.
  w.raw_value({});
  std::string& text = w.out();
  // Each element takes at most three digits and a comma, plus two brackets. For example, three
  // bytes reserve 14 characters.
  text.reserve(text.size() + bytes.size() * 4 + 2);
  text.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text.push_back(',');
    unsigned b = bytes[i];
    // Leading digits appear only for large enough values. 205 gives '2', then 205/10%10 = 0 gives
    // '0', then '5'. A value of 7 gives just '7'.
    if (b >= 100) text.push_back(static_cast<char>('0' + b / 100));
    if (b >= 10) text.push_back(static_cast<char>('0' + b / 10 % 10));
    text.push_back(static_cast<char>('0' + b % 10));
  }
  text.push_back(']');
}

void read_any(JsonReader& r, void* m, const JsonFieldBase&) {
  *static_cast<JsonValue*>(m) = r.read_value();
}
void write_any(JsonWriter& w, const void* m, const JsonFieldBase&) {
  w.value(*static_cast<const JsonValue*>(m));
}

// This name appears in range errors. Any type not listed falls through to "u64".
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<I, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<I, int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<I, int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<I, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>)
    return "u32";
  else
    return "u64";
}

template <class I>
void read_int(JsonReader& r, void* m, const JsonFieldBase&) {
  // uint64_t has its own reader. Every other width is read against its own minimum and maximum, so
  // 300 in a u8 field is rejected with the name u8.
  if constexpr (std::is_same_v<I, uint64_t>) {
    *static_cast<I*>(m) = r.read_u64(int_name<I>());
  } else {
    *static_cast<I*>(m) = static_cast<I>(
        r.read_int_in(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), int_name<I>()));
  }
}
template <class I>
void write_int(JsonWriter& w, const void* m, const JsonFieldBase&) {
  // Signed widths are written through int_value and unsigned widths through uint_value, so no
  // value changes sign on output.
  if constexpr (std::is_signed_v<I>) {
    w.int_value(*static_cast<const I*>(m));
  } else {
    w.uint_value(*static_cast<const I*>(m));
  }
}

}  // namespace

// Each kind pairs one read and one write function. Field tables point at these objects, and the
// integer kinds instantiate the templates once per width.
const JsonFieldKind kText{&read_text, &write_text};
const JsonFieldKind kBool{&read_bool, &write_bool};
const JsonFieldKind kF64{&read_f64, &write_f64};
const JsonFieldKind kBytes{&read_bytes, &write_bytes};
const JsonFieldKind kAny{&read_any, &write_any};
const JsonFieldKind kI8{&read_int<int8_t>, &write_int<int8_t>};
const JsonFieldKind kI16{&read_int<int16_t>, &write_int<int16_t>};
const JsonFieldKind kI32{&read_int<int32_t>, &write_int<int32_t>};
const JsonFieldKind kI64{&read_int<int64_t>, &write_int<int64_t>};
const JsonFieldKind kU8{&read_int<uint8_t>, &write_int<uint8_t>};
const JsonFieldKind kU16{&read_int<uint16_t>, &write_int<uint16_t>};
const JsonFieldKind kU32{&read_int<uint32_t>, &write_int<uint32_t>};
const JsonFieldKind kU64{&read_int<uint64_t>, &write_int<uint64_t>};

}  // namespace json_detail

}  // namespace tarvel
