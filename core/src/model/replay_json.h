// The stored JSON document of a replay (ReplayHistoryEntry; the value of
// replay:<id> on Redis).
//
//   {"id":"…","original_job_id":"…","replay_job_id":"…","replayed_at":0,
//    "original_result":[104,105]|null,"replay_result":[…]|null,
//    "original_error":"…"|null,"replay_error":"…"|null}
//
// One compact object, members in this order, every one present (the
// conventions of common/json.h and model/job_json.h). The results are byte
// strings: [] is an empty result, null none, and a JSON string is refused.
// Read: the first four are required, the four after optional (absent or
// null: none); the positional form needs all eight values ("invalid length
// N, expected struct ReplayHistoryEntry with 8 elements").
//
// Readers throw JsonError (message plus line and column); the storage
// operations report it as QueueError Json via JsonError::to_queue_error().
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "model/replay_history.h"

namespace tarvel {

const JsonRecord<ReplayHistoryEntry>& replay_history_entry_json_record();

void serialize_replay_history_entry(const ReplayHistoryEntry& entry, std::string& out);
ReplayHistoryEntry replay_history_entry_from_json(std::string_view bytes);

}  // namespace tarvel
