// The worker registry, task logs and task metrics on every store, with
// pinned instants: re-registration, heartbeats, the liveness split at
// 30000 ms, and the namespace, window, filter and order rules of the reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"

namespace tarvel {
namespace {

using ::tarvel::testing::OpsTest;
using Ids = std::vector<std::string>;

// A pinned instant in milliseconds that every case offsets from, so no outcome depends on the
// clock.
constexpr int64_t kT = 1'700'000'000'000;
// How long a worker stays live after its last heartbeat.
constexpr int64_t kLivenessMs = 30000;

// Every field of the registration carries a value of its own, so a later bare registration can
// show that none of them survives.
WorkerRegistration full_registration(const std::string& id) {
  return WorkerRegistration{id,     "a,b", "tags",    "res",    "health", 4,
                            "host", 4242,  "prefork", "python", "2.0.0",  "fp"};
}

// Only the id, the queues and the thread count are set; every other field keeps its default, which
// the expected row after re-registration mirrors.
WorkerRegistration bare_registration(const std::string& id) {
  WorkerRegistration r;
  r.worker_id = id;
  r.queues = "q";
  r.threads = 1;
  return r;
}

// Returns a sorted copy, for comparing answers whose order the store does not fix.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

class Registry : public OpsTest {
 protected:
  // Finds the worker through the full listing and returns nothing when the id is not registered.
  std::optional<WorkerRow> worker(const std::string& id) const {
    for (WorkerRow& w : storage_list_workers(storage())) {
      if (w.worker_id == id) return std::move(w);
    }
    return std::nullopt;
  }
  // Writes a log line with no extra data, under `scope`, stamped `at`.
  void log(const std::string& job, const std::string& task, const std::string& level, int64_t at,
           const NamespaceScope& scope, const std::string& message = "m") {
    storage_write_task_log(storage(), job, task, level, message, std::nullopt, scope, at);
  }
  static Ids messages(const std::vector<TaskLogRow>& rows) {
    Ids out;
    for (const TaskLogRow& r : rows) out.push_back(r.message);
    return out;
  }
};

// The first registration at kT sets both the heartbeat and the start instant, which is why kT
// appears twice in the expected row.
TEST_P(Registry, RegistrationAgainRestartsTheRecordWhole) {
  storage_register_worker(storage(), full_registration("w1"), kT);
  storage_set_worker_status(storage(), "w1", true);
  EXPECT_EQ(worker("w1"), (WorkerRow{"w1", kT, "a,b", "draining", "tags", "res", "health", 4, kT, "host",
                                     4242, "prefork", "python", "2.0.0", "fp"}));

  // Again, with only the required values: nothing of the first survives.
  storage_register_worker(storage(), bare_registration("w1"), kT + 100);
  // The start instant follows the second registration, so registering again restarts the record
  // rather than merging into it.
  WorkerRow expected;
  expected.worker_id = "w1";
  expected.last_heartbeat = kT + 100;
  expected.queues = "q";
  expected.status = "active";
  expected.threads = 1;
  expected.started_at = kT + 100;
  // The Redis record keeps an absent process id as 0.
  if (kind() == ::tarvel::testing::StoreKind::Redis) expected.pid = 0;
  EXPECT_EQ(worker("w1"), expected);
  EXPECT_EQ(storage_list_workers(storage()).size(), 1u);
}

// A heartbeat with health text stores it; one without clears any stored health, and it moves the
// last heartbeat either way.
TEST_P(Registry, HeartbeatsStatusAndUnknownIds) {
  storage_register_worker(storage(), bare_registration("w1"), kT);
  EXPECT_TRUE(storage_worker_heartbeat(storage(), "w1", std::string("{\"cpu\":1}"), kT + 5));
  EXPECT_EQ(worker("w1")->resource_health, "{\"cpu\":1}");
  storage_worker_heartbeat(storage(), "w1", std::nullopt, kT + 10);
  EXPECT_EQ(worker("w1")->last_heartbeat, kT + 10);
  EXPECT_EQ(worker("w1")->resource_health, std::nullopt);  // cleared
  storage_set_worker_status(storage(), "w1", true);
  EXPECT_EQ(worker("w1")->status, "draining");
  storage_set_worker_status(storage(), "w1", false);
  EXPECT_EQ(worker("w1")->status, "active");

  // Unknown ids change nothing and fail nothing; the heartbeat tells.
  const std::vector<WorkerRow> before = storage_list_workers(storage());
  // Only the heartbeat reports an unknown id, by answering false; the status change and the
  // deregistration of "ghost" neither throw nor touch the listing.
  EXPECT_FALSE(storage_worker_heartbeat(storage(), "ghost", std::string("h"), kT + 20));
  storage_set_worker_status(storage(), "ghost", true);
  storage_deregister_worker(storage(), "ghost");
  EXPECT_EQ(storage_list_workers(storage()), before);

  storage_deregister_worker(storage(), "w1");
  EXPECT_TRUE(storage_list_workers(storage()).empty());
}

// The ages 29999, 30000 and 30001 straddle the cutoff now - 30000: "edge", whose heartbeat falls
// exactly on it, is still listed as live and is not reaped, so only an age above 30000 counts as
// dead.
TEST_P(Registry, LivenessSplitsAtThirtySeconds) {
  const int64_t now = kT;
  for (const auto& [id, age] : {std::pair{"young", 29999}, {"edge", 30000}, {"old", 30001}}) {
    storage_register_worker(storage(), bare_registration(id), now - age);
  }
  EXPECT_EQ(sorted(storage_list_live_workers(storage(), now - kLivenessMs)), (Ids{"edge", "young"}));
  EXPECT_EQ(storage_reap_dead_workers(storage(), now), Ids{"old"});
  EXPECT_EQ(sorted(storage_list_live_workers(storage(), now - kLivenessMs)), (Ids{"edge", "young"}));
  EXPECT_EQ(storage_list_workers(storage()).size(), 2u);
  // A clock before 1970 reaps nothing registered since.
  EXPECT_TRUE(storage_reap_dead_workers(storage(), 0).empty());
}

// The ids run w1000 to w1999, all of the same length, so their order as pushed is already their
// sorted order and can be compared directly with the sorted reap result. All are 60000 ms old,
// while "live" is fresh.
TEST_P(Registry, ReapOfManyRemovesThemAllAndReportsEach) {
  Ids ids;
  for (int i = 0; i < 1000; ++i) {
    ids.push_back("w" + std::to_string(1000 + i));
    storage_register_worker(storage(), bare_registration(ids.back()), kT - 60000);
  }
  storage_register_worker(storage(), bare_registration("live"), kT);
  EXPECT_EQ(sorted(storage_reap_dead_workers(storage(), kT)), ids);
  EXPECT_EQ(storage_list_workers(storage()).size(), 1u);
}

// Lines are written out of time order, so the expected order shows that the reads sort by instant,
// not by insertion.
TEST_P(Registry, TaskLogsOfAJobFollowTheNamespaceRule) {
  log("j1", "t", "info", kT + 2, std::nullopt, "bare");
  log("j1", "t", "info", kT + 1, "ns", "ns-early");
  log("j1", "t", "info", kT + 3, "ns", "ns-late");
  log("j1", "t", "info", kT, "other", "other");
  log("j2", "t", "info", kT, "ns", "j2");
  // Without a namespace: every line of the job, oldest first.
  EXPECT_EQ(messages(storage_get_task_logs(storage(), "j1", std::nullopt)),
            (Ids{"other", "ns-early", "bare", "ns-late"}));
  // With one: only that namespace's, the NULL-namespace line excluded.
  EXPECT_EQ(messages(storage_get_task_logs(storage(), "j1", "ns")), (Ids{"ns-early", "ns-late"}));
  // An unknown job yields an empty list, not an error.
  EXPECT_TRUE(storage_get_task_logs(storage(), "none", std::nullopt).empty());

  // The id is 36 characters long. The extra field is absent because log() never passes one. In the
  // unfiltered list, index 2 is "bare", the line written without a namespace.
  const TaskLogRow row = storage_get_task_logs(storage(), "j1", "other").at(0);
  EXPECT_EQ(row.id.size(), 36u);
  EXPECT_EQ(row.extra, std::nullopt);
  EXPECT_EQ(row.namespace_, "other");
  EXPECT_EQ(storage_get_task_logs(storage(), "j1", std::nullopt).at(2).namespace_, std::nullopt);
}

// The reads below use since = kT, so "too-old" (kT - 1) never appears and "at-since" (kT) does.
// The answers come newest first, and "upper", whose level is "ERROR", does not match the level
// "error".
TEST_P(Registry, QueryTaskLogsFiltersByWindowTaskLevelAndNamespace) {
  log("j", "send", "info", kT - 1, std::nullopt, "too-old");
  log("j", "send", "info", kT, std::nullopt, "at-since");
  log("j", "send", "error", kT + 1, "ns", "send-error-ns");
  log("j", "recv", "error", kT + 2, "ns", "recv-error-ns");
  log("j", "send", "info", kT + 3, "ns", "send-info-ns");
  log("j", "send", "ERROR", kT + 4, std::nullopt, "upper");
  struct Case {
    const char* what;
    std::optional<std::string> task;
    std::optional<std::string> level;
    NamespaceScope scope;
    int64_t limit;
    Ids expected;
  };
  const Case cases[] = {
      {"no filter, since inclusive",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       100,
       {"upper", "send-info-ns", "recv-error-ns", "send-error-ns", "at-since"}},
      {"task",
       "send",
       std::nullopt,
       std::nullopt,
       100,
       {"upper", "send-info-ns", "send-error-ns", "at-since"}},
      {"level is exact text", std::nullopt, "error", std::nullopt, 100, {"recv-error-ns", "send-error-ns"}},
      {"task, level and namespace", "send", "error", "ns", 100, {"send-error-ns"}},
      {"namespace alone",
       std::nullopt,
       std::nullopt,
       "ns",
       100,
       {"send-info-ns", "recv-error-ns", "send-error-ns"}},
      {"limit keeps the newest", std::nullopt, std::nullopt, std::nullopt, 2, {"upper", "send-info-ns"}},
      {"limit 0", std::nullopt, std::nullopt, std::nullopt, 0, {}},
  };
  // Each case runs against the same six lines; the trace names the failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(messages(storage_query_task_logs(storage(), c.task, c.level, kT, c.limit, c.scope)),
              c.expected);
  }
}

