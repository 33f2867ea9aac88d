/*
 * Binds the TaskMetricRow fields to the MetricEntry JSON document in one static table that
 * serialize_metric_entry and metric_entry_from_json share, so writing and reading follow the same
 * member order and the same field names.
 */
#include "model/metric_json.h"

namespace tarvel {

const JsonRecord<TaskMetricRow>& metric_entry_json_record() {
  using M = TaskMetricRow;
  // Unlike the log record, no field here is marked defaulted. The list order is the order members
  // are written in, and the table is built once, on the first call.
  static const JsonRecord<M> record("MetricEntry", {
                                                       json_field<&M::id>("id"),
                                                       json_field<&M::task_name>("task_name"),
                                                       json_field<&M::job_id>("job_id"),
                                                       json_field<&M::wall_time_ns>("wall_time_ns"),
                                                       json_field<&M::memory_bytes>("memory_bytes"),
                                                       json_field<&M::succeeded>("succeeded"),
                                                       json_field<&M::recorded_at>("recorded_at"),
                                                       json_field<&M::namespace_>("namespace"),
                                                   });
  return record;
}

void serialize_metric_entry(const TaskMetricRow& metric, std::string& out) {
  write_json_record(out, metric_entry_json_record(), metric);
}

TaskMetricRow metric_entry_from_json(std::string_view bytes) {
  return read_json_record(bytes, metric_entry_json_record());
}

}  // namespace tarvel
