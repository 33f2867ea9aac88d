// A job the scheduler sends again while an earlier attempt is still out:
// counted in flight once, reported once under its newest lease, and that
// lease kept while the other attempt is out so the pool refuses its frames.
#include <gtest/gtest.h>

#include "scripted_peer.h"

namespace tarvel::executor_test {
namespace {

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return check();
}

std::string success_of(const std::string& lease) {
  return R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":1,"lease":")" + lease +
         R"("})";
}

TEST(ExecutorRedispatch, AJobSentAgainIsCountedOnceAndItsNewLeaseOutlivesTheReport) {
  Harness h(test_config(2));
  h.peer->send(job_frame("j", 0, "A"));
  h.pool->taken(1);
  h.peer->send(job_frame("j", 0, "B"));
  h.pool->taken(2);
  EXPECT_EQ(h.link->in_flight(), 1u);
  EXPECT_EQ(h.link->free_slots(), 1u);

  h.pool->report(JobSucceeded{"j", "t", std::nullopt, 1, std::nullopt});
  EXPECT_EQ(h.peer->expect().header, success_of("B"));
  EXPECT_TRUE(eventually([&] { return h.link->in_flight() == 0; }));
  EXPECT_EQ(h.link->free_slots(), 2u);
  // The first attempt is still out: the pool must go on refusing lease A.
  EXPECT_EQ(h.link->leases()->get("j"), "B");
  EXPECT_EQ(h.pool->lease_table(), h.link->leases());

  // An outcome of that attempt that gets through all the same is dropped:
  // the job was reported. With no attempt out any more its lease goes.
  h.pool->report(JobSucceeded{"j", "t", std::nullopt, 1, std::nullopt});
  EXPECT_TRUE(eventually([&] { return !h.link->leases()->get("j"); }));
  EXPECT_FALSE(h.peer->next(100ms));
  EXPECT_EQ(h.link->in_flight(), 0u);

  // Sent again after everything was reported: a job like any other.
  h.peer->send(job_frame("j", 0, "C"));
  h.pool->taken(3);
  EXPECT_EQ(h.link->in_flight(), 1u);
  h.pool->report(JobSucceeded{"j", "t", std::nullopt, 1, std::nullopt});
  EXPECT_EQ(h.peer->expect().header, success_of("C"));
  EXPECT_TRUE(eventually([&] { return h.link->in_flight() == 0; }));
  EXPECT_FALSE(h.link->leases()->get("j"));
}

// The job is forgotten before its outcome goes out, so the lease of a
// dispatch the scheduler sends on reading the outcome is never removed by
// that report.
TEST(ExecutorRedispatch, AJobSentAgainAsSoonAsItsOutcomeArrivesKeepsItsNewLease) {
  Harness h;
  for (int round = 0; round < 200; ++round) {
    const std::string lease = "L" + std::to_string(round);
    h.peer->send(job_frame("j", 0, lease));
    h.pool->taken(static_cast<size_t>(round) + 1);
    h.pool->report(JobSucceeded{"j", "t", std::nullopt, 1, std::nullopt});
    ASSERT_EQ(h.peer->expect().header, success_of(lease));
  }
  EXPECT_TRUE(eventually([&] { return h.link->in_flight() == 0; }));
  EXPECT_FALSE(h.link->leases()->get("j"));
}

}  // namespace
}  // namespace tarvel::executor_test
