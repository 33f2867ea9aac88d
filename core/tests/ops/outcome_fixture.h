// Helpers of the outcome suites: jobs put into the Running state with an
// execution claim, as a dispatch leaves them, and reads of what an outcome
// left behind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/attempt_outcome.h"
#include "model/enqueue_options.h"
#include "ops/ops_fixture.h"

namespace tarvel::testing {

class OutcomeTest : public OpsTest {
 protected:
  static constexpr int64_t kNow = 1'700'000'000'000;

  std::string enqueue(std::vector<std::string> depends_on = {},
                      std::optional<std::string> ns = std::nullopt) const {
    EnqueueOptions o = request();
    o.depends_on = std::move(depends_on);
    o.namespace_ = std::move(ns);
    return storage_enqueue(storage(), std::move(o), kNow - 1000).id;
  }

  // Marks the job Running on its current attempt and, unless `owner` is
  // absent, gives it a claim; returns the attempt as its result carries it.
  AttemptClaim run(const std::string& id, std::optional<std::string> owner = "w1",
                   std::optional<int64_t> epoch = 7) const {
    set_running(id);
    if (owner) probe().put_claim(ClaimRecord{id, *owner, epoch, 5});
    return AttemptClaim{owner.value_or("w1"), static_cast<uint32_t>(job(id).retry_count), epoch};
  }

  int64_t claims(const std::string& id) const { return probe().count_of_job(Record::Claim, id); }
};

}  // namespace tarvel::testing
