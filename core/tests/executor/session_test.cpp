// A running executor against a scripted scheduler and a fake pool: job
// intake and declines, the frames it reads, reporting with progress and
// task logs, heartbeats, draining and shutdown.
#include <gtest/gtest.h>

#include "scripted_peer.h"
#include "worker/step_snapshot.h"

#include <set>

namespace tarvel::executor_test {
namespace {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return check();
}

TEST(ExecutorSession, RunsJobsAndReportsUnderTheirLeases) {
  Harness h;
  h.peer->send(job_frame("j1", 5, "L1", {"mw"}), "hello");
  std::vector<Job> taken = h.pool->taken(1);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].id, "j1");
  EXPECT_EQ(text_of(taken[0].payload), "hello");
  EXPECT_EQ(taken[0].status, JobStatus::Running);
  EXPECT_EQ(h.link->disabled_middleware_get("j1"), std::vector<std::string>{"mw"});
  // The pool checks results against the executor's own lease table.
  ASSERT_EQ(h.pool->lease_table(), h.link->leases());
  EXPECT_EQ(h.link->leases()->get("j1"), "L1");
  EXPECT_EQ(h.link->in_flight(), 1u);
  EXPECT_EQ(h.link->free_slots(), 0u);

  h.pool->report(JobSucceeded{"j1", "t", bytes_of("res"), 42, std::nullopt});
  SeenFrame done = h.peer->expect();
  EXPECT_EQ(done.header,
            R"({"type":"success","job_id":"j1","result_len":3,"task_name":"t","wall_time_ns":42,"lease":"L1"})");
  EXPECT_EQ(text_of(done.payload), "res");
  // Reported: forgotten, and the slot is free again.
  EXPECT_TRUE(eventually([&] { return h.link->in_flight() == 0; }));
  EXPECT_EQ(h.link->free_slots(), 1u);
  EXPECT_TRUE(h.link->disabled_middleware_get("j1").empty());
  EXPECT_FALSE(h.link->leases()->get("j1"));

  // Each kind of outcome, without a lease; a success without a result has
  // result_len null and no payload.
  const std::vector<std::pair<JobResult, std::string>> outcomes = {
      {JobSucceeded{"j2", "t", std::nullopt, 1, std::nullopt},
       R"({"type":"success","job_id":"j2","result_len":null,"task_name":"t","wall_time_ns":1})"},
      {JobFailed{"j3", "t", "boom", 1, 3, 2, false, true, std::nullopt},
       R"({"type":"failure","job_id":"j3","error":"boom","retry_count":1,"max_retries":3,"task_name":"t",)"
       R"("wall_time_ns":2,"should_retry":false,"timed_out":true})"},
      {JobCancelled{"j4", "t", 3, std::nullopt}, R"({"type":"cancelled","job_id":"j4","task_name":"t","wall_time_ns":3})"},
      {JobSlept{"j5", "t", 99, 4, std::nullopt},
       R"({"type":"slept","job_id":"j5","task_name":"t","wake_at":99,"wall_time_ns":4})"},
  };
  for (const auto& [result, header] : outcomes) {
    h.peer->send(job_frame(result_job_id(result), 0));
    h.pool->taken(h.pool->taken().size() + 1);
    h.pool->report(result);
    SeenFrame f = h.peer->expect();
    EXPECT_EQ(f.header, header);
    EXPECT_TRUE(f.payload.empty());
  }
}

