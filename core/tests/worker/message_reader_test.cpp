// The header readers of both families: accepted forms and the exact refusal
// of each malformed header, position included.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "wire_test_support.h"
#include "worker/executor_message.h"
#include "worker/scheduler_message.h"

namespace tarvel {
namespace {

using namespace wire_test;
using E = ExecutorMessage;
using S = SchedulerMessage;

// A header and what reading it gives: the message, or the error's text.
template <class Message>
struct ReadCase {
  // The header text passed to the reader, as it appears on the wire.
  std::string header;
  // Either the message reading must give, or the exact text of the error it must raise, position
  // suffix included.
  std::variant<Message, std::string> expected;
};

// Runs Read on every header. An expected message is compared for equality, and a JsonError thrown
// there becomes a test failure showing its text instead of ending the test. An expected error is
// compared with the text json_error_of obtains from the call.
template <class Message, Message (*Read)(std::string_view)>
void check(const std::vector<ReadCase<Message>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    if (const auto* message = std::get_if<Message>(&c.expected)) {
      try {
        EXPECT_EQ(Read(c.header), *message);
      } catch (const JsonError& e) {
        ADD_FAILURE() << e.text();
      }
    } else {
      EXPECT_EQ(json_error_of([&] { Read(c.header); }), std::get<std::string>(c.expected));
    }
  }
}

// `levels` nested arrays, innermost empty.
std::string nested(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// These are the expected-variant lists in the order the readers name them: nine executor tags and
// six scheduler tags. Each family refuses the other's tags as unknown variants.
const std::string kExecutorTags =
    "one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, `cancelled`, `step_commit`, "
    "`slept`";
const std::string kSchedulerTags = "one of `hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, `shutdown`";

// Columns are one-based and point at the last character read when the error was found. A repeated
// type is refused at once, at its second key (column 26 in the first duplicate case). A missing
// member is only known at the closing brace, so {"free_slots":1} fails at column 16.
TEST(ExecutorMessageReader, FormsTagsAndMembers) {
  // Unknown members are skipped whatever their value or repeats. A known member given twice fails
  // only at the header's end, column 71 for the repeated lease, and a required member given null
  // then repeated reports the null instead. Type errors are held to the end, but a syntax error
  // later in the header, like the empty progress value, is reported where it occurs. Only
  // whitespace, CR LF included, may follow the header.
  check<E, &executor_message_from_json>({
      // object and array forms; the tag anywhere
      {R"({"type":"heartbeat","free_slots":3})", E{E::Heartbeat{3}}},
      {R"( {"free_slots":3,"type":"heartbeat"} )", E{E::Heartbeat{3}}},
      {R"(["heartbeat",3])", E{E::Heartbeat{3}}},
      {R"({"type":"heartbeat","type":"heartbeat","free_slots":1})",
       "duplicate field `type` at line 1 column 26"},
      {R"({"free_slots":1,"type":"heartbeat","type":"x"})", "duplicate field `type` at line 1 column 41"},
      {R"({"type":"Heartbeat","free_slots":1})",
       "unknown variant `Heartbeat`, expected " + kExecutorTags + " at line 1 column 19"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1})",
       "unknown variant `hello_ack`, expected " + kExecutorTags + " at line 1 column 19"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"free_slots":1})", "missing field `type` at line 1 column 16"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"("heartbeat")",
       "invalid type: string \"heartbeat\", expected internally tagged enum ExecutorMessage at line 1 column "
       "11"},
      {R"(null)", "invalid type: null, expected internally tagged enum ExecutorMessage at line 1 column 4"},
      // the first missing required field, after every member
      {R"({"type":"failure"})", "missing field `job_id` at line 1 column 18"},
      {R"({"type":"failure","job_id":"j","error":"e","retry_count":1})",
       "missing field `max_retries` at line 1 column 59"},
      // unknown members, repeated, are skipped; a known one given twice is not
      {R"({"type":"heartbeat","x":1,"x":[2,{"y":null}],"free_slots":1,"x":"z"})", E{E::Heartbeat{1}}},
      {R"({"type":"progress","job_id":"j1","progress":1,"lease":null,"lease":"L"})",
       "duplicate field `lease` at line 1 column 71"},
      {R"({"type":"progress","job_id":null,"job_id":"j1","progress":1})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"type":"heartbeat","free_slots":1,"free_slots":1})",
       "duplicate field `free_slots` at line 1 column 50"},
      // a mistyped member is reported where the header ends, after a later
      // member's well-formedness was checked
      {R"({"type":"progress","job_id":5,"progress":1})",
       "invalid type: integer `5`, expected a string at line 1 column 43"},
      {R"({"type":"progress","job_id":5,"progress":})", "expected value at line 1 column 42"},
      // trailing characters after the header
      {"{\"type\":\"heartbeat\",\"free_slots\":1}\r\n", E{E::Heartbeat{1}}},
      {R"({"type":"heartbeat","free_slots":1} {})", "trailing characters at line 1 column 37"},
  });
}

