// One task's circuit breaker as storage holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvel {

// Breaker states as stored in CircuitBreakerState::state.
inline constexpr int32_t kBreakerClosed = 0;
inline constexpr int32_t kBreakerOpen = 1;
inline constexpr int32_t kBreakerHalfOpen = 2;

// One task's circuit breaker. The defaults of the last five fields are also
// what a stored document without them reads as.
struct CircuitBreakerState {
  std::string task_name;
  int32_t state = kBreakerClosed;
  int32_t failure_count = 0;
  std::optional<int64_t> last_failure_at;
  std::optional<int64_t> opened_at;
  std::optional<int64_t> half_open_at;
  int32_t threshold = 0;
  int64_t window_ms = 0;
  int64_t cooldown_ms = 0;
  int32_t half_open_max_probes = 5;
  double half_open_success_rate = 0.8;
  int32_t half_open_probe_count = 0;
  int32_t half_open_success_count = 0;
  int32_t half_open_failure_count = 0;

  bool operator==(const CircuitBreakerState&) const = default;
};

}  // namespace tarvel
