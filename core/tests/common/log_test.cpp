/*
 * Tests the logging facade using LogSink doubles. With no sink, every call is dropped before any
 * formatting or argument evaluation. With a sink, a record passes only if its level is within the
 * sink's max_level and enabled() accepts its target. The fixture clears the process-wide sink
 * after each test so state does not carry over. Further cases cover install_log_sink_once keeping
 * a single winner even under a race, sink exceptions and bad format strings being contained, sinks
 * swapped while threads write, and host_logger_name turning each "::" into ".".
 */
#include "common/log.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts how often a value is formatted, to show what the facade skips.
struct Counted {
  int* formats;
};

}  // namespace

// Bumps the shared counter each time fmt formats a Counted, so a count of zero proves the facade
// stopped that call before formatting.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tarvel {
namespace {

constexpr std::string_view kPoller = "tarvel_core::scheduler::poller";

// The defaulted == compares level, target and message, so EXPECT_EQ can compare a whole captured
// vector with the expected one.
struct Record {
  LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

// Stores every written record under a mutex, so records() can be read while writer threads run. It
// takes levels up to max and every target except refused_target.
class CapturingSink : public LogSink {
 public:
  explicit CapturingSink(LogLevel max, std::string refused_target = "")
      : max_(max), refused_target_(std::move(refused_target)) {}
  LogLevel max_level() const override { return max_; }
  // With the default empty refused target, every non-empty target is enabled.
  bool enabled(LogLevel, std::string_view target) const override { return target != refused_target_; }
  void write(LogLevel level, std::string_view target, std::string_view message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({level, std::string(target), std::string(message)});
  }
  // Returns a copy taken under the lock, so the caller compares a stable snapshot rather than a
  // vector still being appended to.
  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  LogLevel max_;
  std::string refused_target_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

class Log : public ::testing::Test {
 protected:
  // Resetting the global sink after each test keeps one test's sink from receiving another test's
  // records.
  void TearDown() override { set_log_sink(nullptr); }
};

// With no sink, the record is dropped before formatting, and TARVEL_LOG does not even evaluate its
// arguments: ++evaluated stays 0, which a plain function call could not achieve, since arguments
// are evaluated before the call.
TEST_F(Log, WithoutSinkNothingIsFormattedOrEvaluated) {
  int formats = 0;
  int evaluated = 0;
  log_error(kPoller, "{}", Counted{&formats});
  TARVEL_LOG(LogLevel::Error, kPoller, "{}", ++evaluated);
  log_write(LogLevel::Error, kPoller, "dropped");
  EXPECT_FALSE(log_enabled(LogLevel::Error));
  EXPECT_EQ(formats, 0);
  EXPECT_EQ(evaluated, 0);
}

TEST_F(Log, SinkReceivesRecordsUpToItsLevelAndForTargetsItTakes) {
  // The sink takes Debug and below, so Trace is the only level above it, and "tarvel_core::noisy"
  // is the one refused target.
  auto sink = std::make_shared<CapturingSink>(LogLevel::Debug, "tarvel_core::noisy");
  set_log_sink(sink);
  int formats = 0;
  log_error(kPoller, "dequeue error for queue {}: {}", "default", 42);
  log_warn("tarvel_core::storage", "[tarvel] {} jobs", 3);
  // Doubled braces are fmt escapes, so the stored message holds single braces.
  log_info(kPoller, "plain text with {{braces}}");
  log_debug(kPoller, "d");
  log_trace(kPoller, "{}", Counted{&formats});               // above the sink's level
  log_error("tarvel_core::noisy", "{}", Counted{&formats});  // target refused
  // log_write takes its message as finished text, so the "{}" is stored literally and not treated
  // as a placeholder.
  log_write(LogLevel::Info, "_tarvel::prefork", "already formatted {}");
  TARVEL_LOG(LogLevel::Warn, kPoller, "macro {}", 7);
  // Both Counted calls were filtered before formatting, one by level and one by target, so the
  // counter stays 0.
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(log_enabled(LogLevel::Debug));
  EXPECT_FALSE(log_enabled(LogLevel::Trace));
  // The order follows the calls. The Trace record and the refused-target record are absent.
  const std::vector<Record> expected = {
      {LogLevel::Error, std::string(kPoller), "dequeue error for queue default: 42"},
      {LogLevel::Warn, "tarvel_core::storage", "[tarvel] 3 jobs"},
      {LogLevel::Info, std::string(kPoller), "plain text with {braces}"},
      {LogLevel::Debug, std::string(kPoller), "d"},
      {LogLevel::Info, "_tarvel::prefork", "already formatted {}"},
      {LogLevel::Warn, std::string(kPoller), "macro 7"},
  };
  EXPECT_EQ(sink->records(), expected);

  // The test still holds the sink, but the facade no longer writes to it, so the count stays at
  // six.
  set_log_sink(nullptr);
  log_error(kPoller, "after removal");
  EXPECT_EQ(sink->records().size(), expected.size());
}

TEST_F(Log, InstallOnceKeepsTheFirstSink) {
  auto first = std::make_shared<CapturingSink>(LogLevel::Info);
  auto second = std::make_shared<CapturingSink>(LogLevel::Trace);
  // A null sink is refused and does not use up the single installation.
  EXPECT_FALSE(install_log_sink_once(nullptr));
  EXPECT_TRUE(install_log_sink_once(first));
  EXPECT_FALSE(install_log_sink_once(second));
  // The level check follows the first sink (Info), not the refused Trace sink.
  EXPECT_FALSE(log_enabled(LogLevel::Debug)) << "the refused sink's level must not apply";
  log_info(kPoller, "x");
  EXPECT_EQ(first->records().size(), 1u);
  EXPECT_TRUE(second->records().empty());
  // A use_count of 1 means only this local still holds the second sink, so the facade kept no copy
  // of it.
  EXPECT_EQ(second.use_count(), 1) << "the refused sink is not kept";
}

// Eight threads race to install a sink, and exactly one install may succeed.
TEST_F(Log, ConcurrentInstallOnceHasExactlyOneWinner) {
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&winners] {
      if (install_log_sink_once(std::make_shared<CapturingSink>(LogLevel::Debug))) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

// Accepts every level and throws from write, so the test can check that the facade contains
// exceptions raised inside a sink.
class ThrowingSink : public LogSink {
 public:
  LogLevel max_level() const override { return LogLevel::Trace; }
  void write(LogLevel, std::string_view, std::string_view) override { throw std::runtime_error("sink down"); }
};

TEST_F(Log, FailuresInsideTheFacadeNeverReachTheCaller) {
  set_log_sink(std::make_shared<ThrowingSink>());
  EXPECT_NO_THROW(log_error(kPoller, "x {}", 1));
  EXPECT_NO_THROW(log_write(LogLevel::Error, kPoller, "x"));
  auto sink = std::make_shared<CapturingSink>(LogLevel::Trace);
  set_log_sink(sink);
  // A bad runtime format string loses the record and nothing else.
  EXPECT_NO_THROW(log_at(LogLevel::Error, kPoller, fmt::runtime("{} {}"), 1));
  // The format error left the sink empty: the record was lost, and nothing else reached it.
  EXPECT_TRUE(sink->records().empty());
}

// Counts writes and flags any write after destruction began.
class CountingSink : public LogSink {
 public:
  explicit CountingSink(std::atomic<long>* total) : total_(total) {}
  // Clearing alive_ here lets write() flag, through EXPECT_TRUE, any record delivered to a sink
  // whose destruction has begun.
  ~CountingSink() override { alive_.store(false); }
  LogLevel max_level() const override { return LogLevel::Info; }
  void write(LogLevel, std::string_view, std::string_view) override {
    EXPECT_TRUE(alive_.load());
    total_->fetch_add(1);
  }

 private:
  std::atomic<bool> alive_{true};
  std::atomic<long>* total_;
};

// Three writers each log 20000 Info records while the main thread replaces the sink 2000 times.
// Every replacement releases the previous sink, yet all 60000 records must arrive, and none may
// reach a dying sink.
TEST_F(Log, SwappingSinksWhileThreadsWriteLosesNoRecord) {
  std::atomic<long> delivered{0};
  set_log_sink(std::make_shared<CountingSink>(&delivered));
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([] {
      for (int i = 0; i < kPerWriter; ++i) log_info(kPoller, "record {}", i);
    });
  }
  for (int i = 0; i < 2000; ++i) set_log_sink(std::make_shared<CountingSink>(&delivered));
  for (auto& t : writers) t.join();
  // long{kWriters} widens before the multiply: 3 * 20000 = 60000.
  EXPECT_EQ(delivered.load(), long{kWriters} * kPerWriter);
}

// Each "::" pair becomes one "." while a lone ":" stays, so in "a:::b" the first two colons pair
// up, giving "a.:b".
TEST(HostLoggerName, ReplacesEveryDoubleColon) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tarvel_core::scheduler::poller", "tarvel_core.scheduler.poller"},
      {"_tarvel::py_queue::worker", "_tarvel.py_queue.worker"},
      {"tarvel", "tarvel"},
      {"", ""},
      {"a:b", "a:b"},
      {"a:::b", "a.:b"},
      {"::a::", ".a."},
  };
  for (const auto& [target, name] : cases) EXPECT_EQ(host_logger_name(target), name) << target;
}

}  // namespace
}  // namespace tarvel
