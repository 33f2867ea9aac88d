// A store handle inherited across fork(): parent and child enqueue and read
// back their own jobs at the same time, each on connections of its own. The
// parent marks every connection of its pool with a temporary table (private
// to one connection on both stores) before forking; the child must never
// see the mark, and the parent must still find it afterwards (the child did
// not close or end the parent's sessions). The child also lets go of the
// inherited pool, whose maintenance thread it does not have.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/time.h"
#include "model/enqueue_options.h"
#include "storage/storage_ops.h"
#include "support/processes.h"
#include "support/sql_only.h"

namespace tarvel {
namespace {

using testing::StoreKind;

constexpr int kRounds = 300;

class ForkedStore : public testing::SqlStoreTest {
 protected:
  static EnqueueOptions request(const std::string& who, int i) {
    EnqueueOptions o;
    o.task_name = who;
    o.queue = "q";
    const std::string text = who + "-" + std::to_string(i);
    o.payload = Bytes(text.begin(), text.end());
    return o;
  }

  // Enqueues and reads back `kRounds` jobs; returns what went wrong, if
  // anything (the child cannot use the test's assertions).
  std::string enqueue_and_read_back(const std::string& who) const {
    try {
      for (int i = 0; i < kRounds; ++i) {
        const EnqueueOptions o = request(who, i);
        const Job job = storage_enqueue(storage(), o, now_millis());
        const std::optional<Job> back = storage_get_job(storage(), job.id, std::nullopt);
        if (!back) return who + ": job " + job.id + " not found";
        if (back->task_name != who || back->payload != o.payload) return who + ": read back another job";
      }
    } catch (const std::exception& e) {
      return who + ": " + e.what();
    }
    return {};
  }

  std::string mark_exists_query() const {
    return pg() ? "SELECT COUNT(*) FROM pg_class WHERE oid = to_regclass('pg_temp.inherited')"
                : "SELECT COUNT(*) FROM sqlite_temp_master WHERE name = 'inherited'";
  }

  int64_t marked() const {
    PooledConnection conn = store().checkout();
    return conn->one<int64_t>(sql::Statement{mark_exists_query(), {}, false});
  }
};

TEST_P(ForkedStore, ParentAndChildEachUseConnectionsOfTheirOwn) {
#if defined(__SANITIZE_THREAD__)
  // The child's commits can pass the log size at which the file's
  // checkpoint thread starts, and ThreadSanitizer ends a child of a
  // threaded process as it starts a thread.
  if (!pg()) GTEST_SKIP() << "ThreadSanitizer ends a child forked from a threaded process as it starts a thread";
#endif
  {
    // Every connection the pool can hold, checked out at once, marked.
    const uint32_t size =
        pg() ? storage().pg().pool->settings().max_size : storage().sqlite_pool().settings().max_size;
    std::vector<PooledConnection> all;
    for (uint32_t i = 0; i < size; ++i) {
      all.push_back(store().checkout());
      all.back()->execute(sql::Statement{"CREATE TEMP TABLE inherited (x INTEGER)", {}, false});
    }
  }
  ASSERT_EQ(marked(), 1);

  const pid_t child = testing::fork_child([&] {
    std::string problem = enqueue_and_read_back("child");
    if (problem.empty()) {
      try {
        if (marked() != 0) problem = "child: used a connection of its parent";
      } catch (const std::exception& e) {
        problem = std::string("child: ") + e.what();
      }
    }
    close_store();  // the inherited pool goes away here
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    return problem.empty() ? 0 : 1;
  });
  ASSERT_GE(child, 0);
  EXPECT_EQ(enqueue_and_read_back("parent"), "");
  EXPECT_EQ(testing::wait_child(child), 0) << "the child failed";

  EXPECT_EQ(marked(), 1) << "the parent's connection was replaced";
  PooledConnection conn = store().checkout();
  for (const std::string who : {"parent", "child"}) {
    EXPECT_EQ(conn->one<int64_t>(
                  sql::Statement{"SELECT COUNT(*) FROM jobs WHERE task_name = '" + who + "'", {}, false}),
              kRounds)
        << who;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ForkedStore, ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres),
                         testing::store_kind_name);

}  // namespace
}  // namespace tarvel
