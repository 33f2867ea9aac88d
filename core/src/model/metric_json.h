// The stored JSON document of a task metric (MetricEntry: the fields of
// TaskMetricRow; the value of metric:<id> on Redis).
//
//   {"id":"…","task_name":"…","job_id":"…","wall_time_ns":0,
//    "memory_bytes":0,"succeeded":true,"recorded_at":0,"namespace":"…"|null}
//
// One compact object, members in this order, every one present (the
// conventions of common/json.h and model/job_json.h). Read: the first seven
// are required, namespace is optional (absent or null: none); the
// positional form needs all eight values ("invalid length N, expected struct
// MetricEntry with 8 elements").
//
// Readers throw JsonError (message plus line and column); the storage
// operations report it as QueueError Json via JsonError::to_queue_error().
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "model/records.h"

namespace tarvel {

const JsonRecord<TaskMetricRow>& metric_entry_json_record();

void serialize_metric_entry(const TaskMetricRow& metric, std::string& out);
TaskMetricRow metric_entry_from_json(std::string_view bytes);

}  // namespace tarvel
