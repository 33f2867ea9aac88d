// The logging facade of the core.
//
// Every record has a level and a target naming the source area that made it,
// written as a path such as "tarvel_core::scheduler::poller". Records go
// nowhere until a sink is installed: the host bridge installs one when the
// host turns logging on, tests install capturing sinks.
//
// Cost: a record above the installed sink's max_level() (or any record while
// no sink is installed) costs one relaxed atomic load; its arguments are not
// formatted, and through TARVEL_LOG not even evaluated. An enabled record is
// formatted with fmt only after the sink's enabled() accepted the target.
//
// Thread-safety: every function here may be called from any thread at any
// time. Installing, replacing or removing the sink is safe while other
// threads write: a writer holds its own reference to the sink for the whole
// write, so a sink is destroyed only after its last write returned (on
// whichever thread dropped the last reference). The facade never throws: a
// failing format or a throwing sink loses that one record.
#pragma once

#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarvel {

// Lower values are more severe; a sink taking level L takes everything <= L.
enum class LogLevel : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  // The most verbose level this sink takes. Read once when the sink is
  // installed, so it must not change afterwards.
  virtual LogLevel max_level() const = 0;
  // A finer filter per target, asked for each record that passed max_level()
  // before the record is formatted. Called from any thread.
  virtual bool enabled(LogLevel level, std::string_view target) const { return true; }
  // Receives one formatted record. Called from any thread, possibly from
  // several at once; the sink does its own locking.
  virtual void write(LogLevel level, std::string_view target, std::string_view message) = 0;
};

// Replaces the process-wide sink; nullptr removes it (records are dropped).
void set_log_sink(std::shared_ptr<LogSink> sink);

// Installs `sink` only if no sink is installed; returns whether it did. Of
// concurrent callers exactly one succeeds.
bool install_log_sink_once(std::shared_ptr<LogSink> sink);

namespace detail {
// 0 while no sink is installed, else the sink's max_level().
extern std::atomic<uint8_t> g_log_max_level;
void log_vformat(LogLevel level, std::string_view target, fmt::string_view format,
                 fmt::format_args args) noexcept;
}  // namespace detail

// Whether a record at `level` would reach the installed sink's max level.
inline bool log_enabled(LogLevel level) {
  return static_cast<uint8_t>(level) <= detail::g_log_max_level.load(std::memory_order_relaxed);
}

// Passes an already formatted message to the sink (if enabled).
void log_write(LogLevel level, std::string_view target, std::string_view message) noexcept;

// Formats and passes a record to the sink (if enabled). Named log_at so that
// it never hides the math log() inside the namespace.
template <typename... T>
void log_at(LogLevel level, std::string_view target, fmt::format_string<T...> format, T&&... args) {
  if (!log_enabled(level)) return;
  detail::log_vformat(level, target, format, fmt::make_format_args(args...));
}

template <typename... T>
void log_error(std::string_view target, fmt::format_string<T...> format, T&&... args) {
  log_at(LogLevel::Error, target, format, std::forward<T>(args)...);
}
template <typename... T>
void log_warn(std::string_view target, fmt::format_string<T...> format, T&&... args) {
  log_at(LogLevel::Warn, target, format, std::forward<T>(args)...);
}
template <typename... T>
void log_info(std::string_view target, fmt::format_string<T...> format, T&&... args) {
  log_at(LogLevel::Info, target, format, std::forward<T>(args)...);
}
template <typename... T>
void log_debug(std::string_view target, fmt::format_string<T...> format, T&&... args) {
  log_at(LogLevel::Debug, target, format, std::forward<T>(args)...);
}
template <typename... T>
void log_trace(std::string_view target, fmt::format_string<T...> format, T&&... args) {
  log_at(LogLevel::Trace, target, format, std::forward<T>(args)...);
}

// The host logger name of a target: every "::" replaced by ".", scanning
// left to right ("tarvel_core::storage" -> "tarvel_core.storage").
std::string host_logger_name(std::string_view target);

}  // namespace tarvel

// Like tarvel::log_at, but the arguments are evaluated only when the level
// is enabled: TARVEL_LOG(LogLevel::Debug, kTarget, "claimed {}", expensive()).
#define TARVEL_LOG(level, target, ...)                                              \
  do {                                                                              \
    if (::tarvel::log_enabled(level)) ::tarvel::log_at(level, target, __VA_ARGS__); \
  } while (0)
