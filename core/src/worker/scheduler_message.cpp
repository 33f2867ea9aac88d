/*
 * Describes each SchedulerMessage variant as a JSON record and joins the six records into one
 * tagged table keyed by the "type" text. Every read, write and type-name lookup below goes through
 * that table. Each record and the table are function-local statics, built once on first use, and
 * the language makes that first construction thread-safe. Reading takes one message at the
 * reader's position, and the whole-document form adds the check that only whitespace follows.
 * Writing emits the tag and then the members in the listed order.
 */
#include "worker/scheduler_message.h"

namespace tarvel {

namespace {

using M = SchedulerMessage;

// "omitted when none": left out for none, and may be left off the array form.
template <auto F>
auto omitted_when_none(std::string_view name) {
  return json_field<F>(name).defaulted("null").omit_when_absent();
}

// Only capabilities has a default, so a hello_ack without it reads as an empty list, while the
// other two members stay required.
const JsonRecord<M::HelloAck>& hello_ack_record() {
  static const JsonRecord<M::HelloAck> r(
      "SchedulerMessage::HelloAck",
      {
          json_field<&M::HelloAck::scheduler_id>("scheduler_id"),
          json_field<&M::HelloAck::protocol_version>("protocol_version"),
          json_field<&M::HelloAck::capabilities>("capabilities").defaulted("[]"),
      });
  return r;
}

// namespace has no default, so the array form must still carry its element even when it is null.
// metadata's null default lets that element be left off, and lease is the only member left out
// entirely when none.
const JsonRecord<M::Job>& job_record() {
  static const JsonRecord<M::Job> r(
      "SchedulerMessage::Job",
      {
          json_field<&M::Job::id>("id"),
          json_field<&M::Job::task_name>("task_name"),
          json_field<&M::Job::payload_len>("payload_len"),
          json_field<&M::Job::retry_count>("retry_count"),
          json_field<&M::Job::max_retries>("max_retries"),
          json_field<&M::Job::queue>("queue"),
          json_field<&M::Job::timeout_ms>("timeout_ms"),
          json_field<&M::Job::namespace_>("namespace"),
          json_field<&M::Job::disabled_middleware>("disabled_middleware").defaulted("[]"),
          json_field<&M::Job::metadata>("metadata").defaulted("null"),
          omitted_when_none<&M::Job::lease>("lease"),
      });
  return r;
}

const JsonRecord<M::JobSteps>& job_steps_record() {
  static const JsonRecord<M::JobSteps> r("SchedulerMessage::JobSteps",
                                         {
                                             json_field<&M::JobSteps::job_id>("job_id"),
                                             json_field<&M::JobSteps::payload_len>("payload_len"),
                                         });
  return r;
}

// failure needs the enum table as a second argument, which omitted_when_none cannot pass, so its
// null default and its omission are spelled out here.
const JsonRecord<M::StepAck>& step_ack_record() {
  static const JsonRecord<M::StepAck> r(
      "SchedulerMessage::StepAck",
      {
          json_field<&M::StepAck::job_id>("job_id"),
          json_field<&M::StepAck::seq>("seq"),
          json_field<&M::StepAck::ok>("ok"),
          json_field<&M::StepAck::already>("already").defaulted("false"),
          omitted_when_none<&M::StepAck::wake_at>("wake_at"),
          omitted_when_none<&M::StepAck::error>("error"),
          json_field<&M::StepAck::failure>("failure", step_failure_class_json_enum())
              .defaulted("null")
              .omit_when_absent(),
      });
  return r;
}

const JsonRecord<M::Cancel>& cancel_record() {
  static const JsonRecord<M::Cancel> r("SchedulerMessage::Cancel",
                                       {
                                           json_field<&M::Cancel::job_id>("job_id"),
                                       });
  return r;
}

const JsonRecord<M::Shutdown>& shutdown_record() {
  static const JsonRecord<M::Shutdown> r("SchedulerMessage::Shutdown", {});
  return r;
}

}  // namespace

// The entries follow the Variant's alternative order, HelloAck first and Shutdown last, because
// scheduler_message_type picks a tag by value.index(). Reordering either list would give messages
// the wrong names.
const JsonTagged<SchedulerMessage::Variant>& scheduler_message_json_table() {
  static const JsonTagged<SchedulerMessage::Variant> table("SchedulerMessage",
                                                           {
                                                               {"hello_ack", &hello_ack_record()},
                                                               {"job", &job_record()},
                                                               {"job_steps", &job_steps_record()},
                                                               {"step_ack", &step_ack_record()},
                                                               {"cancel", &cancel_record()},
                                                               {"shutdown", &shutdown_record()},
                                                           });
  return table;
}

std::string_view scheduler_message_type(const SchedulerMessage& message) {
  return scheduler_message_json_table().variants()[message.value.index()].tag;
}

// Only job and job_steps declare a payload. Every other variant yields 0, the same as a job whose
// payload is empty.
uint64_t declared_payload_len(const SchedulerMessage& message) {
  if (const auto* m = std::get_if<M::Job>(&message.value)) return m->payload_len;
  if (const auto* m = std::get_if<M::JobSteps>(&message.value)) return m->payload_len;
  return 0;
}

SchedulerMessage read_scheduler_message(JsonReader& reader) {
  SchedulerMessage message;
  scheduler_message_json_table().read_into(reader, &message.value);
  return message;
}

SchedulerMessage scheduler_message_from_json(std::string_view bytes) {
  JsonReader reader(bytes);
  SchedulerMessage message = read_scheduler_message(reader);
  // Without this, text after the message would go unnoticed, because read_scheduler_message alone
  // leaves the reader just past the message.
  reader.finish();
  return message;
}

SchedulerMessage parse_dispatch_frame_json(std::string_view bytes) {
  return scheduler_message_from_json(bytes);
}

std::string encode_scheduler_header(const SchedulerMessage& message) {
  std::string out;
  out.reserve(128);
  write_json_tagged(out, scheduler_message_json_table(), message.value);
  return out;
}

}  // namespace tarvel
