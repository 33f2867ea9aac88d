/*
 * Binds ReplayHistoryEntry's members to their JSON names once, and sends both writing and reading
 * through that single record, so the two directions share one member list.
 */
#include "model/replay_json.h"

namespace tarvel {

const JsonRecord<ReplayHistoryEntry>& replay_history_entry_json_record() {
  using R = ReplayHistoryEntry;
  // The function-local static is built on the first call and initialised only once, even with
  // concurrent callers; the entries follow the struct's field order.
  static const JsonRecord<R> record("ReplayHistoryEntry",
                                    {
                                        json_field<&R::id>("id"),
                                        json_field<&R::original_job_id>("original_job_id"),
                                        json_field<&R::replay_job_id>("replay_job_id"),
                                        json_field<&R::replayed_at>("replayed_at"),
                                        json_field<&R::original_result>("original_result"),
                                        json_field<&R::replay_result>("replay_result"),
                                        json_field<&R::original_error>("original_error"),
                                        json_field<&R::replay_error>("replay_error"),
                                    });
  return record;
}

void serialize_replay_history_entry(const ReplayHistoryEntry& entry, std::string& out) {
  write_json_record(out, replay_history_entry_json_record(), entry);
}

ReplayHistoryEntry replay_history_entry_from_json(std::string_view bytes) {
  return read_json_record(bytes, replay_history_entry_json_record());
}

}  // namespace tarvel
