// Scheduler suites over a real store of every kind, a pinned clock and a
// pinned random source. Jobs are enqueued and read back through the
// storage_* operations; what no operation arranges or reads goes through
// the store probe (support/store_probe.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/clock.h"
#include "common/rng.h"
#include "ops/ops_fixture.h"
#include "scheduler/scheduler.h"
#include "storage/storage_ops.h"
#include "support/captured_log.h"

namespace tarvel::testing {

class SchedulerTest : public OpsTest {
 protected:
  static constexpr int64_t kNow = 1'700'000'000'000;

  void SetUp() override {
    OpsTest::SetUp();
    log_ = std::make_shared<CapturedLog>();
    set_log_sink(log_);
  }
  void TearDown() override {
    set_log_sink(nullptr);
    OpsTest::TearDown();
  }

  std::unique_ptr<Scheduler> make(SchedulerSettings settings = {}, std::vector<std::string> queues = {"q"},
                                  std::optional<std::string> ns = std::nullopt,
                                  std::optional<std::string> owner = std::nullopt) {
    SchedulerEnv env;
    env.clock = &clock_;
    env.random = &random_;
    env.owner_id = std::move(owner);
    return std::make_unique<Scheduler>(std::move(settings), storage(), std::move(queues), std::move(ns), env);
  }

  // A due job of `task` on `queue`.
  std::string add(std::string task = "task", std::string queue = "q", int32_t max_retries = 3,
                  int64_t timeout_ms = 300000) {
    EnqueueOptions o = request(std::move(task), std::move(queue));
    o.max_retries = max_retries;
    o.timeout_ms = timeout_ms;
    return storage_enqueue(storage(), std::move(o), kNow - 1000).id;
  }

  int64_t claims_of(const std::string& id) const { return probe().count_of_job(Record::Claim, id); }
  std::optional<std::string> holder_of(const std::string& id) const {
    std::optional<ClaimOwnerRow> row = storage_get_execution_claim(storage(), id);
    return row ? std::optional<std::string>(row->worker_id) : std::nullopt;
  }
  // Whether the job is Pending and due `lo` to `hi` ms after kNow.
  void expect_pending_in(const std::string& id, int64_t lo, int64_t hi) const {
    const Job j = job(id);
    EXPECT_EQ(j.status, JobStatus::Pending) << id;
    EXPECT_GE(j.scheduled_at, kNow + lo) << id;
    EXPECT_LE(j.scheduled_at, kNow + hi) << id;
  }
  bool logged(const std::string& text) const {
    for (const std::string& line : log_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  ManualClock clock_{kNow};
  FixedRandom random_{0};
  std::shared_ptr<CapturedLog> log_;
};

}  // namespace tarvel::testing
