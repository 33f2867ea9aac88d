#include "common/log.h"

#include <mutex>
#include <utility>

namespace tarvel {
namespace detail {
std::atomic<uint8_t> g_log_max_level{0};
}  // namespace detail

namespace {

// Invariant: g_sink_level is g_sink's max_level() (0 without a sink) and
// g_log_max_level mirrors it; all three change only under g_sink_mutex. The
// mutex is held only to copy or swap the pointer, never across a sink call,
// so a sink may itself log from inside write().
std::mutex g_sink_mutex;
std::shared_ptr<LogSink> g_sink;
uint8_t g_sink_level = 0;

void install_locked(std::shared_ptr<LogSink>& sink) {
  g_sink_level = sink ? static_cast<uint8_t>(sink->max_level()) : 0;
  std::swap(g_sink, sink);
  detail::g_log_max_level.store(g_sink_level, std::memory_order_relaxed);
}

// The installed sink if it takes this record, else nullptr. The level is
// checked again against the sink actually held: it may have been swapped
// since the caller's atomic check.
std::shared_ptr<LogSink> sink_for(LogLevel level, std::string_view target) {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (static_cast<uint8_t>(level) > g_sink_level) return nullptr;
    sink = g_sink;
  }
  if (!sink || !sink->enabled(level, target)) return nullptr;
  return sink;
}

}  // namespace

void set_log_sink(std::shared_ptr<LogSink> sink) {
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    install_locked(sink);
  }
  // `sink` now holds the previous one; it is released here, outside the lock.
}

bool install_log_sink_once(std::shared_ptr<LogSink> sink) {
  if (!sink) return false;
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) return false;
  install_locked(sink);
  return true;
}

void log_write(LogLevel level, std::string_view target, std::string_view message) noexcept {
  if (!log_enabled(level)) return;
  try {
    if (const auto sink = sink_for(level, target)) sink->write(level, target, message);
  } catch (...) {
  }
}

namespace detail {

void log_vformat(LogLevel level, std::string_view target, fmt::string_view format,
                 fmt::format_args args) noexcept {
  try {
    if (const auto sink = sink_for(level, target)) {
      const std::string message = fmt::vformat(format, args);
      sink->write(level, target, message);
    }
  } catch (...) {
  }
}

}  // namespace detail

std::string host_logger_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  size_t i = 0;
  while (i < target.size()) {
    if (target.compare(i, 2, "::") == 0) {
      out.push_back('.');
      i += 2;
    } else {
      out.push_back(target[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace tarvel
