// One periodic schedule as storage holds it: a named cron expression that the
// scheduler's periodic check turns into one job each time it comes due.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/bytes.h"

namespace tarvel {

struct PeriodicEntry {
  std::string name;                     // unique; the schedule's identity
  std::string task_name;                // task of the jobs it makes
  std::string cron_expr;                // as registered (scheduler/cron.h)
  std::optional<Bytes> args;            // host-serialized; each job's payload
  std::optional<Bytes> kwargs;          // host-serialized; kept, not sent with jobs
  std::string queue;                    // queue of the jobs it makes
  bool enabled = true;                  // false while paused: never due
  std::optional<int64_t> last_run;      // Unix ms of the last firing
  int64_t next_run = 0;                 // Unix ms of the next firing
  std::optional<std::string> timezone;  // IANA name; absent means UTC

  bool operator==(const PeriodicEntry&) const = default;
};

}  // namespace tarvel
