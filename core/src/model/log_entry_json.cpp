/*
 * Binds the TaskLogRow fields to the LogEntry JSON document once; serialize_log_entry and
 * log_entry_from_json both go through that one binding, so the written member order and the read
 * rules cannot drift apart.
 */
#include "model/log_entry_json.h"

namespace tarvel {

const JsonRecord<TaskLogRow>& log_entry_json_record() {
  using L = TaskLogRow;
  // Built on the first call and kept for the program's life. The list order is the order members
  // are written in, and only namespace is given a default, so a document without it reads as none.
  static const JsonRecord<L> record("LogEntry", {
                                                    json_field<&L::id>("id"),
                                                    json_field<&L::job_id>("job_id"),
                                                    json_field<&L::task_name>("task_name"),
                                                    json_field<&L::level>("level"),
                                                    json_field<&L::message>("message"),
                                                    json_field<&L::extra>("extra"),
                                                    json_field<&L::logged_at>("logged_at"),
                                                    json_field<&L::namespace_>("namespace").defaulted("null"),
                                                });
  return record;
}

void serialize_log_entry(const TaskLogRow& line, std::string& out) {
  write_json_record(out, log_entry_json_record(), line);
}

TaskLogRow log_entry_from_json(std::string_view bytes) {
  return read_json_record(bytes, log_entry_json_record());
}

}  // namespace tarvel
