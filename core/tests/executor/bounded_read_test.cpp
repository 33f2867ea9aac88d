// A scheduler that stops inside a frame ends the attachment within the
// frame bound; the wait between frames stays open.
#include <gtest/gtest.h>

#include "scripted_peer.h"

namespace tarvel::executor_test {
namespace {

TEST(BoundedReads, AStalledFrameEndsTheSessionAndTakenJobsAreStillAnswered) {
  struct Case {
    std::string name;
    bool tcp;
    std::string stall;  // bytes sent, then nothing more
  };
  const std::vector<Case> cases = {
      {"mid-header", false, R"({"type":"job","id":"j2")"},
      {"mid-payload", true, R"({"type":"job","id":"j2","task_name":"t","payload_len":10,"retry_count":0,)"
                            R"("max_retries":3,"queue":"default","timeout_ms":1000,"namespace":null})"
                            "\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ExecutorConfig config = test_config();
    config.write_timeout = 300ms;
    Harness h(config, {"side_channel", "steps"}, c.tcp);
    // A pause between frames longer than the bound is fine.
    h.peer->send(job_frame("j1", 0));
    h.pool->taken(1);
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(h.link->closed());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.peer->send_raw(c.stall));
    EXPECT_TRUE(executor_wait(*h.handle, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(capture.count("[tarvel] executor ex-1 read error: protocol I/O error: timed out waiting for the peer"),
              1u);
    // The job taken before is reported; nothing of the stalled one ran.
    h.pool->report(JobSucceeded{"j1", "t", std::nullopt, 1, std::nullopt});
    EXPECT_EQ(h.peer->expect().header.find(R"({"type":"success","job_id":"j1")"), 0u);
    EXPECT_EQ(h.pool->taken().size(), 1u);
    h.finish();
  }
}

TEST(BoundedReads, ReadErrorsWhileDrainingAreQuiet) {
  LogCapture capture;
  Harness h;
  h.finish();
  EXPECT_EQ(capture.count("read error"), 0u);
}

}  // namespace
}  // namespace tarvel::executor_test