// Each member has its own width: free_slots u32, progress i32, wall_time_ns i64, payload_len u64.
// An integer outside that width is an invalid value. A number beyond both the i64 and u64 ranges,
// or one written with an exponent or fraction, is read as floating point and refused as an invalid
// type. It is shown in float form, so 2e0 appears as 2.0 and 1.5e3 as 1500.0.
TEST(ExecutorMessageReader, IntegerBoundsOfEachWidth) {
  auto heartbeat = [](std::string v) { return R"({"type":"heartbeat","free_slots":)" + v + "}"; };
  auto progress = [](std::string v) { return R"({"type":"progress","job_id":"j","progress":)" + v + "}"; };
  auto cancelled = [](std::string v) {
    return R"({"type":"cancelled","job_id":"j","task_name":"t","wall_time_ns":)" + v + "}";
  };
  auto commit = [](std::string v) {
    return R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"run","payload_len":)" + v +
           "}";
  };
  // All these refusals are reported at the closing brace, so the column equals the header's
  // length.
  auto at = [](const std::string& header) { return " at line 1 column " + std::to_string(header.size()); };
  std::vector<ReadCase<E>> cases = {
      {heartbeat("4294967295"), E{E::Heartbeat{4294967295u}}},
      {progress("-2147483648"), E{E::Progress{"j", -2147483647 - 1, {}}}},
      {progress("2147483647"), E{E::Progress{"j", 2147483647, {}}}},
      {cancelled("-9223372036854775808"), E{E::Cancelled{"j", "t", INT64_MIN, {}}}},
      {cancelled("9223372036854775807"), E{E::Cancelled{"j", "t", INT64_MAX, {}}}},
      {commit("18446744073709551615"), E{E::StepCommit{"j", 0, "k", StepKind::Run, {}, UINT64_MAX, {}}}},
  };
  // 9223372036854775808 still fits u64 and so counts as an invalid integer for i64.
  // -9223372036854775809 fits neither and becomes floating point.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {heartbeat("-1"), "invalid value: integer `-1`, expected u32"},
      {heartbeat("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {heartbeat("2.0"), "invalid type: floating point `2.0`, expected u32"},
      {heartbeat("2e0"), "invalid type: floating point `2.0`, expected u32"},
      {progress("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {progress("2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {cancelled("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {cancelled("-9223372036854775809"),
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {cancelled("1.5e3"), "invalid type: floating point `1500.0`, expected i64"},
      {commit("18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {commit("-1"), "invalid value: integer `-1`, expected u64"},
      {commit("\"5\""), "invalid type: string \"5\", expected u64"},
  };
  // Each refusal gets the position suffix for its own header's end.
  for (const auto& [header, text] : refused) cases.push_back({header, text + at(header)});
  check<E, &executor_message_from_json>(cases);
}

// Optional members treat absent and null alike as none, required ones refuse null, and list
// members become empty when absent but refuse null. In the array form, members are positional and
// only trailing ones may be left off: Hello may stop after protocol_version, TaskLog after
// extra_len, StepCommit after payload_len. Too few elements name the variant and its full member
// count; too many give the count expected in sequence.
TEST(ExecutorMessageReader, PresenceRulesAndArrayLengths) {
  const E hello_bare{E::Hello{"e", "py", "1", {"t"}, 2, 1, {}, {}}};
  check<E, &executor_message_from_json>({
      // null when none: missing or null is none
      {R"({"type":"task_log","job_id":"j","task_name":"t","level":"INFO","message":"m"})",
       E{E::TaskLog{"j", "t", "INFO", "m", {}, {}}}},
      {R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":1,"lease":null})",
       E{E::Success{"j", {}, "t", 1, {}}}},
      // required refuses null
      {R"({"type":"heartbeat","free_slots":null})", "invalid type: null, expected u32 at line 1 column 38"},
      // empty when missing: absent is [], null refused
      {R"({"type":"hello","executor_id":"e","sdk":"py","version":"1","tasks":["t"],"slots":2,"protocol_version":1})",
       hello_bare},
      {R"({"type":"hello","executor_id":"e","sdk":"py","version":"1","tasks":["t"],"slots":2,"protocol_version":1,)"
       R"("capabilities":null})",
       "invalid type: null, expected a sequence at line 1 column 124"},
      {R"({"type":"hello","executor_id":"e","sdk":"py","version":"1","tasks":[1],"slots":2,"protocol_version":1})",
       "invalid type: integer `1`, expected a string at line 1 column 102"},
      // array lengths
      {R"(["hello","e","py","1",["t"],2,1])", hello_bare},
      {R"(["heartbeat"])",
       "invalid length 0, expected struct variant ExecutorMessage::Heartbeat with 1 element at line 1 column "
       "13"},
      {R"(["heartbeat",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 17"},
      {R"(["hello","e","py","1",["t"],2,1,[],null,4])",
       "invalid length 9, expected 8 elements in sequence at line 1 column 42"},
      {R"(["task_log","j","t","INFO","m"])",
       "invalid length 4, expected struct variant ExecutorMessage::TaskLog with 6 elements at line 1 column "
       "31"},
      {R"(["task_log","j","t","INFO","m",null])", E{E::TaskLog{"j", "t", "INFO", "m", {}, {}}}},
      {R"(["step_commit","j",0,"k","run"])",
       "invalid length 5, expected struct variant ExecutorMessage::StepCommit with 7 elements at line 1 "
       "column 31"},
      {R"(["step_commit","j",0,"k","run",null,5])", E{E::StepCommit{"j", 0, "k", StepKind::Run, {}, 5, {}}}},
  });
}

// kind is read from a bare string, or from a map with exactly one key whose value is null or an
// empty object, with spaces allowed. Names are case-sensitive, and every refusal is reported at
// the header's end.
TEST(ExecutorMessageReader, FormsOfKind) {
  auto commit = [](std::string kind) {
    return R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":)" + kind +
           R"(,"payload_len":0})";
  };
  auto at = [](const std::string& header) { return " at line 1 column " + std::to_string(header.size()); };
  const E sleep{E::StepCommit{"j", 0, "k", StepKind::Sleep, {}, 0, {}}};
  std::vector<ReadCase<E>> cases = {
      {commit(R"("sleep")"), sleep},
      {commit(R"({"sleep":null})"), sleep},
      {commit(R"({"sleep":{}})"), sleep},
      {commit(R"( { "sleep" : { } } )"), sleep},
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {commit(R"("Sleep")"), "unknown variant `Sleep`, expected `run` or `sleep`"},
      {commit(R"({})"), "invalid value: map, expected map with a single key"},
      {commit(R"({"run":null,"sleep":null})"), "invalid value: map, expected map with a single key"},
      {commit(R"({"sleep":{"a":1}})"), "invalid value: map, expected map with a single key"},
      {commit(R"({"sleep":1})"), "invalid type: integer `1`, expected unit"},
      {commit("1"), "invalid type: integer `1`, expected string or map"},
      {commit("null"), "invalid type: null, expected string or map"},
  };
  for (const auto& [header, text] : refused) cases.push_back({header, text + at(header)});
  check<E, &executor_message_from_json>(cases);
}

TEST(ExecutorMessageReader, NestingCountsEveryMemberAndElement) {
  // The header is the first level: 126 more are read, 127 more refused, also
  // inside a member the variant does not have.
  const std::string ok = R"({"type":"heartbeat","free_slots":1,"x":)" + nested(126) + "}";
  // The text before the nesting is 39 characters long, so the 127th opening bracket is column 166,
  // where reading stops. Unlike type errors, the depth error is raised at once rather than at the
  // header's end. The array form's 15-character prefix puts the same bracket at column 142.
  const std::string deep = R"({"type":"heartbeat","free_slots":1,"x":)" + nested(127) + "}";
  const std::string deep_array = R"(["heartbeat",1,)" + nested(127) + "]";
  check<E, &executor_message_from_json>({
      {ok, E{E::Heartbeat{1}}},
      {deep, "recursion limit exceeded at line 1 column 166"},
      {deep_array, "recursion limit exceeded at line 1 column 142"},
  });
}

// The scheduler reader keeps the executor rules: the tag may appear anywhere, a repeated tag is
// refused at its key, repeated members are refused at the end, and unknown members are skipped.
// Shutdown has no members, so its array form takes no elements. The nesting limit still counts
// inside the ignored reason: a 28-character prefix puts the 127th bracket at column 155.
TEST(SchedulerMessageReader, FormsTagsAndMembers) {
  check<S, &scheduler_message_from_json>({
      {R"({"job_id":"j1","type":"cancel"})", S{S::Cancel{"j1"}}},
      {R"(["cancel","j1"])", S{S::Cancel{"j1"}}},
      {R"({"type":"cancel","type":"cancel","job_id":"j1"})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":"Job"})", "unknown variant `Job`, expected " + kSchedulerTags + " at line 1 column 13"},
      {R"({"type":"hello","executor_id":"e"})",
       "unknown variant `hello`, expected " + kSchedulerTags + " at line 1 column 15"},
      {R"({"type":"cancel"})", "missing field `job_id` at line 1 column 17"},
      {R"({"type":"job"})", "missing field `id` at line 1 column 14"},
      {R"({"type":"cancel","job_id":"j1","x":1,"x":2})", S{S::Cancel{"j1"}}},
      {R"({"type":"cancel","job_id":"j1","job_id":"j1"})", "duplicate field `job_id` at line 1 column 45"},
      {R"({"type":"cancel","job_id":null,"job_id":"j1"})",
       "invalid type: null, expected a string at line 1 column 45"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"error":null,"error":"x"})",
       "duplicate field `error` at line 1 column 76"},
      // shutdown takes no members and ignores any others
      {R"({"type":"shutdown","reason":"upgrade","reason":1})", S{S::Shutdown{}}},
      {R"(["shutdown"])", S{S::Shutdown{}}},
      {R"(["shutdown",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 14"},
      {R"({"type":"shutdown","reason":)" + nested(126) + "}", S{S::Shutdown{}}},
      {R"({"type":"shutdown","reason":)" + nested(127) + "}",
       "recursion limit exceeded at line 1 column 155"},
  });
}

TEST(SchedulerMessageReader, FieldsPresenceAndArrayLengths) {
  const std::string job_head = R"({"type":"job","id":"j1","task_name":"t","payload_len":12,"retry_count":0,)"
                               R"("max_retries":3,"queue":"q","timeout_ms":1)";
  auto job = [&](std::string rest) { return job_head + rest + "}"; };
  // The aggregate follows the header's order: the seven required members, then namespace,
  // disabled_middleware, metadata and lease, all unset here.
  S::Job base{"j1", "t", 12, 0, 3, "q", 1, {}, {}, {}, {}};
  S::Job with_metadata = base;
  with_metadata.metadata = "{}";
  auto at = [](const std::string& header) { return " at line 1 column " + std::to_string(header.size()); };
  // Appends one member after all the required ones.
  auto field = [](std::string name, std::string v) {
    return R"({"type":"job","id":"j1","task_name":"t","payload_len":12,"retry_count":0,"max_retries":3,)"
           R"("queue":"q","timeout_ms":1,")" +
           name + "\":" + v + "}";
  };
  // Deletes the named member from job_head, from its opening quote through the following comma.
  // When the member is last, the deletion runs to the end and the comma left before it is dropped.
  // So with("timeout_ms", "2") ends in ..."queue":"q","timeout_ms":2} with the member given once.
  auto with = [&](std::string name, std::string v) {
    // the named member given last overrides the base's
    std::string h = job_head;
    const size_t start = h.find("\"" + name + "\"");
    if (start != std::string::npos) {
      const size_t end = h.find(',', start);
      h.erase(start, (end == std::string::npos ? h.size() : end + 1) - start);
      if (h.back() == ',') h.pop_back();
    }
    return h + ",\"" + name + "\":" + v + "}";
  };
  // The array form of a Job needs at least namespace after the seven required members, while
  // disabled_middleware, metadata and lease may be left off; a twelfth element is refused. StepAck
  // may stop after ok, in which case already reads as false.
  std::vector<ReadCase<S>> cases = {
      {job(""), S{base}},
      {job(R"(,"namespace":null,"metadata":null,"lease":null)"), S{base}},
      {job(R"(,"metadata":"{}")"), S{with_metadata}},
      {with("retry_count", "-2147483648"),
       S{S::Job{"j1", "t", 12, -2147483647 - 1, 3, "q", 1, {}, {}, {}, {}}}},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":4294967295})",
       S{S::HelloAck{"s", 4294967295u, {}}}},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":true})",
       S{S::StepAck{"j", 0, true, false, {}, {}, {}}}},
      // array forms
      {R"(["job","j1","t",12,0,3,"q",1])",
       "invalid length 7, expected struct variant SchedulerMessage::Job with 11 elements at line 1 column "
       "29"},
      {R"(["job","j1","t",12,0,3,"q",1,null])", S{base}},
      {R"(["job","j1","t",12,0,3,"q",1,null,[],null,null,0])",
       "invalid length 12, expected 11 elements in sequence at line 1 column 49"},
      {R"(["step_ack","j",0,true])", S{S::StepAck{"j", 0, true, false, {}, {}, {}}}},
      {R"(["step_ack","j",0])",
       "invalid length 2, expected struct variant SchedulerMessage::StepAck with 7 elements at line 1 column "
       "18"},
      {R"(["hello_ack","s"])",
       "invalid length 1, expected struct variant SchedulerMessage::HelloAck with 3 elements at line 1 "
       "column 17"},
      {R"(["job_steps","j"])",
       "invalid length 1, expected struct variant SchedulerMessage::JobSteps with 2 elements at line 1 "
       "column 17"},
      {R"(["cancel"])",
       "invalid length 0, expected struct variant SchedulerMessage::Cancel with 1 element at line 1 column "
       "10"},
  };
  // metadata must be a JSON string, so an object value is refused, and the list
  // disabled_middleware refuses null just as capabilities does. Booleans refuse null whether the
  // member is required, like ok, or reads as false when absent, like already.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {with("payload_len", "-1"), "invalid value: integer `-1`, expected u64"},
      {with("payload_len", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {with("payload_len", "12.0"), "invalid type: floating point `12.0`, expected u64"},
      {with("retry_count", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":null})",
       "invalid type: null, expected a sequence"},
      {field("metadata", R"({"k":"v"})"), "invalid type: map, expected a string"},
      {field("disabled_middleware", "null"), "invalid type: null, expected a sequence"},
      {field("namespace", "1"), "invalid type: integer `1`, expected a string"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"step_ack","job_id":"j","seq":0,"ok":true,"already":null})",
       "invalid type: null, expected a boolean"},
  };
  for (const auto& [header, text] : refused) cases.push_back({header, text + at(header)});
  check<S, &scheduler_message_from_json>(cases);
}

