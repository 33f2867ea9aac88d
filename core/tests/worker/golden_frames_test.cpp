// Messages as written, byte for byte: the documented example headers, and a
// whole frame per variant of both families that reads back to an equal
// message and payload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_test_support.h"
#include "worker/frame_codec.h"
#include "worker/snapshot_entry.h"

namespace tarvel {
namespace {

using namespace wire_test;
using E = ExecutorMessage;
using S = SchedulerMessage;

// Fills every member a Job needs and leaves namespace, disabled_middleware, metadata and lease
// unset. The expected text below shows how each unset one is written: namespace and metadata as
// null, disabled_middleware as an empty array, and lease left out entirely.
S::Job job_j1() {
  S::Job job;
  job.id = "j1";
  job.task_name = "send_mail";
  job.payload_len = 12;
  job.max_retries = 3;
  job.queue = "default";
  job.timeout_ms = 300000;
  return job;
}

// Each pair is checked in both directions. Encoding the message must give exactly the text, and
// parsing that text must give an equal message. This fixes the member order, the spacing, and
// whether an unset member is written as null or left out.
TEST(GoldenHeaders, DocumentedExamplesAreWrittenByteForByte) {
  const std::string job =
      R"({"type":"job","id":"j1","task_name":"send_mail","payload_len":12,"retry_count":0,)"
      R"("max_retries":3,"queue":"default","timeout_ms":300000,"namespace":null,)"
      R"("disabled_middleware":[],"metadata":null})";
  // The leased job differs only by its lease. Its expected text is therefore the plain job's text
  // with the final brace swapped for ,"lease":"L1"}, which shows the lease goes last and appears
  // only when set.
  S::Job leased = job_j1();
  leased.lease = "L1";
  // The two StepAck cases show optional members dropping out. With wake_at unset the header ends
  // after already; with wake_at set it is appended. The unset error and failure members never
  // appear.
  const std::vector<std::pair<SchedulerMessage, std::string>> scheduler = {
      {S{S::HelloAck{"prefork", 1, {"lease", "steps"}}},
       R"({"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,"capabilities":["lease","steps"]})"},
      {S{job_j1()}, job},
      {S{leased}, job.substr(0, job.size() - 1) + R"(,"lease":"L1"})"},
      {S{S::JobSteps{"j1", 80}}, R"({"type":"job_steps","job_id":"j1","payload_len":80})"},
      {S{S::StepAck{"j1", 0, true, false, {}, {}, {}}},
       R"({"type":"step_ack","job_id":"j1","seq":0,"ok":true,"already":false})"},
      {S{S::StepAck{"j1", 1, true, false, 1767225600000, {}, {}}},
       R"({"type":"step_ack","job_id":"j1","seq":1,"ok":true,"already":false,"wake_at":1767225600000})"},
      {S{S::Cancel{"j1"}}, R"({"type":"cancel","job_id":"j1"})"},
      {S{S::Shutdown{}}, R"({"type":"shutdown"})"},
  };
  for (const auto& [message, text] : scheduler) {
    EXPECT_EQ(encode_scheduler_header(message), text);
    EXPECT_EQ(scheduler_message_from_json(text), message) << text;
  }
  // Unset optionals follow two rules here. Success writes its empty result_len as null yet leaves
  // its empty lease out, while StepCommit leaves out both wake_at and lease.
  const std::vector<std::pair<ExecutorMessage, std::string>> executor = {
      {E{E::Heartbeat{2}}, R"({"type":"heartbeat","free_slots":2})"},
      {E{E::Success{"j1", {}, "send_mail", 1500000, {}}},
       R"({"type":"success","job_id":"j1","result_len":null,"task_name":"send_mail","wall_time_ns":1500000})"},
      {E{E::StepCommit{"j1", 0, "fetch", StepKind::Run, {}, 5, {}}},
       R"({"type":"step_commit","job_id":"j1","seq":0,"step_key":"fetch","kind":"run","payload_len":5})"},
  };
  for (const auto& [message, text] : executor) {
    EXPECT_EQ(encode_executor_header(message), text);
    EXPECT_EQ(executor_message_from_json(text), message) << text;
  }
  // Snapshot entries go out as one JSON array. Unlike in frame headers, the entry's unset wake_at
  // is written as null rather than omitted.
  std::string line;
  write_snapshot_entries({SnapshotEntry{0, "fetch", StepKind::Run, 5, {}, 1767225600000}}, line);
  EXPECT_EQ(
      line,
      R"([{"seq":0,"step_key":"fetch","kind":"run","result_len":5,"wake_at":null,"created_at":1767225600000}])");
}

// One golden frame holds the message, the payload that follows its header, and the exact bytes
// expected for the whole frame. The frame ends with the payload itself and no further terminator.
template <class Message>
struct FrameCase {
  const char* name;
  Message message;
  std::string payload;
  std::string frame;  // header, line feed, payload
};

// Escapes: quote and backslash escaped, control characters short or as
// lower-case \u00xx, "/" and non-ASCII raw.
const std::string kTricky = "say \"hi\"\\ \n\t\r\b\f\x01\x1f /\xc3\xa9\xe2\x82\xac";
const std::string kTrickyJson = R"(say \"hi\"\\ \n\t\r\b\f\u0001\u001f /)"
                                "\xc3\xa9\xe2\x82\xac";

// Wherever a payload is present, its size matches the length member in the header: extra_len 3 for
// a\nc, result_len 4, and payload_len 2 and 5. Payloads holding line feeds, a NUL or 0xff still
// read back whole. The negative progress and wall_time_ns values check that those members are
// signed.
TEST(GoldenFrames, EveryExecutorVariantIsWrittenAndReadBack) {
  const std::vector<FrameCase<E>> cases = {
      {"hello, everything",
       E{E::Hello{"ex-1", "python", "0.4.0", {"send_mail", "resize"}, 4, 1, {"steps", "lease"}, "s3cret"}},
       "",
       R"({"type":"hello","executor_id":"ex-1","sdk":"python","version":"0.4.0","tasks":["send_mail","resize"],)"
       R"("slots":4,"protocol_version":1,"capabilities":["steps","lease"],"token":"s3cret"})"
       "\n"},
      {"hello, no token, empty lists", E{E::Hello{"ex-2", "python", "0.4.0", {}, 1, 1, {}, {}}}, "",
       R"({"type":"hello","executor_id":"ex-2","sdk":"python","version":"0.4.0","tasks":[],"slots":1,)"
       R"("protocol_version":1,"capabilities":[]})"
       "\n"},
      {"heartbeat", E{E::Heartbeat{0}}, "", "{\"type\":\"heartbeat\",\"free_slots\":0}\n"},
      {"progress with lease", E{E::Progress{"j1", -5, "L1"}}, "",
       "{\"type\":\"progress\",\"job_id\":\"j1\",\"progress\":-5,\"lease\":\"L1\"}\n"},
      {"task log with extra and escapes", E{E::TaskLog{"j1", "send_mail", "INFO", kTricky, 3, {}}}, "a\nc",
       R"({"type":"task_log","job_id":"j1","task_name":"send_mail","level":"INFO","message":")" +
           kTrickyJson +
           R"(","extra_len":3})"
           "\na\nc"},
      {"task log without extra", E{E::TaskLog{"j1", "t", "DEBUG", "m", {}, "L"}}, "",
       R"({"type":"task_log","job_id":"j1","task_name":"t","level":"DEBUG","message":"m","extra_len":null,)"
       R"("lease":"L"})"
       "\n"},
      {"success with a binary result and lease", E{E::Success{"j1", 4, "t", 7, "L1"}},
       std::string("\0\n\xff{", 4),
       R"({"type":"success","job_id":"j1","result_len":4,"task_name":"t","wall_time_ns":7,"lease":"L1"})"
       "\n" +
           std::string("\0\n\xff{", 4)},
      {"success with an empty result", E{E::Success{"j1", 0, "t", 0, {}}}, "",
       "{\"type\":\"success\",\"job_id\":\"j1\",\"result_len\":0,\"task_name\":\"t\",\"wall_time_ns\":0}\n"},
      {"failure", E{E::Failure{"j1", kTricky, 2, 3, "t", -1, true, false, {}}}, "",
       R"({"type":"failure","job_id":"j1","error":")" + kTrickyJson +
           R"(","retry_count":2,"max_retries":3,"task_name":"t","wall_time_ns":-1,"should_retry":true,)"
           R"("timed_out":false})"
           "\n"},
      {"cancelled with lease", E{E::Cancelled{"j1", "t", 9, "L2"}}, "",
       "{\"type\":\"cancelled\",\"job_id\":\"j1\",\"task_name\":\"t\",\"wall_time_ns\":9,\"lease\":\"L2\"}"
       "\n"},
      {"sleep step commit with wake-up and lease",
       E{E::StepCommit{"j1", 1, "nap", StepKind::Sleep, 1767225600000, 2, "L1"}}, "{}",
       R"({"type":"step_commit","job_id":"j1","seq":1,"step_key":"nap","kind":"sleep","wake_at":1767225600000,)"
       R"("payload_len":2,"lease":"L1"})"
       "\n{}"},
      {"run step commit", E{E::StepCommit{"j1", 0, "fetch", StepKind::Run, {}, 5, {}}}, "hello",
       "{\"type\":\"step_commit\",\"job_id\":\"j1\",\"seq\":0,\"step_key\":\"fetch\",\"kind\":\"run\","
       "\"payload_len\":5}"
       "\nhello"},
      {"slept", E{E::Slept{"j1", "t", 1767225600000, 5, {}}}, "",
       "{\"type\":\"slept\",\"job_id\":\"j1\",\"task_name\":\"t\",\"wake_at\":1767225600000,\"wall_time_ns\":"
       "5}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryByteWriter writer;
    // The writer returns an optional error that is empty on success. ASSERT stops this case before
    // a partial stream is compared.
    ASSERT_FALSE(write_executor_frame(writer, c.message, as_bytes(c.payload)).has_value());
    EXPECT_EQ(writer.stream(), c.frame);
    // Nothing may stay buffered and the stream must be flushed exactly once, so a frame's header
    // and payload leave together in a single flush.
    EXPECT_TRUE(writer.buffered().empty());
    EXPECT_EQ(writer.stream_flushes(), 1u);
    // Reading the written bytes back closes the loop. A remaining() of zero afterwards shows the
    // reader took exactly one frame's bytes, no more and no less.
    MemoryByteReader reader(c.frame);
    auto frame = read_executor_frame(reader);
    ASSERT_TRUE(frame.ok()) << fmt_protocol_error(frame.error());
    EXPECT_EQ(frame.value().message, c.message);
    EXPECT_EQ(to_text(frame.value().payload), c.payload);
    EXPECT_EQ(reader.remaining(), 0u);
  }
}

