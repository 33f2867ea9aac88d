// The stored JSON document of a declared topic (TopicEntry: the fields of
// DeclaredTopic but its name; on Redis the value of the field named after
// the topic in the topics hash, the name being that field), and the mode text
// that topic and subscription documents share.
//
//   {"mode":"log","retention_ms":0|null,"created_at":0}
//
// One compact object, members in this order, every one present (the
// conventions of common/json.h and model/job_json.h). Read: mode and
// created_at are required, retention_ms is optional (absent or null: no
// bound); a "name" member is skipped like any unknown one; the positional
// form needs all three values ("invalid length N, expected struct TopicEntry
// with 3 elements").
//
// MODE TEXT. A mode member is a JSON string: written "fanout" or "log"; read,
// exactly "log" (three bytes, case-sensitive) is TopicMode::Log and every
// other text ("fanout", "LOG", "") is TopicMode::Fanout. null and any other
// JSON type are refused ("invalid type: null, expected a string").
//
// Readers throw JsonError (message plus line and column); the storage
// operations report it as QueueError Json via JsonError::to_queue_error().
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "model/records.h"

namespace tarvel {

// The kind of a TopicMode member held as its mode text (see MODE TEXT).
const JsonFieldKind& topic_mode_text_json_kind();

// mode, retention_ms, created_at; the name is not part of the document.
const JsonRecord<DeclaredTopic>& topic_entry_json_record();

// Appends the document of `topic` (its name left out).
void serialize_topic_entry(const DeclaredTopic& topic, std::string& out);
// The topic named `name` whose document is `bytes`.
DeclaredTopic topic_entry_from_json(std::string_view name, std::string_view bytes);

// One entry of the declared-topics hash: (topic name, stored document).
using TopicHashEntry = std::pair<std::string, std::string>;

// One step of a walk over the entries of the declared-topics hash, in the
// order they were read: the next entry's topic, taken off the front of
// `rest`, or nullopt once `rest` is empty. An entry whose document does not
// read ends the walk with QueueError Json (the parser's message).
std::optional<DeclaredTopic> next_declared_topic(std::span<const TopicHashEntry>& rest);

}  // namespace tarvel
