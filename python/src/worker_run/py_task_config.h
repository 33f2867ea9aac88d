// PyTaskConfig: the worker settings of one registered task, as the host
// builds them and hands them to run_worker.
//
// A plain settings holder: the constructor and the setters convert each value
// to its field type and check nothing else (negative numbers, empty texts and
// any rate text are kept as given); units and meaning are applied when a
// worker starts and copies the record.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::py {

// Field order is the constructor's parameter order and the attribute order.
struct TaskConfigRecord {
  std::string name;
  int32_t max_retries = 3;
  double retry_backoff = 1.0;  // seconds
  int64_t timeout = 300;       // seconds; kept for the host
  int32_t priority = 0;        // kept for the host
  std::optional<std::string> rate_limit;
  std::string queue = "default";  // kept for the host
  std::optional<int32_t> circuit_breaker_threshold;
  std::optional<int64_t> circuit_breaker_window;    // seconds
  std::optional<int64_t> circuit_breaker_cooldown;  // seconds
  std::optional<std::vector<double>> retry_delays;  // seconds per retry
  std::optional<int64_t> max_retry_delay;           // seconds
  std::optional<int32_t> max_concurrent;
  std::optional<int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;
  std::optional<std::string> on_excess;  // "defer" (also when absent) or "drop"
};

// A copy of the record of a PyTaskConfig object, taken under a shared
// borrow. Throws TypeError naming PyTaskConfig for any other object, or the
// borrow error.
TaskConfigRecord task_config_from_host(PyObject* obj);

}  // namespace tarvel::py
