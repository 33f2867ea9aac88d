/*
 * Tests the JSON writers and readers for Job, JobError and CircuitBreakerState documents, plus how
 * the metadata helpers behave when text goes past the reader's nesting limit. full_job and
 * kFullJobText are a matched pair: the text is the exact expected output for that job.
 * job_text_with and without_member build broken variants from that text, so the refusal tests can
 * check exact messages with their line and column. expect_job_refused checks both the JsonError
 * text and the message of the queue error converted from it. Because every column is counted on
 * kFullJobText, changing any field there shifts the expected positions.
 */
#include "model/job_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/breaker_state.h"
#include "model/job_metadata.h"

namespace tarvel {
namespace {

// Fills every member with a boundary value: int64 max and min, a negative priority, bytes 0 and
// 255, a non-ASCII name, and error text holding a newline, a quote and a backslash, so the
// writer's escaping and integer edges are exercised. completed_at, unique_key, notes, expires_at
// and debounce_key stay unset and are written as null.
Job full_job() {
  Job j;
  j.id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  j.queue = "q";
  j.task_name = "t\u00e9";  // non-ASCII stays UTF-8
  j.payload = {0, 255};
  j.status = JobStatus::Running;
  j.priority = -4;
  j.created_at = 10;
  j.scheduled_at = std::numeric_limits<int64_t>::max();
  j.started_at = 30;
  j.retry_count = 1;
  j.max_retries = 3;
  j.result = Bytes{104, 105};
  j.error = "line1\n\"q\"\\";
  j.timeout_ms = 300000;
  j.progress = 50;
  j.metadata = R"({"a":1})";
  j.cancel_requested = true;
  j.result_ttl_ms = std::numeric_limits<int64_t>::min();
  j.namespace_ = "ns";
  j.has_deps = true;
  return j;
}

// Exact serialization of full_job(): members in a fixed order, unset optionals as null, bytes as
// number arrays, and metadata as an escaped string rather than a nested object. It must stay on
// one line, because the refusal positions are columns on it.
const char* const kFullJobText =
    R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","queue":"q","task_name":"t)"
    "\xC3\xA9"
    R"(","payload":[0,255],"status":"Running","priority":-4,"created_at":10,)"
    R"("scheduled_at":9223372036854775807,"started_at":30,"completed_at":null,"retry_count":1,)"
    R"("max_retries":3,"result":[104,105],"error":"line1\n\"q\"\\","timeout_ms":300000,)"
    R"("unique_key":null,"progress":50,"metadata":"{\"a\":1}","notes":null,)"
    R"("cancel_requested":true,"expires_at":null,"result_ttl_ms":-9223372036854775808,)"
    R"("namespace":"ns","has_deps":true,"debounce_key":null})";

TEST(JobDocumentTest, WrittenByteForByte) {
  std::string out = "prefix:";  // the writer appends
  serialize_job(full_job(), out);
  EXPECT_EQ(out, std::string("prefix:") + kFullJobText);

  // A default Job shows the split: payload, the timestamps and the counters are always written
  // (payload as [] and numbers as 0), while optional members, namespace included, are written as
  // null.
  Job empty;
  empty.status = JobStatus::Cancelled;
  std::string bare;
  serialize_job(empty, bare);
  EXPECT_EQ(bare, R"({"id":"","queue":"","task_name":"","payload":[],"status":"Cancelled","priority":0,)"
                  R"("created_at":0,"scheduled_at":0,"started_at":null,"completed_at":null,)"
                  R"("retry_count":0,"max_retries":0,"result":null,"error":null,"timeout_ms":0,)"
                  R"("unique_key":null,"progress":null,"metadata":null,"notes":null,)"
                  R"("cancel_requested":false,"expires_at":null,"result_ttl_ms":null,"namespace":null,)"
                  R"("has_deps":false,"debounce_key":null})");

  // An empty result is an empty array, not null.
  empty.result = Bytes{};
  // Cleared because serialize_job appends, so the check below sees only the second document.
  bare.clear();
  serialize_job(empty, bare);
  EXPECT_NE(bare.find(R"("result":[],)"), std::string::npos);
}

