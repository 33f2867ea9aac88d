// Helpers of the job-control suites: jobs with dependencies, tasks, queues
// and namespaces of the test's choosing, and the states a cancel leaves.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "ops/ops_fixture.h"

namespace tarvel::testing {

class JobControlTest : public OpsTest {
 protected:
  static constexpr int64_t kNow = 1'700'000'000'000;

  std::string enqueue(std::vector<std::string> depends_on = {}, std::string task = "task",
                      std::string queue = "q", std::optional<std::string> ns = std::nullopt) {
    EnqueueOptions o = request(std::move(task), std::move(queue));
    o.depends_on = std::move(depends_on);
    o.namespace_ = std::move(ns);
    return storage_enqueue(storage(), std::move(o), now_millis()).id;
  }

  // The job must have left the live jobs as Cancelled at kNow with this error.
  void expect_cancelled(const std::string& id, const std::optional<std::string>& error) const {
    SCOPED_TRACE(id);
    EXPECT_FALSE(live(id));
    const Job j = job(id);
    EXPECT_EQ(j.status, JobStatus::Cancelled);
    EXPECT_EQ(j.completed_at, kNow);
    EXPECT_EQ(j.error, error);
  }

  void expect_pending(const std::string& id) const {
    EXPECT_TRUE(live(id)) << id;
    EXPECT_EQ(job(id).status, JobStatus::Pending) << id;
  }

  static std::string because(const std::string& root) { return "dependency cancelled: " + root; }

  ScopedClockPin clock_{kNow};
};

}  // namespace tarvel::testing
