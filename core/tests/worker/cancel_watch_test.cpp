// The cancel watch on every store: one read of the jobs a scheduler holds,
// each flagged attempt handed to the pool once, an attempt the request did
// not reach offered again, and a later attempt of a flagged job reached too.
#include "worker/cancel_watch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "scheduler/scheduler_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel::testing {
namespace {

class CancelWatchTest : public SchedulerTest {
 protected:
  // A held job: Running in the store and in the scheduler's in-flight set.
  std::string hold(Scheduler& s, int32_t attempt = 0) {
    const std::string id = add();
    set_running(id);
    s.track_in_flight(id, "task", attempt, std::nullopt);
    return id;
  }

  // The deliveries made, and the jobs whose attempt is not running yet.
  std::vector<std::pair<std::string, int32_t>> delivered_;
  std::set<std::string> not_started_;

  CancelDelivery delivery() {
    return [this](const std::string& job_id, int32_t attempt) {
      if (not_started_.contains(job_id)) return false;
      delivered_.emplace_back(job_id, attempt);
      return true;
    };
  }
};

TEST_P(CancelWatchTest, EachFlaggedAttemptIsReachedOnceWhileHeld) {
  std::unique_ptr<Scheduler> s = make();
  CancelWatch watch(*s, delivery());
  EXPECT_EQ(watch.poll(), 0u);  // nothing held: nothing read

  const std::string asked = hold(*s);
  const std::string quiet = hold(*s);
  const std::string waiting = hold(*s);
  EXPECT_EQ(watch.poll(), 0u);
  ASSERT_TRUE(storage_request_cancel(storage(), asked, std::nullopt));
  ASSERT_TRUE(storage_request_cancel(storage(), waiting, std::nullopt));
  not_started_.insert(waiting);

  EXPECT_EQ(watch.poll(), 1u);
  EXPECT_EQ(watch.poll(), 0u);  // delivered already
  not_started_.clear();         // the waiting job's attempt started
  EXPECT_EQ(watch.poll(), 1u);
  EXPECT_EQ(delivered_, (std::vector<std::pair<std::string, int32_t>>{{asked, 0}, {waiting, 0}}));

  // The attempt ends and the job is retried on this worker: the request,
  // kept by the retry, reaches the next attempt as well.
  s->release_in_flight(asked);
  EXPECT_EQ(watch.poll(), 0u);
  s->track_in_flight(asked, "task", 1, std::nullopt);
  EXPECT_EQ(watch.poll(), 1u);
  EXPECT_EQ(delivered_.back(), (std::pair<std::string, int32_t>{asked, 1}));
  EXPECT_TRUE(logged("[tarvel] Task task[" + asked + "] was asked to stop; the request reached attempt 2"));
  EXPECT_FALSE(logged(quiet));
}

INSTANTIATE_TEST_SUITE_P(Stores, CancelWatchTest, ::testing::ValuesIn(kStoreKinds), store_kind_name);

}  // namespace
}  // namespace tarvel::testing