// Declared ahead of its definition because the next test already uses it.
std::string job_text_with(std::string_view member, std::string_view value);

TEST(JobDocumentTest, ReadsBackEqualInAnyFormAndOrder) {
  Job job = full_job();
  EXPECT_EQ(job_from_json(kFullJobText), job);

  // Members in another order, whitespace between tokens, unknown members
  // (even deeply nested ones) skipped, the one-member status object.
  std::string shuffled =
      " \n{ \"has_deps\" : true, \"topic\": \"t1\", \"subscription_name\": null,\r\n"
      "\t\"status\": {\"Running\": null}, \"id\": \"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\","
      "\"queue\":\"q\",\"task_name\":\"t\xC3\xA9\",\"payload\":[0,255],\"priority\":-4,"
      "\"created_at\":10,\"scheduled_at\":9223372036854775807,\"started_at\":30,"
      "\"retry_count\":1,\"max_retries\":3,\"result\":[104,105],"
      "\"error\":\"line1\\n\\\"q\\\"\\\\\",\"timeout_ms\":300000,\"progress\":50,"
      "\"metadata\":\"{\\\"a\\\":1}\",\"cancel_requested\":true,"
      "\"result_ttl_ms\":-9223372036854775808,\"namespace\":\"ns\",\"deep\":" +
      std::string(100000, '[') + std::string(100000, ']') + "} \n\t";
  // The shuffled text also omits completed_at, unique_key, notes, expires_at and debounce_key, so
  // a missing optional member reads the same as an unset one.
  EXPECT_EQ(job_from_json(shuffled), job);
  // The one-member status object works for other variants too, here swapped into the otherwise
  // unchanged full text.
  EXPECT_EQ(job_from_json(job_text_with("status", R"({"Dead":null})")).status, JobStatus::Dead);

  // Without has_deps, debounce_key and notes (documents of older writers).
  Job old =
      job_from_json(R"({"id":"i","queue":"q","task_name":"t","payload":[],"status":"Pending","priority":0,)"
                    R"("created_at":1,"scheduled_at":2,"retry_count":0,"max_retries":3,"timeout_ms":5,)"
                    R"("cancel_requested":false})");
  EXPECT_FALSE(old.has_deps);
  EXPECT_EQ(old.debounce_key, std::nullopt);
  EXPECT_EQ(old.notes, std::nullopt);
  // Optional members that the older document also lacks read as nullopt, the same as written
  // nulls.
  EXPECT_EQ(old.started_at, std::nullopt);
  EXPECT_EQ(old.result, std::nullopt);
  EXPECT_EQ(old.status, JobStatus::Pending);

  // The positional form: 23 values suffice, has_deps and debounce_key default.
  Job positional =
      job_from_json(R"(["i","q","t",[1],"Dead",0,1,2,null,null,0,3,null,null,5,null,null,null,"n",false,)"
                    R"(null,null,null])");
  // Positions follow the written member order: index 3 is payload, 4 is status and 18 is notes;
  // indices 23 and 24 (has_deps, debounce_key) are the ones allowed to be missing.
  EXPECT_EQ(positional.status, JobStatus::Dead);
  EXPECT_EQ(positional.payload, Bytes{1});
  EXPECT_EQ(positional.notes, "n");
  EXPECT_FALSE(positional.has_deps);
}