TEST(GoldenFrames, EverySchedulerVariantIsWrittenAndReadBack) {
  S::Job full = job_j1();
  full.payload_len = 3;
  // The i32 minimum is spelled as -2147483647 - 1 because 2147483648 is not an int literal, so
  // negating it would not give an int.
  full.retry_count = -2147483647 - 1;
  full.namespace_ = "tenant/a";
  full.disabled_middleware = {"audit", "rate"};
  // Metadata is a string holding JSON text. The writer therefore escapes its quotes and backslash
  // inside a string member rather than nesting an object, as the expected header shows.
  full.metadata = R"({"k":"v\n"})";
  full.lease = "L1";
  // A job_steps payload is a one-line snapshot array, a line feed, then the two bytes its
  // result_len of 2 counts. The JobSteps header takes payload_len from snapshot.size(), so the
  // case stays consistent if this text changes.
  const std::string snapshot =
      R"([{"seq":0,"step_key":"fetch","kind":"run","result_len":2,"wake_at":null,"created_at":1}])"
      "\nok";
  // Besides the plain cases, these cover the u32 maximum as protocol_version, an escaped
  // scheduler_id, the i32 minimum as retry_count, and an already-recorded ack with a negative
  // wake_at. They also cover a refusal whose error holds quotes and a non-ASCII job_id written
  // raw.
  const std::vector<FrameCase<S>> cases = {
      {"hello_ack", S{S::HelloAck{"prefork", 1, {"lease", "steps"}}}, "",
       R"({"type":"hello_ack","scheduler_id":"prefork","protocol_version":1,"capabilities":["lease","steps"]})"
       "\n"},
      {"hello_ack without capabilities", S{S::HelloAck{kTricky, 4294967295u, {}}}, "",
       R"({"type":"hello_ack","scheduler_id":")" + kTrickyJson +
           R"(","protocol_version":4294967295,"capabilities":[]})"
           "\n"},
      {"job, nothing optional", S{job_j1()}, "hello world!",
       R"({"type":"job","id":"j1","task_name":"send_mail","payload_len":12,"retry_count":0,"max_retries":3,)"
       R"("queue":"default","timeout_ms":300000,"namespace":null,"disabled_middleware":[],"metadata":null})"
       "\nhello world!"},
      {"job, everything", S{full}, "abc",
       R"({"type":"job","id":"j1","task_name":"send_mail","payload_len":3,"retry_count":-2147483648,)"
       R"("max_retries":3,"queue":"default","timeout_ms":300000,"namespace":"tenant/a",)"
       R"("disabled_middleware":["audit","rate"],"metadata":"{\"k\":\"v\\n\"}","lease":"L1"})"
       "\nabc"},
      {"job_steps", S{S::JobSteps{"j1", snapshot.size()}}, snapshot,
       "{\"type\":\"job_steps\",\"job_id\":\"j1\",\"payload_len\":" + std::to_string(snapshot.size()) +
           "}\n" + snapshot},
      {"step_ack, already recorded sleep", S{S::StepAck{"j1", 3, true, true, -1, {}, {}}}, "",
       R"({"type":"step_ack","job_id":"j1","seq":3,"ok":true,"already":true,"wake_at":-1})"
       "\n"},
      {"step_ack, refused",
       S{S::StepAck{"j1", 2, false, false, {}, "duplicate \"key\"", StepFailureClass::Permanent}}, "",
       R"({"type":"step_ack","job_id":"j1","seq":2,"ok":false,"already":false,"error":"duplicate \"key\"",)"
       R"("failure":"permanent"})"
       "\n"},
      {"step_ack, superseded", S{S::StepAck{"j1", 0, false, false, {}, {}, StepFailureClass::Superseded}}, "",
       R"({"type":"step_ack","job_id":"j1","seq":0,"ok":false,"already":false,"failure":"superseded"})"
       "\n"},
      {"cancel", S{S::Cancel{"j\xc3\xa9"}}, "", "{\"type\":\"cancel\",\"job_id\":\"j\xc3\xa9\"}\n"},
      {"shutdown", S{S::Shutdown{}}, "", "{\"type\":\"shutdown\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryByteWriter writer;
    ASSERT_FALSE(write_scheduler_frame(writer, c.message, as_bytes(c.payload)).has_value());
    EXPECT_EQ(writer.stream(), c.frame);
    // Each frame is read twice: first by read_scheduler_frame, then by
    // read_scheduler_frame_or_skip. For a known variant, the second reader must report that the
    // frame was not skipped and must carry the same message and payload.
    for (int skip = 0; skip < 2; ++skip) {
      MemoryByteReader reader(c.frame);
      if (skip) {
        auto read = read_scheduler_frame_or_skip(reader);
        ASSERT_TRUE(read.ok()) << fmt_protocol_error(read.error());
        ASSERT_FALSE(read.value().skipped());
        EXPECT_EQ(read.value().frame->message, c.message);
        EXPECT_EQ(to_text(read.value().frame->payload), c.payload);
      } else {
        auto read = read_scheduler_frame(reader);
        ASSERT_TRUE(read.ok()) << fmt_protocol_error(read.error());
        EXPECT_EQ(read.value().message, c.message);
        EXPECT_EQ(to_text(read.value().payload), c.payload);
      }
      EXPECT_EQ(reader.remaining(), 0u);
    }
  }
  // The header a prefork child hands back to its durable-step support.
  const std::string header = cases[3].frame.substr(0, cases[3].frame.find('\n') + 1);
  EXPECT_EQ(parse_dispatch_frame_json(header), S{full});
}

}  // namespace
}  // namespace tarvel
