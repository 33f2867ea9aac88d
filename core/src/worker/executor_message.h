// ExecutorMessage: what a process that runs jobs sends to the one that hands
// them out (an attached executor to its scheduler, a prefork child to its
// pool). Each message is the header of one frame (frame_codec.h).
//
// Written as one compact object, "type" first, then the members below in
// this order. Presence: (r) required; (n) null when none: always written,
// null for none, read as none when missing or null, but its element must be
// there in the array form; (o) omitted when none: left out for none, read as
// none when missing or null, may be left off the array form; (e) empty when
// missing: a text list always written, [] when missing, null refused.
//
//   hello        executor_id sdk version tasks slots protocol_version (r)
//                capabilities (e) token (o)
//   heartbeat    free_slots (r)
//   progress     job_id progress (r) lease (o)
//   task_log     job_id task_name level message (r) extra_len (n) lease (o)
//   success      job_id (r) result_len (n) task_name wall_time_ns (r) lease (o)
//   failure      job_id error retry_count max_retries task_name wall_time_ns
//                should_retry timed_out (r) lease (o)
//   cancelled    job_id task_name wall_time_ns (r) lease (o)
//   step_commit  job_id seq step_key kind (r) wake_at (o) payload_len (r)
//                lease (o)
//   slept        job_id task_name wake_at wall_time_ns (r) lease (o)
//
// Reading follows the tagged-union rules of common/json.h (the tag anywhere
// in an object or first in an array; "internally tagged enum
// ExecutorMessage"). "kind" also reads from {"run":null} and {"run":{}}.
//
// The payload a message declares: "extra_len" of task_log and "result_len"
// of success (0 when none), "payload_len" of step_commit, 0 otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "model/step_kind.h"

namespace tarvel {

// The variants, as plain records; ExecutorMessage::Hello and so on name them.
namespace executor_message {

struct Hello {
  std::string executor_id;
  std::string sdk;
  std::string version;
  std::vector<std::string> tasks;
  uint32_t slots = 0;
  uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;
  std::optional<std::string> token;
  bool operator==(const Hello&) const = default;
};
struct Heartbeat {
  uint32_t free_slots = 0;
  bool operator==(const Heartbeat&) const = default;
};
struct Progress {
  std::string job_id;
  int32_t progress = 0;
  std::optional<std::string> lease;
  bool operator==(const Progress&) const = default;
};
struct TaskLog {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<uint64_t> extra_len;
  std::optional<std::string> lease;
  bool operator==(const TaskLog&) const = default;
};
struct Success {
  std::string job_id;
  std::optional<uint64_t> result_len;  // none: the job produced no result value
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Success&) const = default;
};
struct Failure {
  std::string job_id;
  std::string error;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string task_name;
  int64_t wall_time_ns = 0;
  bool should_retry = false;
  bool timed_out = false;
  std::optional<std::string> lease;
  bool operator==(const Failure&) const = default;
};
struct Cancelled {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Cancelled&) const = default;
};
struct StepCommit {
  std::string job_id;
  int32_t seq = 0;
  std::string step_key;
  StepKind kind = StepKind::Run;
  std::optional<int64_t> wake_at;
  uint64_t payload_len = 0;
  std::optional<std::string> lease;
  bool operator==(const StepCommit&) const = default;
};
struct Slept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;
  int64_t wall_time_ns = 0;
  std::optional<std::string> lease;
  bool operator==(const Slept&) const = default;
};

}  // namespace executor_message

struct ExecutorMessage {
  using Hello = executor_message::Hello;
  using Heartbeat = executor_message::Heartbeat;
  using Progress = executor_message::Progress;
  using TaskLog = executor_message::TaskLog;
  using Success = executor_message::Success;
  using Failure = executor_message::Failure;
  using Cancelled = executor_message::Cancelled;
  using StepCommit = executor_message::StepCommit;
  using Slept = executor_message::Slept;

  using Variant =
      std::variant<Hello, Heartbeat, Progress, TaskLog, Success, Failure, Cancelled, StepCommit, Slept>;
  Variant value;

  bool operator==(const ExecutorMessage&) const = default;
};

const JsonTagged<ExecutorMessage::Variant>& executor_message_json_table();

// "hello", "heartbeat", ...
std::string_view executor_message_type(const ExecutorMessage& message);
uint64_t declared_payload_len(const ExecutorMessage& message);

// Reads one message at the reader's position. Throws JsonError.
ExecutorMessage read_executor_message(JsonReader& reader);
// Reads one header document: the message, then only whitespace. Throws
// JsonError.
ExecutorMessage executor_message_from_json(std::string_view bytes);
// The compact header (no line feed). Throws JsonError for a text that is not
// valid UTF-8.
std::string encode_executor_header(const ExecutorMessage& message);

}  // namespace tarvel
