// What a PostgreSQL enqueue costs on the wire: a warm plain enqueue (pool
// connection already open, its statements prepared) is one round trip, the
// checkout probe and search path included; and an idle connection the
// server has closed is replaced inside the call instead of failing it.
#include <gtest/gtest.h>

#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/sql/pg_connection.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "support/test_support.h"

namespace tarvel {
namespace {

EnqueueOptions request(int i) {
  EnqueueOptions o;
  o.task_name = "task";
  o.queue = "q";
  o.payload = Bytes(16, static_cast<uint8_t>(i));
  return o;
}

class PgRoundTrips : public ::testing::Test {
 protected:
  void SetUp() override {
    TARVEL_REQUIRE_PG(url);
    url_ = url;
    schema_ = testing::unique_name("trips");
    // One connection, so every call below uses the same one.
    storage_ = open_pg_storage({url_, schema_, 1, true});
  }

  void TearDown() override {
    storage_.reset();
    if (schema_.empty()) return;
    sql::PgConnection::connect(url_)->run_control("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }

  // Reads the pool connection's own counter; checking it out and back in
  // sends nothing.
  uint64_t round_trips() const {
    PooledConnection conn = storage_->pg().pool->get();
    return dynamic_cast<sql::PgConnection&>(*conn).round_trips();
  }

  int64_t backend_pid() const {
    PooledConnection conn = pg_checkout(storage_->pg());
    return conn->one<int64_t>(sql::Statement{"SELECT pg_backend_pid()::bigint", {}, false});
  }

  std::string url_;
  std::string schema_;
  std::optional<Storage> storage_;
};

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
  sql::PgConnection::connect(url_)->execute(sql::Statement{
      "SELECT pg_terminate_backend($1, 5000)", {sql::SqlValue::int32(static_cast<int32_t>(pid))}, false});
  const Job second = storage_enqueue(*storage_, request(1), now_millis());
  EXPECT_NE(backend_pid(), pid);
  EXPECT_TRUE(storage_get_job(*storage_, first.id, std::nullopt));
  EXPECT_TRUE(storage_get_job(*storage_, second.id, std::nullopt));
  EXPECT_EQ(storage_->pg().pool->state().connections, 1u);
}

}  // namespace
}  // namespace tarvel