// failure takes the same string or single-key-map forms as kind, with null meaning no class. The
// three classes, retryable, permanent and superseded, are matched case-sensitively, and an array
// is refused.
TEST(SchedulerMessageReader, FormsOfFailure) {
  auto ack = [](std::string failure) {
    return R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":)" + failure + "}";
  };
  auto at = [](const std::string& header) { return " at line 1 column " + std::to_string(header.size()); };
  const S permanent{S::StepAck{"j", 0, false, false, {}, {}, StepFailureClass::Permanent}};
  std::vector<ReadCase<S>> cases = {
      {ack(R"("permanent")"), permanent},
      {ack(R"({"permanent":null})"), permanent},
      {ack(R"({"permanent":{}})"), permanent},
      {ack("null"), S{S::StepAck{"j", 0, false, false, {}, {}, {}}}},
      {ack(R"("retryable")"), S{S::StepAck{"j", 0, false, false, {}, {}, StepFailureClass::Retryable}}},
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {ack(R"({"permanent":null,"retryable":null})"), "invalid value: map, expected map with a single key"},
      {ack("{}"), "invalid value: map, expected map with a single key"},
      {ack(R"("Permanent")"),
       "unknown variant `Permanent`, expected one of `retryable`, `permanent`, `superseded`"},
      {ack("[]"), "invalid type: sequence, expected string or map"},
  };
  for (const auto& [header, text] : refused) cases.push_back({header, text + at(header)});
  check<S, &scheduler_message_from_json>(cases);
}

}  // namespace
}  // namespace tarvel
