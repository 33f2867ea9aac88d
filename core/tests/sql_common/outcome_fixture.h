// Helpers of the outcome suites: jobs put into the Running state with an
// execution claim by writing the rows directly, as a dispatch leaves them,
// and reads of what an outcome left behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/time.h"
#include "model/attempt_outcome.h"
#include "model/enqueue_options.h"
#include "sql_common/ops_fixture.h"
#include "storage/sql_common/enqueue.h"

namespace tarvel::testing {

class OutcomeTest : public OpsTest {
 protected:
  static constexpr int64_t kNow = 1'700'000'000'000;

  std::string enqueue(std::vector<std::string> depends_on = {},
                      std::optional<std::string> ns = std::nullopt) const {
    EnqueueOptions o = request();
    o.depends_on = std::move(depends_on);
    o.namespace_ = std::move(ns);
    return sql_enqueue(store(), std::move(o), kNow - 1000).id;
  }

  // Marks the job Running on its current attempt and, unless `owner` is
  // absent, writes its claim; returns the attempt as its result carries it.
  AttemptClaim run(const std::string& id, std::optional<std::string> owner = "w1",
                   std::optional<int64_t> epoch = 7) const {
    exec("UPDATE jobs SET status = 1, started_at = 10 WHERE id = " + quoted(id));
    if (owner) {
      exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES (" + quoted(id) +
           ", " + quoted(*owner) + ", 5, " + (epoch ? std::to_string(*epoch) : "NULL") + ")");
    }
    return AttemptClaim{owner.value_or("w1"), static_cast<uint32_t>(job(id).retry_count), epoch};
  }

  bool live(const std::string& id) const {
    return count("SELECT COUNT(*) FROM jobs WHERE id = " + quoted(id)) == 1;
  }

  int64_t claims(const std::string& id) const {
    return count("SELECT COUNT(*) FROM execution_claims WHERE job_id = " + quoted(id));
  }

  // The job as stored, live or archived.
  Job job(const std::string& id) const {
    std::optional<Job> j = sql_get_job(store(), id, std::nullopt);
    EXPECT_TRUE(j) << id;
    return j ? *j : Job{};
  }
};

}  // namespace tarvel::testing
