// A log sink that keeps every record, for tests that check what was logged.
// Install it with set_log_sink for the test's duration and remove it after.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace tarvel::testing {

class CapturedLog : public LogSink {
 public:
  struct Record {
    LogLevel level;
    std::string target;
    std::string message;
  };

  explicit CapturedLog(LogLevel max = LogLevel::Trace) : max_(max) {}

  LogLevel max_level() const override { return max_; }
  void write(LogLevel level, std::string_view target, std::string_view message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(Record{level, std::string(target), std::string(message)});
    }
    written_.notify_all();
  }

  // Waits until a line ("{target} {message}") holding `text` has been
  // logged, for at most `limit`; answers whether one was.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return written_.wait_for(lock, limit, [&] {
      for (const Record& r : records_) {
        if ((r.target + " " + r.message).find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Every record as "{target} {message}", in logging order.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Record& r : records_) out.push_back(r.target + " " + r.message);
    return out;
  }

  // Every record as "{level number} {target} {message}", in logging order.
  std::vector<std::string> leveled_lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Record& r : records_) {
      out.push_back(fmt::format("{} {} {}", static_cast<int>(r.level), r.target, r.message));
    }
    return out;
  }

 private:
  const LogLevel max_;
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<Record> records_;  // guarded by mutex_
};

}  // namespace tarvel::testing