TEST(ExecutorSession, DeclinesWithExactFramesAndRestoresInFlight) {
  LogCapture capture;
  // Saturated: one slot holds two queued jobs while the pool takes none.
  {
    Harness h(test_config(), {"side_channel", "steps"}, false, false, false);
    h.peer->send(job_frame("a", 0));
    h.peer->send(job_frame("b", 0));
    h.peer->send(job_frame("c", 0, "Lc"));
    SeenFrame f = h.peer->expect();
    EXPECT_EQ(f.header, R"({"type":"failure","job_id":"c","error":"executor did not run 't': the executor pool is )"
                        R"(saturated","retry_count":0,"max_retries":3,"task_name":"t","wall_time_ns":0,)"
                        R"("should_retry":true,"timed_out":false,"lease":"Lc"})");
    EXPECT_TRUE(eventually([&] { return h.link->in_flight() == 2; }));
    EXPECT_FALSE(h.link->leases()->get("c"));
    EXPECT_EQ(capture.count("[tarvel] executor ex-1 declining job c: the executor pool is saturated"), 1u);
    h.pool->take_ = true;
    h.pool->taken(2);
  }
  // Stopped: the pool's run has ended and its queue is gone.
  {
    Harness h;
    h.pool->stop_now_ = true;
    ASSERT_TRUE(eventually([&] { return h.link->results_done(); }));
    h.peer->send(job_frame("d", 0));
    EXPECT_TRUE(h.peer->expect().header.find("executor did not run 't': the executor pool has stopped") !=
                std::string::npos);
    EXPECT_TRUE(eventually([&] { return h.link->in_flight() == 0; }));
  }
  // Draining: after a stop.
  {
    Harness h;
    h.link->mark_draining();
    SeenFrame hb = h.peer->expect(false);
    EXPECT_EQ(hb.header, R"({"type":"heartbeat","free_slots":0})");
    h.peer->send(job_frame("e", 0, "Le"));
    EXPECT_EQ(h.peer->expect().header,
              R"({"type":"failure","job_id":"e","error":"executor did not run 't': the executor is draining",)"
              R"("retry_count":0,"max_retries":3,"task_name":"t","wall_time_ns":0,"should_retry":true,)"
              R"("timed_out":false,"lease":"Le"})");
    EXPECT_TRUE(eventually([&] { return h.link->in_flight() == 0; }));
  }
}

TEST(ExecutorSession, DrainingOnceAndWaitingWithoutSleep) {
  LogCapture capture;
  Harness h;
  EXPECT_FALSE(executor_wait(*h.handle, 0ns));
  h.link->mark_draining();
  h.link->mark_draining();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(executor_wait(*h.handle, 0ns));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15ms);
  EXPECT_EQ(h.peer->expect(false).header, R"({"type":"heartbeat","free_slots":0})");
  EXPECT_EQ(capture.count("[tarvel] executor ex-1 draining; no further jobs will be accepted"), 1u);
  h.finish();
  // Nothing but the one heartbeat before the connection closed.
  EXPECT_TRUE(h.peer->rest(2000ms).empty());
}

TEST(ExecutorSession, ReadsEveryKindOfFrame) {
  LogCapture capture;
  Harness h;
  // Unknown types: skipped with their payload, one warning per type.
  ASSERT_TRUE(h.peer->send_raw("{\"type\":\"metrics\",\"payload_len\":3}\nabc"));
  ASSERT_TRUE(h.peer->send_raw("{\"type\":\"metrics\"}\n"));
  h.peer->hello_ack();
  // A good snapshot (results included) and a malformed one.
  const StepRecord step{"j1", 0, "fetch", StepKind::Run, bytes_of("r0"), std::nullopt, 7};
  const Bytes snapshot = build_step_snapshot({step});
  h.peer->send(S{S::JobSteps{"j1", snapshot.size()}}, text_of(snapshot));
  h.peer->send(S{S::JobSteps{"j2", 3}}, "abc");
  h.peer->send(S{S::StepAck{"j9", 4, true, false, std::nullopt, std::nullopt, std::nullopt}});
  h.peer->send(S{S::Cancel{"j7"}});
  h.peer->send(job_frame("j1", 0));
  h.pool->taken(1);

  EXPECT_EQ(capture.count("[tarvel] scheduler sent a 'metrics' frame executor ex-1 does not know; ignoring it (upgrade "
                          "the executor to use it)"),
            1u);
  EXPECT_EQ(capture.count("[tarvel] executor ex-1 received a handshake frame mid-stream"), 1u);
  EXPECT_EQ(h.link->step_snapshot_get("j1"), std::vector<StepRecord>{step});
  EXPECT_EQ(capture.count("[tarvel] executor ex-1 the step snapshot for job j2 has no metadata line"), 1u);
  try {
    h.link->step_snapshot_get("j2");
    ADD_FAILURE() << "a malformed snapshot read as steps";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::StepUnavailable);
    EXPECT_EQ(e.message(), "the step snapshot for job j2 has no metadata line");
  }
  EXPECT_TRUE(h.link->step_snapshot_get("j3").empty());
  EXPECT_EQ(capture.count("[tarvel] executor ex-1 received a step ack for job j9 step 4 that nothing was waiting on"), 1u);
  EXPECT_EQ(h.pool->cancels(), std::vector<std::string>{"j7"});
  EXPECT_FALSE(h.link->closed());

  // A shutdown frame ends the session from the scheduler's side.
  h.peer->send(S{S::Shutdown{}});
  EXPECT_TRUE(executor_wait(*h.handle, 3s));
  EXPECT_EQ(capture.count("[tarvel] scheduler asked executor ex-1 to shut down"), 1u);
  // The job taken is still reported after that.
  h.pool->report(JobSucceeded{"j1", "t", std::nullopt, 1, std::nullopt});
  EXPECT_EQ(h.peer->expect().type(), "success");
}

