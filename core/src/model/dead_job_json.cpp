/*
 * Builds one JSON field table for a dead-letter entry and uses it for both writing and reading, so
 * both directions share the member names, their order and the values missing members take. The
 * table is built once and kept; the serializer and the parser each fetch it and pass it to the
 * generic record writer or reader of common/json.h.
 */
#include "model/dead_job_json.h"

namespace tarvel {

const JsonRecord<DeadJobEntry>& dead_job_entry_json_record() {
  using E = DeadJobEntry;
  // A function-local static, built on the first call and reused after that. The order of this list
  // is the member order written and the element order of a positional document; each defaulted
  // text is the JSON that a missing member reads as.
  static const JsonRecord<E> record("DeadJobEntry",
                                    {
                                        json_field<&E::id>("id"),
                                        json_field<&E::original_job_id>("original_job_id"),
                                        json_field<&E::queue>("queue"),
                                        json_field<&E::task_name>("task_name"),
                                        json_field<&E::payload>("payload"),
                                        json_field<&E::error>("error"),
                                        json_field<&E::retry_count>("retry_count"),
                                        json_field<&E::failed_at>("failed_at"),
                                        json_field<&E::metadata>("metadata"),
                                        json_field<&E::notes>("notes").defaulted("null"),
                                        json_field<&E::priority>("priority"),
                                        json_field<&E::max_retries>("max_retries"),
                                        json_field<&E::timeout_ms>("timeout_ms"),
                                        json_field<&E::result_ttl_ms>("result_ttl_ms"),
                                        json_field<&E::namespace_>("namespace").defaulted("null"),
                                        json_field<&E::dlq_retry_count>("dlq_retry_count").defaulted("0"),
                                        json_field<&E::shed>("shed").defaulted("false"),
                                        json_field<&E::origin_job_id>("origin_job_id").defaulted("null"),
                                        json_field<&E::job_metadata>("job_metadata").defaulted("null"),
                                    });
  return record;
}

void serialize_dead_job_entry(const DeadJobEntry& entry, std::string& out) {
  write_json_record(out, dead_job_entry_json_record(), entry);
}

// Throws JsonError on malformed or incomplete input rather than returning a partial entry.
DeadJobEntry dead_job_entry_from_json(std::string_view bytes) {
  return read_json_record(bytes, dead_job_entry_json_record());
}

}  // namespace tarvel
