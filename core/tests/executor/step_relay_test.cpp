// Relaying a child's step commit to the scheduler and its answer back.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "scripted_peer.h"

namespace tarvel::executor_test {
namespace {

StepCommitRequest commit(std::string job_id = "j1", int32_t seq = 0, int64_t budget_ms = 0) {
  return StepCommitRequest{std::move(job_id), seq, "fetch", StepKind::Run, std::nullopt, bytes_of("val"), budget_ms};
}

S::StepAck failed(std::string text, int32_t seq = 0, StepFailureClass c = StepFailureClass::Retryable) {
  return S::StepAck{"j1", seq, false, false, std::nullopt, std::move(text), c};
}

// Runs the relay on its own thread, as a prefork reader would.
std::future<S::StepAck> relay(AttachedLink& link, StepCommitRequest request) {
  return std::async(std::launch::async, [&link, request]() mutable { return link.relay_step_commit(request); });
}

TEST(StepRelay, ForwardsTheCommitAndPassesEachAnswerOnUnchanged) {
  Harness h;
  h.link->leases()->set("j1", "L1");
  const std::vector<S::StepAck> answers = {
      {"j1", 0, true, false, std::nullopt, std::nullopt, std::nullopt},
      {"j1", 0, true, true, 1767225600000, std::nullopt, std::nullopt},
      {"j1", 0, false, false, std::nullopt, std::string("no"), StepFailureClass::Retryable},
      {"j1", 0, false, false, std::nullopt, std::string("never"), StepFailureClass::Permanent},
      {"j1", 0, false, false, std::nullopt, std::string("lost"), StepFailureClass::Superseded},
      {"j1", 0, false, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const S::StepAck& answer : answers) {
    auto pending = relay(*h.link, commit());
    SeenFrame sent = h.peer->expect();
    EXPECT_EQ(sent.header, R"({"type":"step_commit","job_id":"j1","seq":0,"step_key":"fetch","kind":"run",)"
                           R"("payload_len":3,"lease":"L1"})");
    EXPECT_EQ(text_of(sent.payload), "val");
    h.peer->send(S{answer});
    EXPECT_EQ(pending.get(), answer);
  }
}

TEST(StepRelay, RefusesWhatCannotBeRelayed) {
  // No step store: nothing is sent.
  {
    Harness h(test_config(), {"side_channel"});
    EXPECT_EQ(h.link->relay_step_commit(commit()),
              failed("step 'fetch' of job j1 cannot be committed: the scheduler this executor is attached to offers "
                     "no step store"));
    h.finish();
    for (const SeenFrame& f : h.peer->rest()) EXPECT_NE(f.type(), "step_commit");
  }
  // The send fails. Only the sending side is shut: shutting both would
  // also end the reader, which may close the waiters before the relay
  // registers and answer "connection ended" instead.
  {
    Harness h;
    ASSERT_EQ(::shutdown(h.link->control()->fd(), SHUT_WR), 0);
    EXPECT_EQ(h.link->relay_step_commit(commit()),
              failed("step 'fetch' of job j1 could not be sent to the scheduler"));
  }
}

TEST(StepRelay, TimesOutAtTheShorterOfItsLimits) {
  ExecutorConfig config = test_config();
  config.step_ack_timeout = 300ms;
  Harness h(config);
  // A budget of 0 or below leaves the link's limit.
  for (int64_t budget : {0, -5}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(h.link->relay_step_commit(commit("j1", 0, budget)),
              failed("the scheduler did not acknowledge step 'fetch' of job j1 within 300ms"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  }
  // A shorter budget wins; a longer one does not.
  EXPECT_EQ(h.link->relay_step_commit(commit("j1", 1, 150)),
            failed("the scheduler did not acknowledge step 'fetch' of job j1 within 150ms", 1));
  EXPECT_EQ(h.link->relay_step_commit(commit("j1", 2, 60000)),
            failed("the scheduler did not acknowledge step 'fetch' of job j1 within 300ms", 2));
}

TEST(StepRelay, OneAndAHalfSecondsIsWrittenShort) {
  ExecutorConfig config = test_config();
  config.step_ack_timeout = 1500ms;
  Harness h(config);
  EXPECT_EQ(h.link->relay_step_commit(commit()),
            failed("the scheduler did not acknowledge step 'fetch' of job j1 within 1.5s"));
}

TEST(StepRelay, TheConnectionsEndAnswersAtOnce) {
  Harness h;  // step_ack_timeout 30 s
  auto pending = relay(*h.link, commit());
  EXPECT_EQ(h.peer->expect().type(), "step_commit");
  const auto started = std::chrono::steady_clock::now();
  h.peer->close();
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(pending.get(),
            failed("the connection to the scheduler ended before step 'fetch' of job j1 was acknowledged"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // A relay after the end is answered the same way, without waiting.
  EXPECT_EQ(h.link->relay_step_commit(commit("j1", 1)),
            failed("the connection to the scheduler ended before step 'fetch' of job j1 was acknowledged", 1));
}

TEST(StepRelay, AReplacedWaiterDoesNotRemoveItsSuccessor) {
  Harness h;
  // The first relay for (j1, 0) is replaced by a second; the first ends
  // and must leave the second's registration in place.
  auto first = relay(*h.link, commit());
  EXPECT_EQ(h.peer->expect().type(), "step_commit");
  auto second = relay(*h.link, commit());
  EXPECT_EQ(h.peer->expect().type(), "step_commit");
  ASSERT_EQ(first.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(first.get().ok);
  const S::StepAck ok{"j1", 0, true, false, std::nullopt, std::nullopt, std::nullopt};
  h.peer->send(S{ok});
  ASSERT_EQ(second.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(second.get(), ok);
}

}  // namespace
}  // namespace tarvel::executor_test