// A link with no threads behind it, writing to a peer over a socket pair.
struct BareLink {
  explicit BareLink(AttachedLinkOptions options) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = std::make_unique<Peer>(UniqueFd(fds[1]));
    auto control = std::make_shared<SocketControl>(UniqueFd(::dup(fds[0])));
    auto [tx, rx] = make_channel<Job>(2);
    dispatch = std::move(rx);
    link = std::make_shared<AttachedLink>(std::move(options), UniqueFd(fds[0]), control, std::move(tx));
  }
  std::unique_ptr<Peer> peer;
  Receiver<Job> dispatch;
  std::shared_ptr<AttachedLink> link;
};

AttachedLinkOptions side_channel_options(uint64_t capacity = 4096) {
  AttachedLinkOptions o;
  o.executor_id = "ex-1";
  o.side_channel = true;
  o.steps = true;
  o.side_channel_capacity = capacity;
  return o;
}

TEST(ExecutorLinkRelays, ProgressIsCoalescedPerJob) {
  BareLink b(side_channel_options());
  b.link->leases()->set("j1", "L1");
  b.link->relay_progress("j1", 1);
  b.link->relay_progress("j1", 2);
  b.link->relay_progress("j1", 3);
  b.link->relay_progress("j2", 9);
  ASSERT_TRUE(b.link->flush_progress());
  std::set<std::string> headers;
  for (int i = 0; i < 2; ++i) headers.insert(b.peer->expect(false).header);
  EXPECT_EQ(headers, (std::set<std::string>{R"({"type":"progress","job_id":"j1","progress":3,"lease":"L1"})",
                                            R"({"type":"progress","job_id":"j2","progress":9})"}));
  // Nothing left for the next flush.
  ASSERT_TRUE(b.link->flush_progress());
  EXPECT_FALSE(b.peer->next(50ms));
}

