// The tagged-union codec: one reader and one writer for every table of
// variants (json.h describes the forms and their messages).
//
// Reading collects before it decodes: the tag may stand anywhere in an
// object, so the other members are first checked for well-formedness and
// remembered as spans of the text (their nesting counted against the
// reader's limit), then matched to the variant's field table. Each span is
// decoded by a reader of its own, whose errors are re-raised at the outer
// reader's position, the end of the whole value.
#include <fmt/format.h>

#include "common/json.h"

namespace tarvel {

// One collected member or element: its name (empty for an element) and the
// span of its value in the reader's text.
struct JsonTaggedBase::Collected {
  std::string name;
  size_t begin = 0;
  size_t end = 0;
};

namespace {

std::string variants_expected_text(const std::vector<JsonTaggedVariant>& variants) {
  std::string text = variants.size() > 2 ? "one of " : "";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) text += variants.size() == 2 ? " or " : ", ";
    text += fmt::format("`{}`", variants[i].tag);
  }
  return text;
}

}  // namespace

JsonTaggedBase::JsonTaggedBase(std::string_view name, std::string_view tag_member,
                               std::vector<JsonTaggedVariant> variants, Emplace emplace, Held held)
    : name_(name),
      tag_member_(tag_member),
      variants_(std::move(variants)),
      tags_expected_(variants_expected_text(variants_)),
      expected_(fmt::format("internally tagged enum {}", name)),
      emplace_(emplace),
      held_(held) {
  for (const JsonTaggedVariant& v : variants_) {
    assert(v.record != nullptr);
    const size_t n = v.record->fields().size();
    length_texts_.push_back(
        fmt::format("struct variant {} with {} element{}", v.record->name(), n, n == 1 ? "" : "s"));
  }
}

int JsonTaggedBase::find(std::string_view tag) const noexcept {
  for (size_t i = 0; i < variants_.size(); ++i) {
    if (variants_[i].tag == tag) return static_cast<int>(i);
  }
  return -1;
}

size_t JsonTaggedBase::read_tag(JsonReader& reader) const {
  if (reader.peek() != '"') reader.fail_invalid_type("variant identifier");
  std::string scratch;
  const std::string_view tag = reader.read_string(scratch);
  const int index = find(tag);
  if (index < 0) reader.fail(fmt::format("unknown variant `{}`, expected {}", tag, tags_expected_));
  return static_cast<size_t>(index);
}

void JsonTaggedBase::read_collected(JsonReader& reader, const JsonFieldBase& field, const Collected& piece,
                                    void* record) const {
  JsonReader inner(reader.text().substr(piece.begin, piece.end - piece.begin));
  inner.set_collected_member(true);
  try {
    field.kind().read(inner, field.member(record), field);
  } catch (const JsonError& e) {
    reader.fail(e.message());
  }
}

size_t JsonTaggedBase::read_into(JsonReader& reader, void* value) const {
  std::vector<Collected> pieces;
  auto collect = [&](std::string name) {
    reader.peek();
    Collected& piece = pieces.emplace_back();
    piece.name = std::move(name);
    piece.begin = reader.offset();
    reader.skip_value(true);
    piece.end = reader.offset();
  };

  const int c = reader.peek();
  if (c == '{') {
    reader.begin_object(expected_);
    std::optional<size_t> index;
    std::string_view key;
    while (reader.next_key(key)) {
      if (key == tag_member_) {
        if (index) {
          reader.peek();
          reader.fail(fmt::format("duplicate field `{}`", tag_member_));
        }
        reader.expect_colon();
        index = read_tag(reader);
        continue;
      }
      std::string name(key);  // the key may live in the reader's scratch
      reader.expect_colon();
      collect(std::move(name));
    }
    if (!index) reader.fail(fmt::format("missing field `{}`", tag_member_));

    const JsonRecordBase& record = *variants_[*index].record;
    void* target = emplace_(value, *index);
    uint64_t seen = 0;
    for (const Collected& piece : pieces) {
      const size_t f = record.find_field(piece.name);
      if (f == record.fields().size()) continue;
      const JsonFieldBase& field = record.fields()[f];
      const uint64_t bit = uint64_t{1} << f;
      if (seen & bit) reader.fail(fmt::format("duplicate field `{}`", field.name()));
      seen |= bit;
      read_collected(reader, field, piece, target);
    }
    record.settle_unseen(reader, seen, target);
    return *index;
  }

  if (c == '[') {
    reader.begin_array(expected_);
    if (!reader.next_element()) reader.fail(fmt::format("missing field `{}`", tag_member_));
    const size_t index = read_tag(reader);
    while (reader.next_element()) collect({});

    const JsonRecordBase& record = *variants_[index].record;
    void* target = emplace_(value, index);
    const size_t count = record.fields().size();
    for (size_t i = 0; i < count; ++i) {
      if (i == pieces.size()) {
        record.settle_left_off(reader, i, JsonRecordBase::LengthCount::MissingPosition, length_texts_[index],
                               target);
        return index;
      }
      read_collected(reader, record.fields()[i], pieces[i], target);
    }
    if (pieces.size() > count) {
      reader.fail(fmt::format("invalid length {}, expected {} element{} in sequence", pieces.size(), count,
                              count == 1 ? "" : "s"));
    }
    return index;
  }

  reader.fail_invalid_type(expected_);
}

void JsonTaggedBase::write_from(JsonWriter& writer, const void* value) const {
  size_t index = 0;
  const void* held = held_(value, index);
  assert(index < variants_.size());
  writer.begin_object();
  writer.key(tag_member_);
  writer.string_value(variants_[index].tag);
  variants_[index].record->write_members(writer, held);
  writer.end_object();
}

}  // namespace tarvel
