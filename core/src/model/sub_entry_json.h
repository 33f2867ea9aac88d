// The stored JSON document of a topic subscription (SubEntry: the fields of
// SubscriptionRecord; the value of sub:<topic>:<subscription> on Redis).
//
//   {"topic":"…","subscription_name":"…","task_name":"…","queue":"…",
//    "active":true,"durable":true,"owner_worker_id":"…"|null,
//    "created_at":0,"priority":0|null,"max_retries":0|null,
//    "timeout_ms":0|null,"mode":"fanout"|"log","cursor":"…"|null}
//
// One compact object, members in this order, every one present (the
// conventions of common/json.h and model/job_json.h); mode is the mode text
// of model/topic_json.h (exactly "log" is a log subscription, any other text
// fan-out). cursor is a stream id, "<ms>-<seq>".
//
// Reading:
//   - required: topic, subscription_name, task_name, queue, active, durable,
//     created_at; owner_worker_id is optional (absent or null: none);
//   - defaulted, for documents written before these fields existed:
//     priority, max_retries, timeout_ms and cursor to none, mode to
//     "fanout". A null mode is refused ("invalid type: null, expected a
//     string");
//   - priority and max_retries take the signed 32-bit range, timeout_ms and
//     created_at the signed 64-bit one;
//   - positional form: 8 to 13 values ("invalid length N, expected struct
//     SubEntry with 13 elements" below 8).
//
// Readers throw JsonError (message plus line and column); the storage
// operations report it as QueueError Json via JsonError::to_queue_error().
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "model/records.h"

namespace tarvel {

const JsonRecord<SubscriptionRecord>& sub_entry_json_record();

void serialize_sub_entry(const SubscriptionRecord& subscription, std::string& out);
SubscriptionRecord sub_entry_from_json(std::string_view bytes);

}  // namespace tarvel
