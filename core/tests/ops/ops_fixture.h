// Helpers of the operation suites, on every store: small requests, the job
// as stored, and a job's state arranged in place through the probe.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "model/enqueue_options.h"
#include "model/job.h"
#include "storage/storage_ops.h"
#include "support/store_fixture.h"

namespace tarvel::testing {

class OpsTest : public StoreTest {
 protected:
  static EnqueueOptions request(std::string task = "task", std::string queue = "q") {
    EnqueueOptions o;
    o.task_name = std::move(task);
    o.queue = std::move(queue);
    o.payload = {1, 2, 3};
    o.max_retries = 3;
    o.timeout_ms = 300000;
    return o;
  }

  // The job as stored, live or archived.
  Job job(const std::string& id) const {
    std::optional<Job> j = storage_get_job(storage(), id, std::nullopt);
    EXPECT_TRUE(j) << id;
    return j ? *j : Job{};
  }

  bool live(const std::string& id) const { return probe().has_job(JobPlace::Live, id); }
  int64_t count_jobs() const { return probe().count_jobs(JobPlace::Live); }

  // Changes fields of a live job in place.
  void edit_job(const std::string& id, const std::function<void(Job&)>& change) const {
    Job j = job(id);
    change(j);
    probe().rewrite_job(j);
  }

  // Sets a live job's status (and completed_at) in place.
  void set_status(const std::string& id, JobStatus status,
                  std::optional<int64_t> completed_at = std::nullopt) const {
    edit_job(id, [&](Job& j) {
      j.status = status;
      j.completed_at = completed_at;
    });
  }

  // Marks a live job Running, started at 10, without a claim.
  void set_running(const std::string& id) const {
    edit_job(id, [](Job& j) {
      j.status = JobStatus::Running;
      j.started_at = 10;
    });
  }

  // Finishes a live job and moves it to the archive, as an outcome does.
  Job finish(const std::string& id, JobStatus status, int64_t completed_at = 1000) const {
    return probe().finish_job(id, status, completed_at);
  }

  // Gives a job an execution claim, as a dispatch would.
  void claim(const std::string& id) const { probe().put_claim(ClaimRecord{id, "w", 1, 1}); }
};

}  // namespace tarvel::testing
