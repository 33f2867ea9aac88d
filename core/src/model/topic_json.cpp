/*
 * Stores a declared topic as a three-member document and reads the topics hash back one entry at a
 * time. The topic name lives outside the document, so the reader attaches it after parsing. The
 * mode-text field kind defined here is shared with the subscription documents.
 */
#include "model/topic_json.h"

#include "model/topic_mode.h"

namespace tarvel {

namespace {

void read_mode_text(JsonReader& reader, void* member, const JsonFieldBase&) {
  // read_string refuses null and non-string values. Any string is accepted and mapped leniently,
  // so "LOG" becomes Fanout.
  std::string scratch;
  *static_cast<TopicMode*>(member) = topic_mode_from_text(reader.read_string(scratch));
}

void write_mode_text(JsonWriter& writer, const void* member, const JsonFieldBase&) {
  writer.string_value(topic_mode_text(*static_cast<const TopicMode*>(member)));
}

}  // namespace

const JsonFieldKind& topic_mode_text_json_kind() {
  // Only read and write hooks are given, unlike the four hooks of the Base64 kind in
  // step_doc_json.
  static const JsonFieldKind kind{&read_mode_text, &write_mode_text};
  return kind;
}

const JsonRecord<DeclaredTopic>& topic_entry_json_record() {
  using T = DeclaredTopic;
  static const JsonRecord<T> record("TopicEntry",
                                    {
                                        json_field<&T::mode>("mode", topic_mode_text_json_kind()),
                                        json_field<&T::retention_ms>("retention_ms"),
                                        json_field<&T::created_at>("created_at"),
                                    });
  return record;
}

void serialize_topic_entry(const DeclaredTopic& topic, std::string& out) {
  write_json_record(out, topic_entry_json_record(), topic);
}

DeclaredTopic topic_entry_from_json(std::string_view name, std::string_view bytes) {
  DeclaredTopic topic = read_json_record(bytes, topic_entry_json_record());
  // Set after the read, because the document never carries the name and any "name" member in it is
  // skipped.
  topic.name = name;
  return topic;
}

std::optional<DeclaredTopic> next_declared_topic(std::span<const TopicHashEntry>& rest) {
  if (rest.empty()) return std::nullopt;
  const TopicHashEntry& entry = rest.front();
  // The entry is taken off the front before parsing, so a failed entry is already consumed when
  // the QueueError leaves.
  rest = rest.subspan(1);
  try {
    return topic_entry_from_json(entry.first, entry.second);
  } catch (const JsonError& e) {
    throw e.to_queue_error();
  }
}

}  // namespace tarvel
