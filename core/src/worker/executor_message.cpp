/*
 * Gives each ExecutorMessage variant a JSON field table, collects the tables in one table keyed by
 * the "type" tag, and reads and writes frame headers through it. Each table is a function-local
 * static built on first use, so later calls share one instance and its construction is
 * thread-safe. Reading goes from executor_message_from_json to read_executor_message to the tagged
 * table's read_into; writing goes from encode_executor_header to write_json_tagged.
 * declared_payload_len tells the frame codec how many payload bytes follow a header.
 */
#include "worker/executor_message.h"

#include "model/job_json.h"

namespace tarvel {

namespace {

using M = ExecutorMessage;

// Presence rules as field options: an optional is "null when none" as it
// stands; "omitted when none" also leaves the member out and may be left off
// the array form.
template <auto F>
auto omitted_when_none(std::string_view name) {
  // This is used for token, wake_at and every lease. result_len and extra_len get a plain
  // json_field instead, so they keep the null-when-none rule and are written as null rather than
  // left out.
  return json_field<F>(name).defaulted("null").omit_when_absent();
}

const JsonRecord<M::Hello>& hello_record() {
  // The order of this list is the order the members are written after "type", so reordering it
  // changes the encoded header.
  static const JsonRecord<M::Hello> r("ExecutorMessage::Hello",
                                      {
                                          json_field<&M::Hello::executor_id>("executor_id"),
                                          json_field<&M::Hello::sdk>("sdk"),
                                          json_field<&M::Hello::version>("version"),
                                          json_field<&M::Hello::tasks>("tasks"),
                                          json_field<&M::Hello::slots>("slots"),
                                          json_field<&M::Hello::protocol_version>("protocol_version"),
                                          json_field<&M::Hello::capabilities>("capabilities").defaulted("[]"),
                                          omitted_when_none<&M::Hello::token>("token"),
                                      });
  // Returns a reference to the one static record, never a copy, so the tagged table can hold its
  // address.
  return r;
}

const JsonRecord<M::Heartbeat>& heartbeat_record() {
  static const JsonRecord<M::Heartbeat> r("ExecutorMessage::Heartbeat",
                                          {
                                              json_field<&M::Heartbeat::free_slots>("free_slots"),
                                          });
  return r;
}

const JsonRecord<M::Progress>& progress_record() {
  static const JsonRecord<M::Progress> r("ExecutorMessage::Progress",
                                         {
                                             json_field<&M::Progress::job_id>("job_id"),
                                             json_field<&M::Progress::progress>("progress"),
                                             omitted_when_none<&M::Progress::lease>("lease"),
                                         });
  return r;
}

const JsonRecord<M::TaskLog>& task_log_record() {
  static const JsonRecord<M::TaskLog> r("ExecutorMessage::TaskLog",
                                        {
                                            json_field<&M::TaskLog::job_id>("job_id"),
                                            json_field<&M::TaskLog::task_name>("task_name"),
                                            json_field<&M::TaskLog::level>("level"),
                                            json_field<&M::TaskLog::message>("message"),
                                            json_field<&M::TaskLog::extra_len>("extra_len"),
                                            omitted_when_none<&M::TaskLog::lease>("lease"),
                                        });
  return r;
}

const JsonRecord<M::Success>& success_record() {
  static const JsonRecord<M::Success> r("ExecutorMessage::Success",
                                        {
                                            json_field<&M::Success::job_id>("job_id"),
                                            json_field<&M::Success::result_len>("result_len"),
                                            json_field<&M::Success::task_name>("task_name"),
                                            json_field<&M::Success::wall_time_ns>("wall_time_ns"),
                                            omitted_when_none<&M::Success::lease>("lease"),
                                        });
  return r;
}

const JsonRecord<M::Failure>& failure_record() {
  static const JsonRecord<M::Failure> r("ExecutorMessage::Failure",
                                        {
                                            json_field<&M::Failure::job_id>("job_id"),
                                            json_field<&M::Failure::error>("error"),
                                            json_field<&M::Failure::retry_count>("retry_count"),
                                            json_field<&M::Failure::max_retries>("max_retries"),
                                            json_field<&M::Failure::task_name>("task_name"),
                                            json_field<&M::Failure::wall_time_ns>("wall_time_ns"),
                                            json_field<&M::Failure::should_retry>("should_retry"),
                                            json_field<&M::Failure::timed_out>("timed_out"),
                                            omitted_when_none<&M::Failure::lease>("lease"),
                                        });
  return r;
}

const JsonRecord<M::Cancelled>& cancelled_record() {
  static const JsonRecord<M::Cancelled> r("ExecutorMessage::Cancelled",
                                          {
                                              json_field<&M::Cancelled::job_id>("job_id"),
                                              json_field<&M::Cancelled::task_name>("task_name"),
                                              json_field<&M::Cancelled::wall_time_ns>("wall_time_ns"),
                                              omitted_when_none<&M::Cancelled::lease>("lease"),
                                          });
  return r;
}

const JsonRecord<M::StepCommit>& step_commit_record() {
  static const JsonRecord<M::StepCommit> r(
      "ExecutorMessage::StepCommit", {
                                         json_field<&M::StepCommit::job_id>("job_id"),
                                         json_field<&M::StepCommit::seq>("seq"),
                                         json_field<&M::StepCommit::step_key>("step_key"),
                                         json_field<&M::StepCommit::kind>("kind", step_kind_json_enum()),
                                         omitted_when_none<&M::StepCommit::wake_at>("wake_at"),
                                         json_field<&M::StepCommit::payload_len>("payload_len"),
                                         omitted_when_none<&M::StepCommit::lease>("lease"),
                                     });
  return r;
}

const JsonRecord<M::Slept>& slept_record() {
  static const JsonRecord<M::Slept> r("ExecutorMessage::Slept",
                                      {
                                          json_field<&M::Slept::job_id>("job_id"),
                                          json_field<&M::Slept::task_name>("task_name"),
                                          json_field<&M::Slept::wake_at>("wake_at"),
                                          json_field<&M::Slept::wall_time_ns>("wall_time_ns"),
                                          omitted_when_none<&M::Slept::lease>("lease"),
                                      });
  return r;
}

}  // namespace

// Entries must stay in the Variant's alternative order. executor_message_type indexes this list by
// the variant's index, so Success at index 4 must meet the "success" entry at position 4.
const JsonTagged<ExecutorMessage::Variant>& executor_message_json_table() {
  static const JsonTagged<ExecutorMessage::Variant> table("ExecutorMessage",
                                                          {
                                                              {"hello", &hello_record()},
                                                              {"heartbeat", &heartbeat_record()},
                                                              {"progress", &progress_record()},
                                                              {"task_log", &task_log_record()},
                                                              {"success", &success_record()},
                                                              {"failure", &failure_record()},
                                                              {"cancelled", &cancelled_record()},
                                                              {"step_commit", &step_commit_record()},
                                                              {"slept", &slept_record()},
                                                          });
  return table;
}

std::string_view executor_message_type(const ExecutorMessage& message) {
  // There is no lookup by name: the variant's index picks the entry directly, so a Heartbeat
  // (index 1) yields "heartbeat".
  return executor_message_json_table().variants()[message.value.index()].tag;
}

uint64_t declared_payload_len(const ExecutorMessage& message) {
  // A task_log with an extra_len of 12 declares 12 bytes; a missing extra_len declares none.
  if (const auto* m = std::get_if<M::TaskLog>(&message.value)) return m->extra_len.value_or(0);
  // A success whose result_len is none declares 0 bytes, the same count as an empty result.
  if (const auto* m = std::get_if<M::Success>(&message.value)) return m->result_len.value_or(0);
  if (const auto* m = std::get_if<M::StepCommit>(&message.value)) return m->payload_len;
  // Hello, heartbeat, progress, failure, cancelled and slept carry no payload.
  return 0;
}

ExecutorMessage read_executor_message(JsonReader& reader) {
  ExecutorMessage message;
  // Fills message.value with the alternative that the tag selects.
  executor_message_json_table().read_into(reader, &message.value);
  return message;
}

ExecutorMessage executor_message_from_json(std::string_view bytes) {
  JsonReader reader(bytes);
  ExecutorMessage message = read_executor_message(reader);
  // Refuses anything after the message except whitespace, so a header line holding two documents
  // fails instead of dropping the second.
  reader.finish();
  return message;
}

std::string encode_executor_header(const ExecutorMessage& message) {
  std::string out;
  // 128 is only a starting capacity; longer headers grow the string.
  out.reserve(128);
  // The tag is written first, then the record's members in table order.
  write_json_tagged(out, executor_message_json_table(), message.value);
  return out;
}

}  // namespace tarvel
