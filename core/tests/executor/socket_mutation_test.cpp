// Seeded mutations of a recorded scheduler transcript, sent over a Unix
// socket and over TCP to a running executor whose pool succeeds at once.
// Every round must end within a bound, give each job taken one outcome and
// each other job frame a decline, and warn once per unknown frame type.
//
// The seed is printed; TARVEL_WIRE_MUTATION_SEED replays one and
// TARVEL_WIRE_MUTATION_ROUNDS runs longer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "scripted_peer.h"
#include "worker/step_snapshot.h"

namespace tarvel::executor_test {
namespace {

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// What a scheduler sent after the handshake in a recorded session.
std::string transcript() {
  MemoryByteWriter w;
  auto frame = [&](const SchedulerMessage& m, std::string_view payload = {}) {
    EXPECT_FALSE(write_scheduler_frame(
        w, m, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())));
  };
  frame(job_frame("j1", 3, "L1"), "abc");
  const Bytes snapshot =
      build_step_snapshot({StepRecord{"j2", 0, "fetch", StepKind::Run, bytes_of("r0"), std::nullopt, 7}});
  frame(S{S::JobSteps{"j2", snapshot.size()}}, text_of(snapshot));
  frame(job_frame("j2", 0, "L2", {"mw"}));
  frame(S{S::StepAck{"j1", 0, false, false, std::nullopt, std::string("no"), StepFailureClass::Permanent}});
  frame(S{S::Cancel{"j1"}});
  w.append("{\"type\":\"metrics\",\"payload_len\":4}\nwxyz");
  w.append("[\"cancel\",\"j2\"]\n");
  frame(job_frame("j3", 1), "z");
  frame(S{S::HelloAck{"again", 1, {}}});
  w.append("{\"type\":\"metrics\"}\n");
  frame(job_frame("j4", 0));
  w.flush_buffer();
  return w.stream();
}

std::string mutate(std::string bytes, std::mt19937_64& rng) {
  auto below = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  for (size_t m = 1 + below(3); m > 0 && !bytes.empty(); --m) {
    const size_t at = below(bytes.size());
    switch (below(6)) {
      case 0:  // a bit flipped
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
        break;
      case 1:  // bytes inserted
        bytes.insert(at, std::string(1 + below(4), static_cast<char>(below(256))));
        break;
      case 2:  // a run deleted
        bytes.erase(at, 1 + below(16));
        break;
      case 3:  // cut short
        bytes.resize(at);
        break;
      case 4: {  // a run repeated elsewhere
        const std::string run = bytes.substr(at, 1 + below(64));
        bytes.insert(below(bytes.size()), run);
        break;
      }
      default: {  // a digit changed (lengths, counts)
        const size_t digit = bytes.find_first_of("0123456789", at);
        if (digit != std::string::npos) bytes[digit] = static_cast<char>('0' + below(10));
        break;
      }
    }
  }
  return bytes;
}

TEST(SocketMutation, ExecutorSurvivesMutatedSchedulerStreams) {
  const uint64_t seed = env_number("TARVEL_WIRE_MUTATION_SEED", std::random_device{}());
  const uint64_t rounds = env_number("TARVEL_WIRE_MUTATION_ROUNDS", 150);
  std::cout << "mutation seed: " << seed << " (TARVEL_WIRE_MUTATION_SEED), rounds: " << rounds << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::string recorded = transcript();

  for (uint64_t round = 0; round < rounds; ++round) {
    const std::string sent = round == 0 ? recorded : mutate(recorded, rng);
    SCOPED_TRACE(::testing::Message() << "round " << round << " of seed " << seed);
    LogCapture capture;
    ExecutorConfig config = test_config(2);
    config.write_timeout = 500ms;
    Harness h(config, {"side_channel", "steps"}, round % 2 == 1, true);
    h.peer->send_raw(sent);
    h.peer->shutdown_write();
    // The stream's end (or its first bad frame) ends the session.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(executor_wait(*h.handle, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    h.finish();
    std::vector<SeenFrame> frames = h.peer->rest(5000ms);

    size_t successes = 0;
    std::map<std::string, size_t> declines;
    for (const SeenFrame& f : frames) {
      if (f.type() == "success") ++successes;
      if (const auto* fail = std::get_if<E::Failure>(&f.message.value)) {
        EXPECT_TRUE(fail->error.starts_with("executor did not run ")) << fail->error;
        ++declines[fail->job_id];
      }
      EXPECT_TRUE(f.type() == "success" || f.type() == "failure" || f.type() == "heartbeat") << f.header;
    }
    // Each attempt the pool took got one outcome, unless a later attempt of
    // its job was reported first; a decline is the only other answer a job
    // frame gets.
    EXPECT_EQ(successes + capture.count("which it no longer runs (an older attempt)"), h.pool->taken().size());
    EXPECT_EQ(h.link->in_flight(), 0u);
    std::map<std::string, size_t> warned;
    for (const std::string& line : capture.log->lines()) {
      const size_t at = line.find("scheduler sent a '");
      if (at != std::string::npos) ++warned[line.substr(at, line.find("' frame", at) - at)];
    }
    for (const auto& [type, n] : warned) EXPECT_EQ(n, 1u) << type;
    if (round == 0) {
      // The recording itself: four jobs run, two cancels, one warning.
      EXPECT_EQ(successes, 4u);
      EXPECT_TRUE(declines.empty());
      EXPECT_EQ(h.pool->cancels(), (std::vector<std::string>{"j1", "j2"}));
      EXPECT_EQ(warned.size(), 1u);
      EXPECT_EQ(capture.count("received a handshake frame mid-stream"), 1u);
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace tarvel::executor_test
