// Consumers leasing one log subscription at once, many rounds, on every
// store: threads that each open the store with a pool of their own, and
// separate processes. With a visibility far longer than the test, every
// message must be leased exactly once over all consumers, none handed to
// two, and no lease may fail (on SQLite: no "database is locked").
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ops/ops_fixture.h"
#include "storage/storage_ops.h"
#include "support/processes.h"

namespace tarvel {
namespace {

using ::tarvel::testing::DeliveryRecord;
using ::tarvel::testing::OpsTest;

constexpr int64_t kT = 1'700'000'000'000;
constexpr int64_t kVisibilityMs = 3'600'000;
constexpr int kMessages = 120;
constexpr int kConsumers = 4;
constexpr int kRounds = 6;

class TopicLeaseRace : public OpsTest {
 protected:
  // A log topic of its own per round, with kMessages messages.
  std::vector<std::string> fill(const std::string& topic) const {
    SubscriptionRecord s;
    s.topic = topic;
    s.subscription_name = "s";
    s.task_name = "task";
    s.queue = "q";
    s.active = true;
    s.durable = true;
    s.created_at = kT;
    s.mode = TopicMode::Log;
    storage_register_subscription(storage(), s);
    std::vector<std::string> ids;
    for (int i = 0; i < kMessages; ++i) {
      ids.push_back(storage_append_topic_message(storage(), topic, Bytes{1}, std::nullopt, std::nullopt,
                                                 std::nullopt, kT)
                        .id);
    }
    return ids;
  }

  // Leases in small batches until the subscription has nothing left that it
  // never leased; answers the ids it was given, in order. A lease that meets
  // a concurrent one may come back short or empty, so an empty lease alone
  // does not end the loop.
  static std::vector<std::string> drain(const Storage& store, const std::string& topic) {
    const std::unique_ptr<::tarvel::testing::StoreProbe> probe = ::tarvel::testing::make_store_probe(store);
    std::vector<std::string> got;
    for (;;) {
      const auto leased = storage_lease_topic_messages(store, topic, "s", 5, kVisibilityMs, kT);
      for (const auto& m : leased) got.push_back(m.id);
      if (!leased.empty()) continue;
      std::set<std::string> unleased;
      for (const auto& m : probe->topic_messages(topic)) unleased.insert(m.id);
      for (const DeliveryRecord& d : probe->deliveries(topic)) {
        if (d.subscription_name == "s") unleased.erase(d.message_id);
      }
      if (unleased.empty()) return got;
    }
  }

  // Every message leased once, to one consumer, with one attempt recorded.
  void expect_each_leased_once(const std::string& topic, const std::vector<std::string>& ids,
                               const std::vector<std::vector<std::string>>& per_consumer) const {
    std::vector<std::string> all;
    for (const auto& got : per_consumer) all.insert(all.end(), got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a message went to two consumers";
    std::vector<std::string> expected = ids;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    const std::vector<DeliveryRecord> deliveries = probe().deliveries(topic);
    if (kind() == ::tarvel::testing::StoreKind::Redis) {
      // The Redis delivery hash keeps a lease end per message, no attempts.
      EXPECT_EQ(deliveries.size(), static_cast<size_t>(kMessages));
      return;
    }
    EXPECT_EQ(std::count_if(deliveries.begin(), deliveries.end(),
                            [](const DeliveryRecord& d) { return d.attempts == 1; }),
              kMessages);
  }
};

TEST_P(TopicLeaseRace, ThreadsWithTheirOwnConnections) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string topic = "threads-" + std::to_string(round);
    const std::vector<std::string> ids = fill(topic);
    std::vector<std::vector<std::string>> got(kConsumers);
    std::vector<std::string> errors(kConsumers);
    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
      consumers.emplace_back([&, i] {
        try {
          const Storage mine = open_again();
          got[i] = drain(mine, topic);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (std::thread& t : consumers) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    expect_each_leased_once(topic, ids, got);
  }
}

TEST_P(TopicLeaseRace, SeparateProcesses) {
  ::tarvel::testing::TempDir out;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string topic = "procs-" + std::to_string(round);
    const std::vector<std::string> ids = fill(topic);
    close_store();  // no pool thread may live across the fork
    const int failed = ::tarvel::testing::failed_processes_run_at_once(kConsumers, [&] {
      const Storage mine = open_again();
      const std::vector<std::string> got = drain(mine, topic);
      std::ofstream file(out.file(topic + "-" + std::to_string(getpid())));
      for (const std::string& id : got) file << id << '\n';
      if (!file) throw std::runtime_error("could not write the leased ids");
    });
    reopen_store();
    EXPECT_EQ(failed, 0);
    std::vector<std::vector<std::string>> got;
    for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
      if (entry.path().filename().string().rfind(topic + "-", 0) != 0) continue;
      std::ifstream file(entry.path());
      std::vector<std::string> lines;
      for (std::string line; std::getline(file, line);) lines.push_back(line);
      got.push_back(std::move(lines));
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kConsumers));
    expect_each_leased_once(topic, ids, got);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, TopicLeaseRace, ::testing::ValuesIn(::tarvel::testing::kStoreKinds),
                         ::tarvel::testing::store_kind_name);

}  // namespace
}  // namespace tarvel
