#include "worker/result_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

using namespace std::chrono_literals;

JobResult success(std::string id) {
  return JobSucceeded{std::move(id), "t", std::nullopt, 0, std::nullopt};
}

TEST(ResultWait, BatchesWhatWaitsAndTellsShutdownTimeoutAndDisconnection) {
  RunControl control;
  auto [tx, rx] = make_channel<JobResult>(4);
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

  tx = Sender<JobResult>();  // the last sender goes
  EXPECT_EQ(drain_wait_for_results(rx, 0ms).kind, ResultWaitKind::Disconnected);
}

std::vector<std::string> ids_of(const std::vector<JobResult>& batch) {
  std::vector<std::string> ids;
  for (const JobResult& r : batch) ids.push_back(result_job_id(r));
  return ids;
}

TEST(ResultWait, GatherTakesLateResultsInOrderUntilTheLimitOrNoMoreAreComing) {
  using Ids = std::vector<std::string>;
  const auto always = [](size_t) { return true; };
  auto [tx, rx] = make_channel<JobResult>(8);
  std::vector<JobResult> batch;
  batch.push_back(success("a"));

  // A result sent while the loop gathers joins the batch behind the first.
  std::thread late([&tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.try_send(success("b"));
  });
  gather_results(rx, batch, 2, std::chrono::steady_clock::now() + 10s, always);
  late.join();
  EXPECT_EQ(ids_of(batch), (Ids{"a", "b"}));

  // At the limit it takes nothing more, waiting or not.
  ASSERT_EQ(tx.try_send(success("c")), TrySendResult::Sent);
  gather_results(rx, batch, 2, std::chrono::steady_clock::now() + 10s, always);
  EXPECT_EQ(batch.size(), 2u);

  // Nothing more in flight: it returns at once, and what waits stays for the
  // next batch.
  const auto start = std::chrono::steady_clock::now();
  gather_results(rx, batch, 8, start + 10s, [](size_t held) { return held < 2; });
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Past the limit by a drain: the whole buffer comes, in order; then the
  // deadline ends the wait.
  ASSERT_EQ(tx.try_send(success("d")), TrySendResult::Sent);
  gather_results(rx, batch, 3, std::chrono::steady_clock::now() + 10ms, always);
  EXPECT_EQ(ids_of(batch), (Ids{"a", "b", "c", "d"}));
  gather_results(rx, batch, 8, std::chrono::steady_clock::now() + 10ms, always);
  EXPECT_EQ(batch.size(), 4u);

  // A closed channel ends it after its buffer.
  ASSERT_EQ(tx.try_send(success("e")), TrySendResult::Sent);
  tx = Sender<JobResult>();
  gather_results(rx, batch, 8, std::chrono::steady_clock::now() + 10s, always);
  EXPECT_EQ(ids_of(batch), (Ids{"a", "b", "c", "d", "e"}));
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

TEST(ResultWait, DrainCountsWholeSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_FALSE(drain_expired(t0, t0 + 999ms, 1));
  EXPECT_TRUE(drain_expired(t0, t0 + 1000ms, 1));
  EXPECT_TRUE(drain_expired(t0, t0, 0));
  EXPECT_FALSE(drain_expired(t0, t0 + 29999ms, 30));
}

}  // namespace
}  // namespace tarvel
