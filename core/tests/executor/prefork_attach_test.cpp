// An attached executor running its jobs in prefork children (the stand-in
// child of the prefork tests): leases reach the children and come back,
// side-channel lines and step commits travel through the link, snapshots
// reach the child with their results, and a job sent again under a new
// lease has only its new attempt reported.
#include <gtest/gtest.h>

#include <cstdlib>

#include "scripted_peer.h"
#include "worker/executor/executor.h"
#include "worker/step_snapshot.h"

namespace tarvel::executor_test {
namespace {

struct PreforkAttach {
  explicit PreforkAttach(uint32_t slots = 2, std::vector<std::string> capabilities = {"side_channel", "steps"})
      : listener(Listener::unix_socket(dir.file("s.sock"))) {
    ::unsetenv("TARVEL_PYTHON");
    std::thread peer_side([&] {
      peer = listener.accept();
      hello = peer->expect();
      peer->hello_ack(capabilities);
    });
    // The child's last argument (the app path) is its behaviour.
    executor = std::make_unique<AttachedExecutor>(ExecutorAttachOptions{listener.address, {"t"}, slots, {}, "ex-p"},
                                                  "steps", std::string(TARVEL_SCRIPT_CHILD));
    peer_side.join();
  }
  ~PreforkAttach() {
    executor->stop();
    executor->shutdown();
  }
  // The next outcome frame, passing over heartbeats.
  SeenFrame outcome() {
    for (;;) {
      SeenFrame f = peer->expect(true, 20000ms);
      const std::string t = f.type();
      if (t == "success" || t == "failure" || t == "cancelled" || t == "slept" || f.header.empty()) return f;
    }
  }

  testing::TempDir dir;
  Listener listener;
  std::unique_ptr<Peer> peer;
  SeenFrame hello;
  std::unique_ptr<AttachedExecutor> executor;
};

TEST(PreforkAttach, LeasesSideChannelAndStepsThroughTheChildren) {
  PreforkAttach a;
  // A lease goes to the child and comes back on its outcome.
  a.peer->send(job_frame("j1", 5, "L1"), "lease");
  SeenFrame done = a.outcome();
  EXPECT_TRUE(done.header.ends_with(R"(,"lease":"L1"})")) << done.header;
  EXPECT_TRUE(text_of(done.payload).ends_with(" L1")) << text_of(done.payload);

  // Task log and progress precede the outcome, under the job's lease.
  a.peer->send(job_frame("j2", 3, "L2"), "log");
  std::vector<std::string> order;
  for (;;) {
    SeenFrame f = a.peer->expect(true, 20000ms);
    order.push_back(f.type());
    if (f.type() == "task_log") {
      EXPECT_EQ(f.header, R"({"type":"task_log","job_id":"j2","task_name":"t","level":"INFO","message":"hello",)"
                          R"("extra_len":5,"lease":"L2"})");
      EXPECT_EQ(text_of(f.payload), "x\xEF\xBF\xBDy");
    }
    if (f.type() == "progress") {
      EXPECT_EQ(f.header, R"({"type":"progress","job_id":"j2","progress":42,"lease":"L2"})");
    }
    if (f.type() == "success" || f.header.empty()) break;
  }
  // Both before the outcome (they travel apart, so in either order).
  std::sort(order.begin(), order.end() - 1);
  EXPECT_EQ(order, (std::vector<std::string>{"progress", "task_log", "success"}));

  // A step commit is relayed to the scheduler and its answer to the child.
  a.peer->send(job_frame("j3", 6, "L3"), "step:k");
  SeenFrame commit = a.peer->expect(true, 20000ms);
  ASSERT_EQ(commit.type(), "step_commit");
  EXPECT_NE(commit.header.find(R"("step_key":"k")"), std::string::npos);
  EXPECT_TRUE(commit.header.ends_with(R"(,"lease":"L3"})")) << commit.header;
  a.peer->send(S{S::StepAck{"j3", std::get<E::StepCommit>(commit.message.value).seq, true, false, std::nullopt,
                            std::nullopt, std::nullopt}});
  EXPECT_NE(text_of(a.outcome().payload).find(R"("ok":true)"), std::string::npos);

  // A snapshot reaches the child with its results, ahead of the job.
  const Bytes snapshot =
      build_step_snapshot({StepRecord{"j4", 0, "fetch", StepKind::Run, bytes_of("r0"), std::nullopt, 7}});
  a.peer->send(S{S::JobSteps{"j4", snapshot.size()}}, text_of(snapshot));
  a.peer->send(job_frame("j4", 6, "L4"), "frames");
  const std::string seen = text_of(a.outcome().payload);
  EXPECT_TRUE(seen.ends_with("|" + text_of(snapshot))) << seen;

  // A cancel reaches the running job.
  a.peer->send(job_frame("j5", 11, "L5"), "cancel-wait");
  std::this_thread::sleep_for(200ms);
  a.peer->send(S{S::Cancel{"j5"}});
  EXPECT_TRUE(a.outcome().header.starts_with(R"({"type":"cancelled","job_id":"j5")"));
}

TEST(PreforkAttach, AJobSentAgainReportsOnlyItsNewAttempt) {
  PreforkAttach a(2);
  a.peer->send(job_frame("j1", 9, "L1"), "sleep:500");
  std::this_thread::sleep_for(100ms);
  a.peer->send(job_frame("j1", 5, "L2"), "lease");
  SeenFrame first = a.outcome();
  EXPECT_TRUE(first.header.ends_with(R"(,"lease":"L2"})")) << first.header;
  EXPECT_TRUE(text_of(first.payload).ends_with(" L2"));
  // The old attempt's outcome is refused: nothing more for j1, and both
  // slots are free again.
  std::optional<uint32_t> free;
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<SeenFrame> f = a.peer->next(1000ms);
    if (!f) continue;
    EXPECT_NE(f->type(), "success") << f->header << " " << text_of(f->payload);
    if (f->type() == "heartbeat") {
      free = std::get<E::Heartbeat>(f->message.value).free_slots;
      if (free == 2u) break;
    }
  }
  EXPECT_EQ(free, 2u);
}

}  // namespace
}  // namespace tarvel::executor_test