TEST(ExecutorLinkRelays, FullTaskLogQueueDropsTheOldestAndCounts) {
  BareLink b(side_channel_options(2));
  b.link->relay_task_log("j1", "t", "info", "a", std::nullopt);
  b.link->relay_task_log("j1", "t", "info", "b", std::nullopt);
  b.link->relay_task_log("j1", "t", "info", "c", std::nullopt);
  std::vector<std::string> kept;
  for (const TaskLogLine& line : b.link->take_task_logs()) kept.push_back(line.message);
  EXPECT_EQ(kept, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(b.link->dropped_task_log_lines(), 1u);
  // Capacity 0 counts as 1.
  BareLink one(side_channel_options(0));
  one.link->relay_task_log("j1", "t", "info", "a", std::nullopt);
  one.link->relay_task_log("j1", "t", "info", "b", std::nullopt);
  EXPECT_EQ(one.link->take_task_logs().size(), 1u);
}

TEST(ExecutorLinkRelays, OversizedTextsAreCutAndRefusedFramesWriteNothing) {
  BareLink b(side_channel_options());
  // A long error and a long log message are cut to fit the header.
  const std::string long_text(200000, 'x');
  Job job;
  job.id = "j1";
  job.task_name = "t";
  b.link->decline_job(job, long_text);
  SeenFrame declined = b.peer->expect(false);
  EXPECT_LT(declined.header.size(), kMaxHeaderBytes);
  EXPECT_NE(declined.header.find(" [truncated "), std::string::npos);
  ASSERT_FALSE(b.link->send_task_log(TaskLogLine{"j1", "t", "info", long_text, std::nullopt}));
  EXPECT_NE(b.peer->expect(false).header.find(" [truncated "), std::string::npos);
  // A line the codec still refuses (an extra above the payload limit) is
  // dropped and counted; the stream stays usable.
  WriteResult refused =
      b.link->send_task_log(TaskLogLine{"j1", "t", "info", "m", std::string(kMaxPayloadBytes + 1, 'e')});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(connection_failed(refused));
  EXPECT_EQ(b.link->dropped_task_log_lines(), 1u);
  // A result too large for any frame becomes a failure that is not
  // retried, with the attempt's counts as the job frame gave them.
  job.retry_count = 1;
  job.max_retries = 4;
  b.link->take_job(job, {}, std::nullopt);
  Bytes huge(kMaxPayloadBytes + 1, 'r');
  ASSERT_FALSE(b.link->send_result(JobSucceeded{"j1", "t", std::move(huge), 5, std::nullopt}));
  EXPECT_EQ(b.peer->expect(false).header,
            fmt::format(R"({{"type":"failure","job_id":"j1","error":"result of {} bytes exceeds the {}-byte frame )"
                        R"(limit","retry_count":1,"max_retries":4,"task_name":"t","wall_time_ns":5,)"
                        R"("should_retry":false,"timed_out":false}})",
                        kMaxPayloadBytes + 1, kMaxPayloadBytes));
  EXPECT_EQ(b.link->in_flight(), 0u);
  // An outcome of a job not in flight (reported already) is dropped.
  ASSERT_FALSE(b.link->send_result(JobSucceeded{"j1", "t", std::nullopt, 5, std::nullopt}));
  EXPECT_FALSE(b.peer->next(50ms));
  // Only the connection's end is a failed send.
  b.peer->close();
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(connection_failed(b.link->send_heartbeat()));
}

TEST(ExecutorSession, TaskLogsAndProgressGoOutBeforeTheirResult) {
  Harness h;
  h.peer->send(job_frame("j1", 0, "L1"));
  h.pool->taken(1);
  h.link->relay_task_log("j1", "t", "info", "one", std::nullopt);
  h.link->relay_progress("j1", 50);
  h.link->relay_task_log("j1", "t", "info", "two", std::string("xy"));
  h.pool->report(JobSucceeded{"j1", "t", std::nullopt, 1, std::nullopt});
  std::vector<std::string> order;
  for (;;) {
    SeenFrame f = h.peer->expect();
    order.push_back(f.type());
    if (f.type() == "task_log" && std::get<E::TaskLog>(f.message.value).message == "two") {
      EXPECT_EQ(f.header,
                R"({"type":"task_log","job_id":"j1","task_name":"t","level":"info","message":"two","extra_len":2,)"
                R"("lease":"L1"})");
      EXPECT_EQ(text_of(f.payload), "xy");
    }
    if (f.type() == "success") break;
  }
  EXPECT_EQ(order.back(), "success");
  EXPECT_EQ(std::count(order.begin(), order.end(), "task_log"), 2);
  EXPECT_EQ(std::count(order.begin(), order.end(), "progress"), 1);
}

TEST(ExecutorSession, NoSideChannelMeansNoProgressOrLogFrames) {
  Harness h(test_config(), {"steps"});
  h.peer->send(job_frame("j1", 0));
  h.pool->taken(1);
  h.link->relay_progress("j1", 5);
  h.link->relay_task_log("j1", "t", "info", "x", std::nullopt);
  h.pool->report(JobSucceeded{"j1", "t", std::nullopt, 1, std::nullopt});
  EXPECT_EQ(h.peer->expect().type(), "success");
  EXPECT_EQ(h.link->dropped_task_log_lines(), 0u);
}

