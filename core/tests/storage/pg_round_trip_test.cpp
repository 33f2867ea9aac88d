// What a PostgreSQL enqueue costs on the wire: a warm plain enqueue (pool
// connection already open, its statements prepared) is one round trip, the
// checkout probe and search path included; and an idle connection the
// server has closed is replaced inside the call instead of failing it.
#include <gtest/gtest.h>

#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/pg_wire_fixture.h"

namespace tarvel {
namespace {

EnqueueOptions request(int i) {
  EnqueueOptions o;
  o.task_name = "task";
  o.queue = "q";
  o.payload = Bytes(16, static_cast<uint8_t>(i));
  return o;
}

using PgRoundTrips = testing::PgWireTest;

TEST_F(PgRoundTrips, AWarmPlainEnqueueIsOneRoundTrip) {
  storage_enqueue(*storage_, request(0), now_millis());  // prepares the insert
  const int64_t pid = backend_pid();
  for (int i = 1; i <= 5; ++i) {
    const uint64_t before = round_trips();
    const Job job = storage_enqueue(*storage_, request(i), now_millis());
    EXPECT_EQ(round_trips() - before, 1u) << "enqueue " << i;
    EXPECT_EQ(storage_get_job(*storage_, job.id, std::nullopt)->payload, request(i).payload);
  }
  EXPECT_EQ(backend_pid(), pid) << "the connection was replaced on the way";
}

TEST_F(PgRoundTrips, AnIdleConnectionTheServerClosedIsReplacedWithinTheCall) {
  const Job first = storage_enqueue(*storage_, request(0), now_millis());
  const int64_t pid = backend_pid();
  terminate_the_pooled_connection();
  const Job second = storage_enqueue(*storage_, request(1), now_millis());
  EXPECT_NE(backend_pid(), pid);
  EXPECT_TRUE(storage_get_job(*storage_, first.id, std::nullopt));
  EXPECT_TRUE(storage_get_job(*storage_, second.id, std::nullopt));
  EXPECT_EQ(storage_->pg().pool->state().connections, 1u);
}

}  // namespace
}  // namespace tarvel
