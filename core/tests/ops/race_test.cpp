// Two handles on one store (connections of their own, as two processes
// have) race on the same unique key and on the same debounce key: each race
// ends with exactly one job, which both callers get back. An enqueue racing
// a cancel of its dependency never leaves the new job waiting forever.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/error.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "ops/ops_fixture.h"
#include "support/two_together.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::JobPlace;
using ::tarvel::testing::OpsTest;

class Races : public OpsTest {
 protected:
  // Runs `call(store)` on two threads, one per handle, released together.
  template <class Call>
  auto race(Call call) {
    const Storage other = open_again();
    const Storage stores[2] = {storage(), other};
    using Result = decltype(call(stores[0]));
    std::optional<Result> results[2];
    testing::run_two_together([&](int i) { results[i] = call(stores[i]); });
    return std::make_pair(results[0], results[1]);
  }
};

TEST_P(Races, SameUniqueKeyEndsWithOneJob) {
  for (int round = 0; round < 10; ++round) {
    EnqueueOptions o = request();
    o.unique_key = "race-" + std::to_string(round);
    auto [a, b] = race([&](const Storage& s) { return storage_enqueue_unique(s, o, now_millis()); });
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->first.id, b->first.id);
    EXPECT_NE(a->second, b->second);     // one inserted, one found it
    EXPECT_EQ(count_jobs(), round + 1);  // one job per key
  }
}

TEST_P(Races, SameDebounceKeyEndsWithOneJob) {
  DebounceOptions d;
  d.window_ms = 1000;
  d.max_wait_ms = 5000;
  for (int round = 0; round < 10; ++round) {
    EnqueueOptions o = request();
    o.debounce_key = "race-" + std::to_string(round);
    auto [a, b] = race([&](const Storage& s) { return storage_enqueue_debounced(s, o, d, now_millis()); });
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(count_jobs(), round + 1);  // one job per key
  }
}

TEST_P(Races, EnqueueRacingACancelOfItsDependencyNeverLeavesItWaiting) {
  const Storage other = open_again();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string dependency = storage_enqueue(storage(), request(), now_millis()).id;
    EnqueueOptions o = request();
    o.depends_on = {dependency};
    std::optional<std::string> enqueued;  // empty: refused, the cancel came first
    bool cancelled = false;
    std::string errors[2];
    std::latch start(2);
    std::thread enqueuer([&] {
      start.arrive_and_wait();
      try {
        enqueued = storage_enqueue(storage(), o, now_millis()).id;
      } catch (const QueueError& e) {
        if (e.kind() != QueueErrorKind::DependencyNotFound) errors[0] = e.what();
      }
    });
    std::thread canceller([&] {
      start.arrive_and_wait();
      try {
        cancelled = storage_cancel_job(other, dependency, std::nullopt, now_millis());
      } catch (const std::exception& e) {
        errors[1] = e.what();
      }
    });
    enqueuer.join();
    canceller.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    EXPECT_TRUE(cancelled);
    if (!enqueued) continue;
    // The cancel's cascade found the new edge: the job does not wait forever.
    EXPECT_FALSE(live(*enqueued));
    EXPECT_TRUE(probe().has_job(JobPlace::Archived, *enqueued));
    const Job j = job(*enqueued);
    EXPECT_EQ(j.status, JobStatus::Cancelled);
    EXPECT_EQ(j.error, "dependency cancelled: " + dependency);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, Races, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