TEST(ExecutorSession, HeartbeatsCarryFreeSlotsOfTheMomentAndStopWhenDraining) {
  ExecutorConfig config = test_config(1);
  config.heartbeat_interval = 40ms;
  Harness h(config);
  auto next_heartbeat = [&] {
    for (;;) {
      SeenFrame f = h.peer->expect(false);
      if (f.type() == "heartbeat") return std::get<E::Heartbeat>(f.message.value).free_slots;
    }
  };
  EXPECT_EQ(next_heartbeat(), 1u);
  h.peer->send(job_frame("j1", 0));
  h.pool->taken(1);
  ASSERT_TRUE(eventually([&] { return h.link->in_flight() == 1; }));
  EXPECT_EQ(next_heartbeat(), 0u);
  EXPECT_EQ(next_heartbeat(), 0u);
  h.pool->report(JobSucceeded{"j1", "t", std::nullopt, 1, std::nullopt});
  // The first heartbeat built after the report says the slot is free.
  std::optional<uint32_t> after;
  for (int i = 0; i < 5 && after != 1u; ++i) {
    SeenFrame f = h.peer->expect(false);
    if (f.type() == "success") after.reset();
    if (f.type() == "heartbeat") after = std::get<E::Heartbeat>(f.message.value).free_slots;
  }
  EXPECT_EQ(after, 1u);
  // Draining: one heartbeat with 0, then none.
  h.link->mark_draining();
  uint32_t last = 99;
  std::vector<SeenFrame> more;
  while (std::optional<SeenFrame> f = h.peer->next(300ms)) more.push_back(*f);
  ASSERT_FALSE(more.empty());
  last = std::get<E::Heartbeat>(more.back().message.value).free_slots;
  EXPECT_EQ(last, 0u);
  size_t zero_beats = 0;
  for (const SeenFrame& f : more) zero_beats += f.header == R"({"type":"heartbeat","free_slots":0})";
  EXPECT_EQ(zero_beats, 1u);
}

TEST(ExecutorSession, ShutdownJoinsWhenDoneAndDetachesWhenNot) {
  {
    LogCapture capture;
    Harness h;
    h.peer->send(job_frame("j1", 0));
    h.pool->taken(1);
    std::thread report([&] {
      std::this_thread::sleep_for(100ms);
      h.pool->report(JobSucceeded{"j1", "t", std::nullopt, 1, std::nullopt});
    });
    executor_shutdown(std::move(h.handle));
    report.join();
    EXPECT_EQ(capture.count("did not drain"), 0u);
    EXPECT_EQ(capture.count("[tarvel] executor ex-1 detached"), 1u);
    std::vector<SeenFrame> rest = h.peer->rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().type(), "success");
  }
  {
    LogCapture capture;
    ExecutorConfig config = test_config();
    config.shutdown_budget = 200ms;
    Harness h(config);
    h.peer->send(job_frame("j1", 0));
    h.pool->taken(1);
    std::shared_ptr<AttachedLink> link = h.link;
    const auto started = std::chrono::steady_clock::now();
    executor_shutdown(std::move(h.handle));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(capture.count("[tarvel] executor ex-1 did not drain 1 job(s) within the shutdown budget; disconnecting "
                            "\u2014 they will be reaped"),
              1u);
    EXPECT_EQ(capture.count("[tarvel] executor ex-1 detached"), 1u);
    // The detached threads end on their own once the pool lets go.
    h.pool->release();
    EXPECT_TRUE(eventually([&] { return link->results_done(); }));
  }
}

TEST(ExecutorSession, ConnectionEndsEndTheSession) {
  // Closed by the scheduler: info line, draining, the pool asked to stop.
  LogCapture capture;
  Harness h;
  h.peer->close();
  EXPECT_TRUE(executor_wait(*h.handle, 3s));
  EXPECT_EQ(capture.count("[tarvel] scheduler closed the connection to executor ex-1"), 1u);
  EXPECT_TRUE(h.link->draining());
}

}  // namespace
}  // namespace tarvel::executor_test
