// A log sink that keeps every record, for tests that check what was logged.
// Install it with set_log_sink for the test's duration and remove it after.
#pragma once

#include <fmt/format.h>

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
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(Record{level, std::string(target), std::string(message)});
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
  std::vector<Record> records_;
};

}  // namespace tarvel::testing
