/*
 * Holds the one JSON record for SnapshotEntry, shared by the single-entry writer, the array writer
 * and the readers, so both directions agree on member names, member order and the step-kind enum
 * texts.
 */
#include "worker/snapshot_entry.h"

#include "model/job_json.h"

namespace tarvel {

const JsonRecord<SnapshotEntry>& snapshot_entry_json_record() {
  using E = SnapshotEntry;
  static const JsonRecord<E> record("SnapshotEntry", {
                                                         json_field<&E::seq>("seq"),
                                                         json_field<&E::step_key>("step_key"),
                                                         json_field<&E::kind>("kind", step_kind_json_enum()),
                                                         json_field<&E::result_len>("result_len"),
                                                         json_field<&E::wake_at>("wake_at"),
                                                         json_field<&E::created_at>("created_at"),
                                                     });
  return record;
}

void write_snapshot_entry(const SnapshotEntry& entry, std::string& out) {
  write_json_record(out, snapshot_entry_json_record(), entry);
}

void write_snapshot_entries(const std::vector<SnapshotEntry>& entries, std::string& out) {
  JsonWriter writer(out);
  writer.begin_array();
  // One writer spans the whole array, so an empty vector still yields "[]" and each entry is
  // written through the same record as a lone one.
  for (const SnapshotEntry& entry : entries) snapshot_entry_json_record().write_from(writer, &entry);
  writer.end_array();
}

SnapshotEntry read_snapshot_entry(JsonReader& reader) {
  return reader.read_record(snapshot_entry_json_record());
}

std::vector<SnapshotEntry> snapshot_entries_from_json(std::string_view bytes) {
  JsonReader reader(bytes);
  std::vector<SnapshotEntry> entries;
  // begin_array refuses a document that is not an array, and the loop stops at the closing
  // bracket.
  reader.begin_array();
  while (reader.next_element()) entries.push_back(read_snapshot_entry(reader));
  reader.finish();
  return entries;
}

}  // namespace tarvel
