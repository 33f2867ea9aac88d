/*
 * Checks the conversions between pool-side records and executor-link frames. A dispatched Job, its
 * disabled middleware and an optional lease become a job frame, whose encoded header is compared
 * byte for byte. Terminal executor frames map to JobResult values, while Progress and Heartbeat
 * frames map to none. A lease table answers lookups by job id.
 */
#include <gtest/gtest.h>

#include "worker/executor_link.h"

namespace tarvel {
namespace {

// Copies the characters of s into a byte vector, so "12345" gives a 5-byte payload, matching
// payload_len 5 in the expected header.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ExecutorLinkConversions, JobFrameCarriesTheDispatchedAttempt) {
  Job job;
  job.id = "j1";
  job.task_name = "t";
  job.queue = "q";
  job.payload = bytes("12345");
  job.retry_count = 2;
  job.max_retries = 5;
  job.timeout_ms = 700;
  job.namespace_ = "ns";
  job.metadata = R"({"k":1})";
  // The expected text fixes the member order, puts the lease last, and carries metadata as an
  // escaped JSON string rather than a nested object.
  const SchedulerMessage with = job_frame_from_dispatch(job, {"m1"}, std::string("tok"));
  EXPECT_EQ(encode_scheduler_header(with),
            R"({"type":"job","id":"j1","task_name":"t","payload_len":5,"retry_count":2,"max_retries":5,)"
            R"("queue":"q","timeout_ms":700,"namespace":"ns","disabled_middleware":["m1"],)"
            R"("metadata":"{\"k\":1}","lease":"tok"})");
  // Without a lease the member is left out.
  const SchedulerMessage without = job_frame_from_dispatch(job, {}, std::nullopt);
  EXPECT_EQ(encode_scheduler_header(without).find("lease"), std::string::npos);
}

TEST(ExecutorLinkConversions, TerminalFramesBecomeResults) {
  using M = ExecutorMessage;
  struct Case {
    ExecutorMessage message;
    std::string payload;
    std::optional<JobResult> expected;
  };
  // Each case pairs a frame with the bytes that follow it. In the cases whose frame carries "tok",
  // the last member of the expected result is still nullopt.
  const std::vector<Case> cases = {
      {M{M::Success{"j", 4, "t", 9, "tok"}}, "data",
       JobResult{JobSucceeded{"j", "t", bytes("data"), 9, std::nullopt}}},
      // No result_len: no result, whatever bytes came.
      {M{M::Success{"j", std::nullopt, "t", 9, std::nullopt}}, "",
       JobResult{JobSucceeded{"j", "t", std::nullopt, 9, std::nullopt}}},
      {M{M::Failure{"j", "boom", 1, 3, "t", 9, false, true, "tok"}}, "",
       JobResult{JobFailed{"j", "t", "boom", 1, 3, 9, false, true, std::nullopt}}},
      {M{M::Cancelled{"j", "t", 9, std::nullopt}}, "", JobResult{JobCancelled{"j", "t", 9, std::nullopt}}},
      {M{M::Slept{"j", "t", 1234, 9, std::nullopt}}, "",
       JobResult{JobSlept{"j", "t", 1234, 9, std::nullopt}}},
      {M{M::Progress{"j", 5, std::nullopt}}, "", std::nullopt},
      {M{M::Heartbeat{1}}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The frame's type name is streamed as context, so a failing case shows which kind of frame it
    // came from.
    EXPECT_EQ(executor_frame_to_job_result(c.message, bytes(c.payload)), c.expected)
        << executor_message_type(c.message);
  }
}

TEST(ExecutorLinkConversions, LeaseLookup) {
  LeaseTable table;
  // An id that was never set yields nullopt; after set, the same id returns the stored token.
  EXPECT_EQ(lease_table_get(table, "j"), std::nullopt);
  table.set("j", "tok");
  EXPECT_EQ(lease_table_get(table, "j"), "tok");
}

}  // namespace
}  // namespace tarvel
