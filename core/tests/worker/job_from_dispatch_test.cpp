/*
 * Checks that job_from_dispatch_message turns a Job dispatch message and its payload into a
 * Running Job. That Job carries the frame's id, queue, task name, retry counts, timeout, namespace
 * and metadata. For a Cancel or Shutdown message the function gives no job.
 */
#include "worker/job_from_dispatch.h"

#include <gtest/gtest.h>

#include "model/bytes.h"

namespace tarvel {
namespace {

TEST(JobFromDispatch, RebuildsTheRunningJobFromAJobFrame) {
  SchedulerMessage::Job frame;
  frame.id = "j1";
  frame.task_name = "mod.task";
  frame.payload_len = 3;
  frame.retry_count = 2;
  frame.max_retries = 5;
  frame.queue = "mail";
  frame.timeout_ms = 1500;
  frame.namespace_ = "tenant";
  frame.disabled_middleware = {"audit"};
  frame.metadata = R"({"k":1})";
  frame.lease = "L";
  const Bytes payload{1, 2, 3};

  // The expected Job sets only these members, so equality shows the rest of the result stays at
  // its defaults. The payload comes from the second argument, not from the frame.
  const std::optional<Job> job = job_from_dispatch_message(SchedulerMessage{frame}, payload);
  ASSERT_TRUE(job.has_value());
  Job expected;
  expected.id = "j1";
  expected.queue = "mail";
  expected.task_name = "mod.task";
  expected.payload = payload;
  expected.status = JobStatus::Running;
  expected.retry_count = 2;
  expected.max_retries = 5;
  expected.timeout_ms = 1500;
  expected.namespace_ = "tenant";
  expected.metadata = R"({"k":1})";
  EXPECT_EQ(*job, expected);

  // Non-job messages give an empty optional even when paired with an empty payload.
  EXPECT_FALSE(job_from_dispatch_message(SchedulerMessage{SchedulerMessage::Cancel{"j1"}}, {}).has_value());
  EXPECT_FALSE(job_from_dispatch_message(SchedulerMessage{SchedulerMessage::Shutdown{}}, {}).has_value());
}

}  // namespace
}  // namespace tarvel
