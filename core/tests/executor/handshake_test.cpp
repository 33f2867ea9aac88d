// The attach handshake and the errors an attach raises, against a scripted
// scheduler.
#include <gtest/gtest.h>

#include "scripted_peer.h"
#include "worker/executor/executor.h"

namespace tarvel::executor_test {
namespace {

// Attaches through AttachedExecutor while `scheduler` plays the peer;
// returns the error text ("<attached>" when it attached).
std::string attach_error(const std::function<void(Peer&)>& scheduler, ExecutorConfig config = test_config()) {
  testing::TempDir dir;
  Listener l = Listener::unix_socket(dir.file("s.sock"));
  // The script runs on its own thread because the AttachedExecutor constructor returns or throws
  // only after the handshake; the Peer is local to that thread, so the connection closes once the
  // script returns.
  std::thread peer_side([&] {
    auto peer = l.accept();
    scheduler(*peer);
  });
  std::string text = "<attached>";
  try {
    auto pool = std::make_shared<FakePool>();
    // A throw from the constructor means the attach failed and skips the rest; the factory hands
    // back the same FakePool for any request.
    AttachedExecutor executor(l.address, config, [pool](const ExecutorPoolRequest&, std::shared_ptr<ExecutorLink>) {
      return pool;
    });
    // Releasing first lets the pool's run() return with jobs unreported, so shutdown does not wait
    // on them.
    pool->release();
    executor.shutdown();
  } catch (const ExecutorAttachError& e) {
    text = e.what();
  }
  // Joined before returning because the thread refers to the listener and the script on this
  // frame.
  peer_side.join();
  return text;
}

TEST(AttachHandshake, SendsItsHelloAndTakesTheAck) {
  LogCapture capture;
  ExecutorConfig config = test_config(2);
  // The scheduler acks only "steps", so the link has steps on and the side-channel off, which is
  // logged once.
  Harness h(config, {"steps"});
  // "lease" is added to what the config offers; no token, no member.
  EXPECT_EQ(h.hello.header,
            R"({"type":"hello","executor_id":"ex-1","sdk":"test","version":"0.1","tasks":["t"],"slots":2,)"
            R"("protocol_version":1,"capabilities":["steps","lease"]})");
  EXPECT_TRUE(h.link->steps());
  EXPECT_FALSE(h.link->side_channel());
  EXPECT_EQ(capture.count("[tarvel] executor ex-1 attached to scheduler sched-1 at unix:"), 1u);
  EXPECT_EQ(capture.count("[tarvel] scheduler sched-1 advertises no side-channel; progress and task logs from tasks "
                          "on executor ex-1 will be dropped"),
            1u);
}

TEST(AttachHandshake, TokenAndCapabilitiesAsGiven) {
  ExecutorConfig config = test_config();
  config.token = "s3cret";
  // "lease" is already listed, so it is not added a second time and the given order is kept; the
  // token comes last.
  config.capabilities = {"lease", "steps"};
  Harness h(config);
  EXPECT_TRUE(h.hello.header.ends_with(R"("capabilities":["lease","steps"],"token":"s3cret"})")) << h.hello.header;
}

TEST(AttachHandshake, FailuresAndTheirTexts) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> scheduler;
    std::string text;  // "{}" stands for "could not attach to unix:<path>: "
  };
  // In the refused case the script reads the hello and returns, closing the connection without an
  // answer.
  const std::vector<Case> cases = {
      {"refused", [](Peer& p) { p.expect(); }, "the scheduler refused the attach (check the attach token)"},
      {"unexpected frame",
       [](Peer& p) {
         p.expect();
         // A job frame arrives where the ack belongs.
         p.send(job_frame("j1", 0));
       },
       "{}expected a hello_ack frame"},
      {"version 2",
       [](Peer& p) {
         p.expect();
         // An ack with no capabilities and protocol version 2.
         p.hello_ack({}, 2);
       },
       "{}protocol version mismatch: we speak 1, peer speaks 2"},
      {"garbage",
       [](Peer& p) {
         p.expect();
         // A header line that is not JSON.
         p.send_raw("not json\n");
       },
       "{}malformed frame header: "},
      {"silent",
       [](Peer& p) {
         p.expect();
         // Three times the 200 ms handshake timeout, so the executor's read times out first.
         std::this_thread::sleep_for(600ms);
       },
       "{}protocol I/O error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecutorConfig config = test_config();
    // Short enough that the silent case fails well inside the 3 s bound checked below.
    config.handshake_timeout = 200ms;
    const auto started = std::chrono::steady_clock::now();
    std::string got = attach_error(c.scheduler, config);
    std::string expected = c.text;
    if (expected.starts_with("{}")) {
      // The first ": " follows the socket path, since "unix:" is followed by the path and not a
      // space; "could not attach to unix:/d/s.sock: expected a hello_ack frame" gives a prefix up
      // to and including that ": ".
      const size_t at = got.find(": ");
      ASSERT_TRUE(got.starts_with("could not attach to unix:")) << got;
      expected = got.substr(0, at + 2) + expected.substr(2);
    }
    // A prefix match, because some texts go on with the detail of the underlying error.
    EXPECT_TRUE(got.starts_with(expected)) << got;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

TEST(AttachedExecutorErrors, ArgumentsAddressesAndUnreachableSchedulers) {
  // Options are address, tasks, slots, token and executor id; argument errors arrive as
  // invalid_argument and attach errors as ExecutorAttachError, each prefixed here with a
  // Python-style exception name.
  auto error_of = [](ExecutorAttachOptions options) -> std::string {
    try {
      AttachedExecutor e(std::move(options), [](const ExecutorPoolRequest&, std::shared_ptr<ExecutorLink>) {
        return std::shared_ptr<DispatchPool>(std::make_shared<FakePool>());
      });
      e.shutdown();
    } catch (const std::invalid_argument& e) {
      return std::string("ValueError ") + e.what();
    } catch (const ExecutorAttachError& e) {
      return std::string("RuntimeError ") + e.what();
    }
    return "<attached>";
  };
  // "unix:" with nothing after it has no socket path.
  EXPECT_EQ(error_of({"unix:", {"t"}, 1, {}, {}}),
            "RuntimeError a unix attach address needs a socket path, e.g. unix:/run/tarvel.sock");
  // Slot and task checks come before any connect, so the expected text is the argument error and
  // not a reach error for ":1".
  EXPECT_EQ(error_of({":1", {"t"}, 0, {}, {}}), "ValueError slots must be at least 1");
  EXPECT_EQ(error_of({":1", {}, 1, {}, {}}),
            "ValueError no tasks are registered on this app, so the executor would never be sent any work");
  const int port = testing::free_port();
  EXPECT_EQ(error_of({":" + std::to_string(port), {"t"}, 1, {}, {}}),
            fmt::format("RuntimeError could not reach the scheduler at tcp://127.0.0.1:{}: {}", port,
                        std::strerror(ECONNREFUSED)));
}

TEST(AttachedExecutorLifecycle, StopWaitShutdown) {
  testing::TempDir dir;
  Listener l = Listener::unix_socket(dir.file("s.sock"));
  // Declared outside the thread so the connection outlives it and stays open while the executor
  // runs.
  std::unique_ptr<Peer> peer;
  std::thread peer_side([&] {
    peer = l.accept();
    peer->expect();
    peer->hello_ack();
  });
  auto pool = std::make_shared<FakePool>();
  AttachedExecutor executor({l.address, {"t"}, 1, {}, std::string("mine")},
                            [pool](const ExecutorPoolRequest& r, std::shared_ptr<ExecutorLink> link) {
                              // The default ack offers steps, so the pool is asked to relay them.
                              EXPECT_TRUE(r.relays_steps);
                              EXPECT_EQ(r.scheduler_id, "sched-1");
                              EXPECT_TRUE(link);
                              return pool;
                            });
  peer_side.join();
  EXPECT_EQ(executor.executor_id(), "mine");
  EXPECT_EQ(executor.scheduler_id(), "sched-1");
  EXPECT_EQ(executor.peer(), "unix:" + dir.file("s.sock"));
  EXPECT_TRUE(executor.is_running());
  // wait(0) returns at once, false while the executor runs.
  EXPECT_FALSE(executor.wait(0));
  // The host's own hello: sdk python, version 2.0.0, "steps" then "lease".
  executor.stop();
  EXPECT_FALSE(executor.is_running());
  EXPECT_TRUE(executor.wait(0));
  // A second stop and two shutdowns must be harmless.
  executor.stop();
  executor.shutdown();
  executor.shutdown();
  const auto started = std::chrono::steady_clock::now();
  // After shutdown every wait returns true at once; even the largest timeout must not hang, held
  // here to 50 ms.
  EXPECT_TRUE(executor.wait(1000));
  EXPECT_TRUE(executor.wait(std::numeric_limits<uint64_t>::max()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_FALSE(executor.is_running());
}

TEST(AttachedExecutorLifecycle, AWaitWithoutEndSeesTheSchedulerEndTheSession) {
  testing::TempDir dir;
  Listener l = Listener::unix_socket(dir.file("s.sock"));
  std::unique_ptr<Peer> peer;
  std::thread peer_side([&] {
    peer = l.accept();
    peer->expect();
    peer->hello_ack();
  });
  auto pool = std::make_shared<FakePool>();
  AttachedExecutor executor({l.address, {"t"}, 1, {}, {}},
                            [pool](const ExecutorPoolRequest&, std::shared_ptr<ExecutorLink>) { return pool; });
  peer_side.join();
  // now + the largest timeout lies past the clock's range: no deadline,
  // not one already passed.
  auto waited = std::async(std::launch::async, [&] { return executor.wait(std::numeric_limits<uint64_t>::max()); });
  // The wait is still pending after 100 ms.
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  // A Shutdown from the scheduler ends the session, and with it the wait, which returns true.
  peer->send(S{S::Shutdown{}});
  ASSERT_EQ(waited.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_FALSE(executor.is_running());
  // Shutting down after the scheduler ended the session is still allowed.
  executor.shutdown();
}

TEST(AttachedExecutorLifecycle, DefaultIdentityAndHello) {
  testing::TempDir dir;
  Listener l = Listener::unix_socket(dir.file("s.sock"));
  SeenFrame hello;
  std::thread peer_side([&] {
    auto peer = l.accept();
    hello = peer->expect();
    peer->hello_ack();
    // Reads until the executor closes the connection at shutdown, for at most 2 s.
    peer->rest(2000ms);
  });
  auto pool = std::make_shared<FakePool>();
  {
    AttachedExecutor executor({l.address, {"a", "b"}, 3, std::string("tok"), std::nullopt},
                              [pool](const ExecutorPoolRequest&, std::shared_ptr<ExecutorLink>) { return pool; });
    EXPECT_TRUE(executor.executor_id().starts_with("python-executor-"));
    // The default id is the prefix plus 36 characters, the length of a hyphenated UUID text.
    EXPECT_EQ(executor.executor_id().size(), std::string("python-executor-").size() + 36);
    executor.shutdown();
  }
  peer_side.join();
  // With no id given, the hello carries sdk python 2.0.0, both tasks, 3 slots, steps then lease,
  // and the token last.
  EXPECT_TRUE(hello.header.ends_with(R"("sdk":"python","version":"2.0.0","tasks":["a","b"],"slots":3,)"
                                     R"("protocol_version":1,"capabilities":["steps","lease"],"token":"tok"})"))
      << hello.header;
}

}  // namespace
}  // namespace tarvel::executor_test
