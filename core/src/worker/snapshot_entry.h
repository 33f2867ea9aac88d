// SnapshotEntry: one recorded durable step as a step snapshot carries it.
//
// A step snapshot (the payload of a "job_steps" frame) is laid out as
//   metadata line   one compact JSON array of the job's entries, in the order
//                   of its recorded steps
//   terminator      one line feed (0x0A); the JSON writer escapes line feeds
//                   inside texts, so the first one ends the line
//   result area     the results of the entries whose "result_len" is not
//                   null, each exactly that many bytes, in entry order, with
//                   no separators
//
// An entry is written as one object with every member, in this order:
//   {"seq":0,"step_key":"fetch","kind":"run","result_len":5,"wake_at":null,
//    "created_at":1767225600000}
// and read as a record: the object form with members in any order (unknown
// ones skipped, a repeated one refused even after null; "seq", "step_key",
// "kind" and "created_at" required, the others none when missing or null),
// or an array of exactly the six values ("invalid length N, expected struct
// SnapshotEntry with 6 elements" when short). "kind" is "run" or "sleep", or
// {"run":null}; {"run":{}} is refused here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "model/step_kind.h"

namespace tarvel {

struct SnapshotEntry {
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<uint64_t> result_len;  // none: the step has no recorded result
  std::optional<int64_t> wake_at;      // Unix milliseconds
  int64_t created_at = 0;              // Unix milliseconds

  bool operator==(const SnapshotEntry&) const = default;
};

const JsonRecord<SnapshotEntry>& snapshot_entry_json_record();

// Appends one entry / the array of entries ([] for none).
void write_snapshot_entry(const SnapshotEntry& entry, std::string& out);
void write_snapshot_entries(const std::vector<SnapshotEntry>& entries, std::string& out);

// Reads one entry at the reader's position. Throws JsonError.
SnapshotEntry read_snapshot_entry(JsonReader& reader);
// Reads a metadata line: one JSON array of entries (anything else is
// "invalid type: <found>, expected a sequence"), whitespace around it.
// Throws JsonError.
std::vector<SnapshotEntry> snapshot_entries_from_json(std::string_view bytes);

}  // namespace tarvel
