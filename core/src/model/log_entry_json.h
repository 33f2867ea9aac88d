// The stored JSON document of a task log line (LogEntry: the fields of
// TaskLogRow; the value of log:<id> on Redis).
//
//   {"id":"…","job_id":"…","task_name":"…","level":"…","message":"…",
//    "extra":"…"|null,"logged_at":0,"namespace":"…"|null}
//
// One compact object, members in this order, every one present (the
// conventions of common/json.h and model/job_json.h). extra is the host's
// text as given: a JSON text stays a JSON string, never a nested value.
// Read: id to message and logged_at are required, extra is optional (absent
// or null: none), namespace is defaulted to none, so the positional form
// takes seven or eight values ("invalid length N, expected struct LogEntry
// with 8 elements" below seven).
//
// Readers throw JsonError (message plus line and column); the storage
// operations report it as QueueError Json via JsonError::to_queue_error().
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "model/records.h"

namespace tarvel {

const JsonRecord<TaskLogRow>& log_entry_json_record();

void serialize_log_entry(const TaskLogRow& line, std::string& out);
TaskLogRow log_entry_from_json(std::string_view bytes);

}  // namespace tarvel