TEST_P(Registry, QueryTaskLogsLimitOfAHundredOverAHundredAndFifty) {
  for (int i = 0; i < 150; ++i) log("j", "t", "info", kT + i, std::nullopt, std::to_string(i));
  const Ids got =
      messages(storage_query_task_logs(storage(), std::nullopt, std::nullopt, kT, 100, std::nullopt));
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "149");
  EXPECT_EQ(got.back(), "50");
}

// j0 lies before the window's start at kT and is dropped from every read. The rest come back
// newest first, filtered by task and by namespace.
TEST_P(Registry, MetricsByWindowTaskAndNamespaceNewestFirst) {
  storage_record_task_metric(storage(), "send", "j0", 5, 0, true, std::nullopt, kT - 1);
  storage_record_task_metric(storage(), "send", "j1", 10, 0, true, std::nullopt, kT);
  storage_record_task_metric(storage(), "recv", "j2", 20, 0, false, "ns", kT + 1);
  storage_record_task_metric(storage(), "send", "j3", 30, 7, false, "ns", kT + 2);
  auto jobs = [&](const std::optional<std::string>& task, const NamespaceScope& scope) {
    Ids out;
    for (const TaskMetricRow& m : storage_get_metrics(storage(), task, kT, scope)) out.push_back(m.job_id);
    return out;
  };
  EXPECT_EQ(jobs(std::nullopt, std::nullopt), (Ids{"j3", "j2", "j1"}));
  EXPECT_EQ(jobs("send", std::nullopt), (Ids{"j3", "j1"}));
  EXPECT_EQ(jobs(std::nullopt, "ns"), (Ids{"j3", "j2"}));
  EXPECT_EQ(jobs("send", "ns"), Ids{"j3"});
  // A window starting at kT + 2 leaves only j3, whose stored fields are then checked one by one.
  const TaskMetricRow m = storage_get_metrics(storage(), "send", kT + 2, "ns").at(0);
  EXPECT_EQ(m.wall_time_ns, 30);
  EXPECT_EQ(m.memory_bytes, 7);
  EXPECT_FALSE(m.succeeded);
  EXPECT_EQ(m.recorded_at, kT + 2);
  EXPECT_EQ(m.namespace_, "ns");
}

// Each test runs once per store kind, named by store_kind_name.
INSTANTIATE_TEST_SUITE_P(Stores, Registry, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