// Finds the first `"member":` in kFullJobText and scans forward to the end of its value. It tracks
// whether it is inside a string and how deep the brackets go, and stops at a comma or closing
// bracket at depth 0. For example, "status" replaces `"Running"`, stopping at the comma after it;
// for the last member, debounce_key, the scan stops at the final `}`. The member must be present,
// or the recorded expectation fails.
std::string job_text_with(std::string_view member, std::string_view value) {
  // A valid one-line document with one member's value replaced.
  std::string doc = kFullJobText;
  std::string key = "\"" + std::string(member) + "\":";
  size_t at = doc.find(key);
  EXPECT_NE(at, std::string::npos) << member;
  size_t start = at + key.size();
  size_t end = start;
  int depth = 0;
  bool in_string = false;
  for (; end < doc.size(); ++end) {
    char c = doc[end];
    if (in_string) {
      // Skipping the character after a backslash keeps escaped quotes, like those in the error
      // text, from ending the string early.
      if (c == '\\')
        ++end;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{')
      ++depth;
    else if (c == ']' || c == '}') {
      // A closing bracket at depth 0 belongs to the enclosing object, so the value ended just
      // before it.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0)
      break;
  }
  doc.replace(start, end - start, value);
  return doc;
}

// Sets the value to 0 and then deletes `"member":0,`. A last member has no trailing comma, so in
// that case the preceding `,"member":0` is deleted instead. The member must appear in
// kFullJobText.
std::string without_member(std::string_view member) {
  std::string doc = job_text_with(member, "0");
  std::string needle = "\"" + std::string(member) + "\":0,";
  size_t at = doc.find(needle);
  if (at != std::string::npos) {
    doc.erase(at, needle.size());
  } else {
    needle = ",\"" + std::string(member) + "\":0";
    doc.erase(doc.find(needle), needle.size());
  }
  return doc;
}

// ADD_FAILURE runs only when the read succeeds. Exceptions other than JsonError are not caught
// here and escape the test.
void expect_job_refused(const std::string& doc, const std::string& message) {
  try {
    job_from_json(doc);
    ADD_FAILURE() << "read: " << doc;
  } catch (const JsonError& e) {
    EXPECT_EQ(e.text(), message) << doc;
    EXPECT_EQ(std::string(e.to_queue_error().what()), "json error: " + message);
  }
}

TEST(JobDocumentTest, RefusalsCarryMessageAndPosition) {
  // kFullJobText is one line of 509 bytes; positions are columns on it.
  ASSERT_EQ(std::string_view(kFullJobText).size(), 509u);
  struct Case {
    const char* name;
    std::string doc;
    std::string message;
  };
  // Position rules shown by these cases: a missing field is reported at the closing brace. For
  // example, dropping `"cancel_requested":true,` (24 bytes) from 509 leaves the brace at 485. A
  // type or value error points at the last byte of the offending value, such as `null` at 485 to
  // 488 for has_deps. A duplicate points at the closing quote of the repeated key: the 12 inserted
  // bytes push the original `"queue"` to columns 58 to 64. Positional arrays shorter than 23 are
  // refused, yet the message names 25 elements.
  const Case cases[] = {
      {"missing cancel_requested", without_member("cancel_requested"),
       "missing field `cancel_requested` at line 1 column 485"},
      {"missing timeout_ms", without_member("timeout_ms"), "missing field `timeout_ms` at line 1 column 489"},
      {"has_deps null", job_text_with("has_deps", "null"),
       "invalid type: null, expected a boolean at line 1 column 488"},
      {"status as its code", job_text_with("status", "2"),
       "invalid type: integer `2`, expected string or map at line 1 column 103"},
      {"status as null", job_text_with("status", "null"),
       "invalid type: null, expected string or map at line 1 column 106"},
      {"status host text", job_text_with("status", "\"completed\""),
       "unknown variant `completed`, expected one of `Pending`, `Running`, `Complete`, `Failed`, "
       "`Dead`, `Cancelled` at line 1 column 113"},
      {"payload as Base64 text", job_text_with("payload", "\"AP8=\""),
       "invalid type: string \"AP8=\", expected a sequence at line 1 column 91"},
      {"payload byte 256", job_text_with("payload", "[0,256]"),
       "invalid value: integer `256`, expected u8 at line 1 column 91"},
      {"payload byte 1.0", job_text_with("payload", "[1.0]"),
       "invalid type: floating point `1.0`, expected u8 at line 1 column 89"},
      {"metadata as nested object", job_text_with("metadata", "{\"a\":1}"),
       "invalid type: map, expected a string at line 1 column 352"},
      {"priority as 1e3", job_text_with("priority", "1e3"),
       "invalid type: floating point `1000.0`, expected i32 at line 1 column 126"},
      {"retry_count beyond i32", job_text_with("retry_count", "2147483648"),
       "invalid value: integer `2147483648`, expected i32 at line 1 column 237"},
      {"text field null", job_text_with("queue", "null"),
       "invalid type: null, expected a string at line 1 column 57"},
      {"duplicate member", std::string(kFullJobText).insert(1, "\"queue\":\"x\","),
       "duplicate field `queue` at line 1 column 64"},
      {"trailing characters", std::string(kFullJobText) + " x", "trailing characters at line 1 column 511"},
      {"two documents", std::string(kFullJobText) + kFullJobText, "trailing characters at line 1 column 510"},
      {"not an object", "\"job\"", "invalid type: string \"job\", expected struct Job at line 1 column 5"},
      {"positional too short", R"(["i","q"])",
       "invalid length 2, expected struct Job with 25 elements at line 1 column 9"},
      {"positional 22 values", R"(["i","q","t",[1],"Dead",0,1,2,null,null,0,3,null,null,5,null,null,null,"n",false,)"
                               R"(null,null])",
       "invalid length 22, expected struct Job with 25 elements at line 1 column 91"},
      {"positional 18 values, notes left off",
       R"(["i","q","t",[1],"Dead",0,1,2,null,null,0,3,null,null,5,null,null,null])",
       "invalid length 18, expected struct Job with 25 elements at line 1 column 71"},
      {"positional too long",
       R"(["i","q","t",[],"Dead",0,1,2,null,null,0,3,null,null,5,null,null,null,null,false,)"
       R"(null,null,null,false,null,1])",
       "trailing characters at line 1 column 108"},
      {"multi-line position", "{\n\"id\": \"i\",\n\"queue\": 5\n}",
       "invalid type: integer `5`, expected a string at line 3 column 10"},
      {"unclosed", "{\"id\":\"i\"", "EOF while parsing an object at line 1 column 9"},
  };
  // SCOPED_TRACE adds the case name to any failure, since the documents are long and hard to tell
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_job_refused(c.doc, c.message);
  }
}

// Two required members are missing here, and the message names status, the earlier of the two in
// written order. The column is doc.size(), which is the closing brace.
TEST(JobDocumentTest, FirstMissingRequiredMemberIsNamed) {
  std::string doc = without_member("priority");
  std::string status = R"("status":"Running",)";
  doc.erase(doc.find(status), status.size());
  expect_job_refused(doc, "missing field `status` at line 1 column " + std::to_string(doc.size()));
}

// serialize_job_status appends quoted variant names with no separator. The enum lookups return the
// variant's index or -1 and match case exactly: step kinds are lowercase, while Cancelled sits at
// index 5, the same order used in the unknown-variant message.
TEST(JobStatusJsonTest, VariantNamesAsJsonStrings) {
  std::string out;
  serialize_job_status(JobStatus::Complete, out);
  serialize_job_status(JobStatus::Pending, out);
  EXPECT_EQ(out, R"("Complete""Pending")");
  EXPECT_EQ(job_status_json_enum().find("Cancelled"), 5);
  EXPECT_EQ(step_kind_json_enum().find("sleep"), 1);
  EXPECT_EQ(step_kind_json_enum().find("Sleep"), -1);
}

TEST(JobErrorDocumentTest, WrittenAndReadBack) {
  JobError e{"e1", "j1", -2, "boom \x01", 1700000000000};
  std::string out;
  serialize_job_error(e, out);
  EXPECT_EQ(out, R"({"id":"e1","job_id":"j1","attempt":-2,"error":"boom \u0001","failed_at":1700000000000})");
  EXPECT_EQ(job_error_from_json(out), e);
  EXPECT_EQ(job_error_from_json(R"(["e1","j1",-2,"boom \u0001",1700000000000])"), e);
  EXPECT_EQ(
      job_error_from_json(R"({"failed_at":1700000000000,"x":{"y":[1]},"error":"boom \u0001","attempt":-2,)"
                          R"("job_id":"j1","id":"e1"})"),
      e);

  struct Case {
    std::string doc;
    std::string message;
  };
  // These refusals follow the same position rules as for Job, for example the missing attempt
  // reported at the closing brace in column 49.
  const Case cases[] = {
      {R"({"id":"e","job_id":"j","error":"x","failed_at":1})", "missing field `attempt` at line 1 column 49"},
      {R"({"id":"e","job_id":"j","attempt":3.0,"error":"x","failed_at":1})",
       "invalid type: floating point `3.0`, expected i32 at line 1 column 36"},
      {R"({"id":"e","job_id":"j","attempt":2147483648,"error":"x","failed_at":1})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 43"},
      {R"({"id":"e","id":"e"})", "duplicate field `id` at line 1 column 14"},
      {R"(["e","j",1,"x"])",
       "invalid length 4, expected struct JobError with 5 elements at line 1 column 15"},
      {R"({"id":"e","job_id":"j","attempt":1,"error":"x","failed_at":1}x)",
       "trailing characters at line 1 column 62"},
      {"7", "invalid type: integer `7`, expected struct JobError at line 1 column 1"},
  };
  for (const auto& c : cases) {
    try {
      job_error_from_json(c.doc);
      ADD_FAILURE() << "read: " << c.doc;
    } catch (const JsonError& err) {
      EXPECT_EQ(err.text(), c.message) << c.doc;
    }
  }
}

// state is written as a plain integer, with kBreakerHalfOpen appearing as 2. The half-open members
// that are left unset are written with their defaults of 5, 0.8 and zero counts, and the whole
// state reads back equal.
TEST(CircuitBreakerDocumentTest, WrittenByteForByte) {
  CircuitBreakerState s;
  s.task_name = "send";
  s.state = kBreakerHalfOpen;
  s.failure_count = 4;
  s.last_failure_at = 100;
  s.opened_at = 90;
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 30000;
  std::string out;
  serialize_circuit_breaker_state(s, out);
  EXPECT_EQ(out, R"({"task_name":"send","state":2,"failure_count":4,"last_failure_at":100,)"
                 R"("opened_at":90,"half_open_at":null,"threshold":5,"window_ms":60000,)"
                 R"("cooldown_ms":30000,"half_open_max_probes":5,"half_open_success_rate":0.8,)"
                 R"("half_open_probe_count":0,"half_open_success_count":0,"half_open_failure_count":0})");
  EXPECT_EQ(circuit_breaker_state_from_json(out), s);

  // The rate is the shortest text that reads back as the same double; a
  // value that is not finite is written as null.
  struct RateCase {
    double rate;
    std::string_view text;
  };
  const RateCase rates[] = {
      {1.0, "1.0"},           {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},           {1e-7, "1e-7"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& r : rates) {
    s.half_open_success_rate = r.rate;
    out.clear();
    serialize_circuit_breaker_state(s, out);
    EXPECT_NE(out.find("\"half_open_success_rate\":" + std::string(r.text) + ","), std::string::npos) << out;
    // Non-finite rates are written as null, which cannot read back as the same double, so only
    // finite rates get the round-trip check.
    if (std::isfinite(r.rate)) {
      EXPECT_EQ(circuit_breaker_state_from_json(out).half_open_success_rate, r.rate);
    }
  }
}

// Only task_name, state, failure_count, threshold, window_ms and cooldown_ms are given here. The
// half-open members take the same defaults the writer shows, and last_failure_at stays nullopt.
TEST(CircuitBreakerDocumentTest, DefaultsAndRefusals) {
  CircuitBreakerState s = circuit_breaker_state_from_json(
      R"({"task_name":"t","state":1,"failure_count":3,"threshold":5,"window_ms":10,)"
      R"("cooldown_ms":20})");
  EXPECT_EQ(s.half_open_max_probes, 5);
  EXPECT_EQ(s.half_open_success_rate, 0.8);
  EXPECT_EQ(s.half_open_probe_count, 0);
  EXPECT_EQ(s.half_open_success_count, 0);
  EXPECT_EQ(s.half_open_failure_count, 0);
  EXPECT_EQ(s.last_failure_at, std::nullopt);
  EXPECT_EQ(s.state, 1);

  // Any integer state reads; an integer rate reads as a float.
  CircuitBreakerState odd = circuit_breaker_state_from_json(
      R"({"task_name":"t","state":-9,"failure_count":0,"threshold":1,"window_ms":1,)"
      R"("cooldown_ms":1,"half_open_success_rate":1})");
  // state is not checked against the named breaker constants, so any integer, even -9, is kept.
  EXPECT_EQ(odd.state, -9);
  EXPECT_EQ(odd.half_open_success_rate, 1.0);

  struct Case {
    std::string doc;
    std::string message;
  };
  // A member that may be left out still has to hold the right type when present, so an explicit
  // null is refused. A positional array needs at least 9 values, the first nine members through
  // cooldown_ms, though the message names 14.
  const Case cases[] = {
      {R"({"task_name":"t","state":1,"failure_count":3,"window_ms":10,"cooldown_ms":20})",
       "missing field `threshold` at line 1 column 77"},
      {R"({"task_name":"t","state":1,"failure_count":3,"threshold":5,"window_ms":10,)"
       R"("cooldown_ms":20,"half_open_max_probes":null})",
       "invalid type: null, expected i32 at line 1 column 118"},
      {R"({"task_name":"t","state":1,"failure_count":3,"threshold":5,"window_ms":10,)"
       R"("cooldown_ms":20,"half_open_success_rate":"0.8"})",
       "invalid type: string \"0.8\", expected f64 at line 1 column 121"},
      {R"(["t",1,3,null,null,null,5,10])",
       "invalid length 8, expected struct CircuitBreakerState with 14 elements at line 1 column "
       "29"},
  };
  for (const auto& c : cases) {
    try {
      circuit_breaker_state_from_json(c.doc);
      ADD_FAILURE() << "read: " << c.doc;
    } catch (const JsonError& err) {
      EXPECT_EQ(err.text(), c.message) << c.doc;
    }
  }
  // The positional form may leave the defaulted tail off.
  EXPECT_EQ(circuit_breaker_state_from_json(R"(["t",1,3,null,null,null,5,10,20])").cooldown_ms, 20);
}

TEST(MetadataNestingTest, TooDeepMetadataCountsAsUnreadable) {
  // Beyond the reader's nesting limit the metadata is unreadable, so the
  // helpers fall back exactly as for any other unreadable text.
  std::string deep = R"({"__origin_job_id":"root","__dlq_retry_count":4,"x":)" + std::string(500, '[') +
                     std::string(500, ']') + "}";
  Job job;
  job.id = "self";
  job.metadata = deep;
  // The origin key in the text is not used: the unreadable metadata makes origin_job_id_of fall
  // back to the job's own id.
  EXPECT_EQ(origin_job_id_of(job), "self");
  EXPECT_EQ(dlq_retry_count_from_metadata(deep), 0);
  EXPECT_EQ(topic_subscription_from_metadata(deep), std::nullopt);
  // Even though the text holds a count of 4 and an origin of "root", the helper starts from an
  // empty object: the count becomes 0 + 1 = 1 and the origin comes from the fallback "orig".
  EXPECT_EQ(dead_letter_retry_metadata(deep, 0, std::nullopt, "orig"),
            R"({"__dlq_retry_count":1,"__origin_job_id":"orig"})");
}

}  // namespace
}  // namespace tarvel
