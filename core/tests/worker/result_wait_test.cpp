/*
 * Tests result waiting and the shared RunControl. wait_for_results returns all queued results as
 * one batch, or reports TimedOut or Shutdown; drain_wait_for_results ignores the stop request and
 * reports Disconnected once no sender is left. RunControl clears a stop request only when the last
 * run ends and calls each registered wake per request. drain_expired counts whole seconds.
 */
#include "worker/result_wait.h"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

using namespace std::chrono_literals;

JobResult success(std::string id) {
  return JobSucceeded{std::move(id), "t", std::nullopt, 0, std::nullopt};
}

TEST(ResultWait, BatchesWhatWaitsAndTellsShutdownTimeoutAndDisconnection) {
  RunControl control;
  auto [tx, rx] = make_channel<JobResult>(4);
  // With an empty channel and a zero timeout, the call returns at once with TimedOut.
  EXPECT_EQ(wait_for_results(control, rx, 0ms).kind, ResultWaitKind::TimedOut);
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(tx.try_send(success(id)), TrySendResult::Sent);
  ResultWait got = wait_for_results(control, rx, 0ms);
  ASSERT_EQ(got.kind, ResultWaitKind::Results);
  ASSERT_EQ(got.batch.size(), 3u);
  EXPECT_EQ(result_job_id(got.batch[2]), "c");

  // The stop request wins over a waiting result while looping; the drain
  // still takes the result.
  ASSERT_EQ(tx.try_send(success("d")), TrySendResult::Sent);
  control.request_shutdown();
  EXPECT_EQ(wait_for_results(control, rx, 0ms).kind, ResultWaitKind::Shutdown);
  EXPECT_EQ(drain_wait_for_results(rx, 0ms).batch.size(), 1u);

  // Assigning a default Sender drops the only sender.
  tx = Sender<JobResult>();  // the last sender goes
  EXPECT_EQ(drain_wait_for_results(rx, 0ms).kind, ResultWaitKind::Disconnected);
}

TEST(RunControl, OnlyTheLastRunOutClearsTheRequest) {
  RunControl control;
  control.begin_run();
  control.begin_run();
  control.request_shutdown();
  control.end_run();
  EXPECT_TRUE(control.is_shutdown_requested());  // the other run still has to see it
  control.end_run();
  EXPECT_FALSE(control.is_shutdown_requested());
  control.request_shutdown();
  control.end_run();  // no live run: clears, and the count stays at 0
  EXPECT_FALSE(control.is_shutdown_requested());
  EXPECT_EQ(control.live_runs, 0u);
}

TEST(RunControl, AStopRequestCallsTheWakesOfTheRunsThatLookAtIt) {
  RunControl control;
  int first = 0, second = 0;
  // a and b serve only as distinct addresses that key the wakes.
  const int a = 0, b = 0;
  control.add_stop_wake(&a, [&] { ++first; });
  control.add_stop_wake(&b, [&] { ++second; });
  control.request_shutdown();
  control.remove_stop_wake(&a);
  // The removed wake is not called again, so first stays at 1 while second reaches 2.
  control.request_shutdown();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST(ResultWait, DrainCountsWholeSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // 999 ms against a 1-second limit has not expired, 1000 ms has, and a limit of 0 expires
  // immediately.
  EXPECT_FALSE(drain_expired(t0, t0 + 999ms, 1));
  EXPECT_TRUE(drain_expired(t0, t0 + 1000ms, 1));
  EXPECT_TRUE(drain_expired(t0, t0, 0));
  EXPECT_FALSE(drain_expired(t0, t0 + 29999ms, 30));
}

}  // namespace
}  // namespace tarvel
