// Helpers of the purge suites: dead letters and archived jobs written
// straight into the store with the instants and time-to-live a case needs,
// and the error, log line and metric of a job stamped at one instant.
#pragma once

#include <optional>
#include <string>

#include "ops/ops_fixture.h"
#include "support/dead_letter_sample.h"

namespace tarvel::testing {

class PurgeTest : public OpsTest {
 public:
  void dead(const std::string& id, int64_t failed_at, std::optional<int64_t> ttl = std::nullopt) const {
    DeadJobEntry e = sample_dead_letter(id, failed_at);
    e.result_ttl_ms = ttl;
    probe().put_dead_letter(e);
  }

  void archived(const std::string& id, JobStatus status, std::optional<int64_t> completed_at,
                std::optional<int64_t> ttl = std::nullopt) const {
    Job j;
    j.id = id;
    j.queue = "q";
    j.task_name = "t";
    j.payload = Bytes{1};
    j.status = status;
    j.completed_at = completed_at;
    j.result_ttl_ms = ttl;
    probe().put_archived_job(j);
  }

  // An error row, a log line and a metric of `job_id`, each stamped `at`.
  void history(const std::string& job_id, int64_t at) const {
    storage_record_job_error(storage(), job_id, 1, "e", std::nullopt, at);
    storage_write_task_log(storage(), job_id, "t", "info", "m", std::nullopt, std::nullopt, at);
    storage_record_task_metric(storage(), "t", job_id, 1, 0, true, std::nullopt, at);
  }
};

}  // namespace tarvel::testing
