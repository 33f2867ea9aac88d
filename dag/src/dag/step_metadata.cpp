// Step-metadata records and maps, read through the record table.
#include "dag/step_metadata.h"

#include <utility>

namespace tarvel {

const JsonRecord<StepMetadata>& step_metadata_record() {
  // Every field after task_name may be left off the end of the positional
  // form, hence defaulted to null rather than merely optional; the writer
  // leaves absent fields out rather than writing null.
  static const JsonRecord<StepMetadata> record(
      "StepMetadata", {
                          json_field<&StepMetadata::task_name>("task_name"),
                          json_field<&StepMetadata::queue>("queue").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::args_template>("args_template").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::kwargs_template>("kwargs_template").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::max_retries>("max_retries").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::timeout_ms>("timeout_ms").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::priority>("priority").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::fan_out>("fan_out").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::fan_in>("fan_in").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::condition>("condition").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::gate>("gate").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::sub_workflow>("sub_workflow").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::compensate>("compensate").defaulted("null").omit_when_absent(),
                          json_field<&StepMetadata::cache>("cache").defaulted("null").omit_when_absent(),
                      });
  return record;
}

std::optional<StepMetadataField> match_step_metadata_field(std::string_view key) {
  // The table is the one list of key names; its order is the enum's.
  const auto& fields = step_metadata_record().fields();
  static_assert(static_cast<size_t>(StepMetadataField::Cache) == 13);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name() == key) return static_cast<StepMetadataField>(i);
  }
  return std::nullopt;
}

StepMetadata read_step_metadata(JsonReader& reader) {
  return reader.read_record(step_metadata_record());
}

StepMetadataMap read_step_metadata_map(JsonReader& reader) {
  StepMetadataMap map;
  reader.begin_object();
  std::string_view key;
  while (reader.next_member(key)) {
    // The key may live in the reader's scratch space, which the record reuses.
    std::string name(key);
    map.insert_or_assign(std::move(name), read_step_metadata(reader));
  }
  return map;
}

StepMetadataMap parse_step_metadata_map(std::string_view text) {
  JsonReader reader(text);
  StepMetadataMap map = read_step_metadata_map(reader);
  reader.finish();
  return map;
}

}  // namespace tarvel
