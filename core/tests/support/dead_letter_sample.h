// One dead-letter entry for the tests that need some entry to start from:
// the job's fields and the error set, each to a value of its own; no
// time-to-live, metadata, notes, namespace, origin or retry line. A test
// sets on it what its case is about.
#pragma once

#include <cstdint>
#include <string>

#include "model/records.h"

namespace tarvel::testing {

inline DeadJobEntry sample_dead_letter(std::string id, int64_t failed_at = 1000) {
  DeadJobEntry e;
  e.id = std::move(id);
  e.original_job_id = "orig-" + e.id;
  e.queue = "q";
  e.task_name = "task";
  e.payload = {7, 8, 9};
  e.error = "boom";
  e.retry_count = 3;
  e.failed_at = failed_at;
  e.priority = 4;
  e.max_retries = 5;
  e.timeout_ms = 6000;
  return e;
}

}  // namespace tarvel::testing
