// The archive on Redis beyond what the Archive suite holds every store to:
// the listings over archived:all (pages by score, documents gone or
// unreadable, namespaces, a cursor whose id left the set) and sweeps racing
// each other.
#include "storage/redis_ops/archive.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "common/error.h"
#include "ops/ops_fixture.h"
#include "storage/redis/key_space.h"

namespace tarvel {
namespace {

using ::tarvel::testing::JobPlace;
using ::tarvel::testing::OpsTest;
using ::tarvel::testing::StoreKind;

class RedisArchive : public OpsTest {
 protected:
  const RedisStore& store() const { return storage().redis(); }

  // An archived Complete job with a payload and a result, scored `at`.
  std::string archived(const std::string& id, int64_t at, std::optional<std::string> ns = std::nullopt) const {
    Job j;
    j.id = id;
    j.queue = "q";
    j.task_name = "t";
    j.payload = {1, 2, 3};
    j.result = Bytes{4};
    j.status = JobStatus::Complete;
    j.created_at = 1;
    j.completed_at = at;
    j.namespace_ = std::move(ns);
    probe().put_archived_job(j);
    return id;
  }

  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }

  void del(const std::string& key) const { open_redis_connection(store()).command({"DEL", key}); }
};

using Ids = std::vector<std::string>;

TEST_P(RedisArchive, OffsetPagesReadTheTopScoresAndSkipGoneDocuments) {
  archived("j1", 100, "a");
  archived("j3", 300, "a");
  archived("j2", 200, "b");

  const std::vector<Job> top = redis_list_archived(store(), 2, 0, std::nullopt);
  EXPECT_EQ(ids(top), (Ids{"j3", "j2"}));
  for (const Job& j : top) {
    EXPECT_TRUE(j.payload.empty());
    EXPECT_EQ(j.result, std::nullopt);
  }
  EXPECT_EQ(ids(redis_list_archived(store(), 5, -3, std::nullopt)), (Ids{"j3", "j2", "j1"}));
  EXPECT_TRUE(redis_list_archived(store(), 0, 0, std::nullopt).empty());
  EXPECT_EQ(ids(redis_list_archived(store(), 1, 1, "a")), (Ids{"j1"}));

  // A document gone from under its id: the plain page comes back short, the
  // namespaced scan reads on.
  del(store().keys().archived("j3"));
  EXPECT_EQ(ids(redis_list_archived(store(), 2, 0, std::nullopt)), (Ids{"j2"}));
  EXPECT_EQ(ids(redis_list_archived(store(), 2, 0, "a")), (Ids{"j1"}));
  EXPECT_TRUE(redis_list_archived(store(), 2, 0, "none").empty());

  // A document that does not read fails the listing.
  open_redis_connection(store()).command({"SET", store().keys().archived("j2"), "{"});
  for (const auto& call : {std::function<void()>([&] { redis_list_archived(store(), 2, 0, std::nullopt); }),
                           std::function<void()>([&] { redis_list_archived_after(store(), 2, std::nullopt, "a"); })}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Json);
      EXPECT_TRUE(std::string(e.what()).starts_with("json error: ")) << e.what();
    }
  }
}

TEST_P(RedisArchive, KeysetPagesGoOnPastAGoneCursorAndFillANamespacedPage) {
  archived("a", 500, "n");
  archived("b", 500);
  archived("c", 500, "n");
  archived("d", 400);
  archived("e", 300, "n");

  EXPECT_EQ(ids(redis_list_archived_after(store(), 2, std::nullopt, std::nullopt)), (Ids{"c", "b"}));
  EXPECT_EQ(ids(redis_list_archived_after(store(), 2, KeysetCursor{500, "b"}, std::nullopt)), (Ids{"a", "d"}));
  // "bb" was never archived: the page starts with the ids of its score that
  // sort before it, then the lower scores.
  EXPECT_EQ(ids(redis_list_archived_after(store(), 3, KeysetCursor{500, "bb"}, std::nullopt)),
            (Ids{"b", "a", "d"}));

  // With a namespace, pages of ids are read until the page of jobs is full.
  EXPECT_EQ(ids(redis_list_archived_after(store(), 2, std::nullopt, "n")), (Ids{"c", "a"}));
  EXPECT_EQ(ids(redis_list_archived_after(store(), 2, KeysetCursor{500, "a"}, "n")), (Ids{"e"}));
  // Documents gone: the plain page is short, the namespaced one pages past them.
  del(store().keys().archived("c"));
  del(store().keys().archived("b"));
  EXPECT_EQ(ids(redis_list_archived_after(store(), 2, std::nullopt, std::nullopt)), Ids{});
  EXPECT_EQ(ids(redis_list_archived_after(store(), 2, std::nullopt, "n")), (Ids{"a", "e"}));
}

// Two sweeps at once move and count every job once.
TEST_P(RedisArchive, RacingSweepsCountEveryJobOnce) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> done;
    for (int i = 0; i < 60; ++i) {
      const std::string id = storage_enqueue(storage(), request(), 1).id;
      set_status(id, i % 2 == 0 ? JobStatus::Complete : JobStatus::Dead, 10);
      done.push_back(id);
    }
    uint64_t counts[2] = {0, 0};
    std::latch start(2);
    std::vector<std::thread> sweeps;
    for (uint64_t& count : counts) {
      sweeps.emplace_back([&] {
        start.arrive_and_wait();
        count = redis_archive_old_jobs(store(), 11);
      });
    }
    for (std::thread& t : sweeps) t.join();
    EXPECT_EQ(counts[0] + counts[1], done.size());
    for (const std::string& id : done) ASSERT_TRUE(probe().has_job(JobPlace::Archived, id)) << id;
    EXPECT_EQ(count_jobs(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisArchive, ::testing::Values(StoreKind::Redis),
                         ::tarvel::testing::store_kind_name);

// A namespaced listing with a limit below 1 answers before any connection:
// this store has no server behind it.
TEST(RedisArchiveOffline, NamespacedAndKeysetListingsBelowOneTouchNoServer) {
  const RedisStore nowhere{"tarvel:", parse_redis_url("redis://127.0.0.1:1/"), {}};
  EXPECT_TRUE(redis_list_archived(nowhere, 0, 0, "ns").empty());
  EXPECT_TRUE(redis_list_archived_after(nowhere, 0, std::nullopt, std::nullopt).empty());
  EXPECT_THROW(redis_list_archived(nowhere, 0, 0, std::nullopt), QueueError);
}

}  // namespace
}  // namespace tarvel
