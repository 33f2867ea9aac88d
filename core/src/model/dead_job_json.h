// The stored JSON document of a dead-letter entry (DeadJobEntry, the value of
// dlq:<entry id> on Redis).
//
// Written as one compact object, the nineteen members named and ordered as
// the record's fields, every member present, absent optional values as null
// (the conventions of common/json.h and model/job_json.h):
//
//   {"id":"…","original_job_id":"…","queue":"…","task_name":"…",
//    "payload":[104,105],"error":"…"|null,"retry_count":0,"failed_at":0,
//    "metadata":"…"|null,"notes":"…"|null,"priority":0,"max_retries":0,
//    "timeout_ms":0,"result_ttl_ms":0|null,"namespace":"…"|null,
//    "dlq_retry_count":0,"shed":false,"origin_job_id":"…"|null,
//    "job_metadata":"…"|null}
//
// metadata and job_metadata are texts held in JSON strings (the marker
// "retry_budget_exhausted" is no JSON at all), never nested objects.
//
// Reading, beyond the shared rules (unknown members such as topic and
// subscription_name skipped, a member twice refused, trailing characters
// refused):
//   - required: id, original_job_id, queue, task_name, payload, retry_count,
//     failed_at, priority, max_retries, timeout_ms; the first missing one in
//     that order is named;
//   - optional (absent or null: no value): error, metadata, result_ttl_ms;
//   - defaulted, for entries written before these fields existed: notes,
//     namespace, origin_job_id and job_metadata to no value, dlq_retry_count
//     to 0, shed to false. dlq_retry_count and shed still refuse null;
//   - positional form: the first fourteen values (id to result_ttl_ms, notes
//     included because required values follow it) must be there; the five
//     after may be left off. Fewer fail "invalid length N, expected struct
//     DeadJobEntry with 19 elements".
//
// Readers throw JsonError (message plus line and column); the storage
// operations report it as QueueError Json via JsonError::to_queue_error().
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "model/records.h"

namespace tarvel {

const JsonRecord<DeadJobEntry>& dead_job_entry_json_record();

void serialize_dead_job_entry(const DeadJobEntry& entry, std::string& out);
DeadJobEntry dead_job_entry_from_json(std::string_view bytes);

}  // namespace tarvel
