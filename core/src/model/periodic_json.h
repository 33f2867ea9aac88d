// The stored JSON document of a periodic schedule (PeriodicEntry; the value
// of periodic:<name> on Redis).
//
//   {"name":"…","task_name":"…","cron_expr":"…","args":[104,105]|null,
//    "kwargs":[…]|null,"queue":"…","enabled":true,"last_run":0|null,
//    "next_run":0,"timezone":"…"|null}
//
// One compact object, members in this order, every one present (the
// conventions of common/json.h and model/job_json.h). args and kwargs are
// byte strings: a JSON string (Base64 text, say) is refused, "a sequence"
// expected. Read: name, task_name, cron_expr, queue, enabled and next_run are
// required; args, kwargs, last_run and timezone optional (absent or null:
// none); the positional form needs all ten values ("invalid length N,
// expected struct PeriodicEntry with 10 elements").
//
// Readers throw JsonError (message plus line and column); the storage
// operations report it as QueueError Json via JsonError::to_queue_error().
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "model/periodic_entry.h"

namespace tarvel {

const JsonRecord<PeriodicEntry>& periodic_entry_json_record();

void serialize_periodic_entry(const PeriodicEntry& entry, std::string& out);
PeriodicEntry periodic_entry_from_json(std::string_view bytes);

}  // namespace tarvel
