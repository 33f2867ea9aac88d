// SchedulerMessage: what a process that hands out jobs sends to the one that
// runs them (a scheduler to an attached executor, the prefork pool to a
// child). Each message is the header of one frame (frame_codec.h).
//
// Written as one compact object, "type" first, then the members below in
// this order. Presence: (r) required; (n) null when none: always written,
// null for none, read as none when missing or null, its array element must
// be there; (nl) as (n), but the array element may be left off; (o) omitted
// when none: left out for none, may be left off; (e) empty when missing: a
// text list, [] when missing, null refused; (f) false when missing.
//
//   hello_ack  scheduler_id protocol_version (r) capabilities (e)
//   job        id task_name payload_len retry_count max_retries queue
//              timeout_ms (r) namespace (n) disabled_middleware (e)
//              metadata (nl) lease (o)
//   job_steps  job_id payload_len (r)
//   step_ack   job_id seq ok (r) already (f) wake_at error failure (o)
//   cancel     job_id (r)
//   shutdown   no members; any others are accepted and ignored
//
// "metadata" is the job's metadata object carried as one JSON string.
// Reading follows the tagged-union rules of common/json.h ("internally
// tagged enum SchedulerMessage"). "failure" also reads from
// {"permanent":null} and {"permanent":{}}.
//
// The payload a message declares: "payload_len" of job and job_steps, 0
// otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "worker/step_failure_class.h"

namespace tarvel {

// The variants, as plain records; SchedulerMessage::HelloAck and so on name them.
namespace scheduler_message {

struct HelloAck {
  std::string scheduler_id;
  uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;
  bool operator==(const HelloAck&) const = default;
};
// One attempt of a job; its fields mirror the job record's.
struct Job {
  std::string id;
  std::string task_name;
  uint64_t payload_len = 0;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string queue;
  int64_t timeout_ms = 0;
  std::optional<std::string> namespace_;
  std::vector<std::string> disabled_middleware;
  std::optional<std::string> metadata;
  std::optional<std::string> lease;
  bool operator==(const Job&) const = default;
};
struct JobSteps {
  std::string job_id;
  uint64_t payload_len = 0;
  bool operator==(const JobSteps&) const = default;
};
struct StepAck {
  std::string job_id;
  int32_t seq = 0;
  bool ok = false;
  bool already = false;
  std::optional<int64_t> wake_at;
  std::optional<std::string> error;
  std::optional<StepFailureClass> failure;
  bool operator==(const StepAck&) const = default;
};
struct Cancel {
  std::string job_id;
  bool operator==(const Cancel&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

}  // namespace scheduler_message

struct SchedulerMessage {
  using HelloAck = scheduler_message::HelloAck;
  using Job = scheduler_message::Job;
  using JobSteps = scheduler_message::JobSteps;
  using StepAck = scheduler_message::StepAck;
  using Cancel = scheduler_message::Cancel;
  using Shutdown = scheduler_message::Shutdown;

  using Variant = std::variant<HelloAck, Job, JobSteps, StepAck, Cancel, Shutdown>;
  Variant value;

  bool operator==(const SchedulerMessage&) const = default;
};

const JsonTagged<SchedulerMessage::Variant>& scheduler_message_json_table();

// "hello_ack", "job", ...
std::string_view scheduler_message_type(const SchedulerMessage& message);
uint64_t declared_payload_len(const SchedulerMessage& message);

// Reads one message at the reader's position. Throws JsonError.
SchedulerMessage read_scheduler_message(JsonReader& reader);
// Reads one header document: the message, then only whitespace. Throws
// JsonError.
SchedulerMessage scheduler_message_from_json(std::string_view bytes);
// The same, for the job header a prefork child received and hands back to
// its durable-step support.
SchedulerMessage parse_dispatch_frame_json(std::string_view bytes);
// The compact header (no line feed). Throws JsonError for a text that is not
// valid UTF-8.
std::string encode_scheduler_header(const SchedulerMessage& message);

}  // namespace tarvel
