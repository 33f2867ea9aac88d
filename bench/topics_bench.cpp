// Topic throughput of every store: publishes to a topic with three
// fanout subscriptions (each publish stores three delivery jobs in one
// batch, on Redis in one transaction), and leased delivery with acknowledgement of a log topic's
// messages by one and by four consumers on threads (the store's pool, or on
// Redis each call, gives each its own connection), each leasing batches of --lease-batch messages
// and acknowledging them one by one. Prints calls and messages per second
// with the durability settings each store ran with. The log messages are
// appended before the lease measurement, outside the measured time.
//
//   topics_bench [--publishes N] [--messages M] [--lease-batch B] [--pg-url URL] [--redis-url URL]
//                [--dir FOLDER]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) PostgreSQL is skipped, without
// --redis-url (or TARVEL_TEST_REDIS_URL) Redis. The PostgreSQL schema, the
// Redis key prefix and the SQLite file are made for the run and removed.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "common/time.h"
#include "storage/storage_ops.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

struct Options : StoreArgs {
  int publishes = 2000;
  int messages = 4000;
  int lease_batch = 10;
};

SubscriptionRecord subscription(const std::string& topic, const std::string& name, TopicMode mode) {
  SubscriptionRecord s;
  s.topic = topic;
  s.subscription_name = name;
  s.task_name = "bench.task";
  s.queue = "bench";
  s.active = true;
  s.durable = true;
  s.created_at = now_millis();
  s.mode = mode;
  return s;
}

void row(const std::string& store, const std::string& what, int calls, int items, double seconds,
         const std::string& durability) {
  fmt::print("{:<10} {:<28} {:>7} {:>10.0f} {:>12.0f}   {}\n", store, what, calls, calls / seconds,
             items / seconds, durability);
}

void measure_publish(const Storage& storage, const std::string& name, const Options& opt,
                     const std::string& durability) {
  for (const char* sub : {"billing", "shipping", "audit"}) {
    storage_register_subscription(storage, subscription("orders", sub, TopicMode::Fanout));
  }
  PublishRequest p;
  p.topic = "orders";
  p.payload = Bytes(64, 7);
  p.default_max_retries = 3;
  p.default_timeout_ms = 300000;
  size_t jobs = 0;
  const double s = seconds_of([&] {
    for (int i = 0; i < opt.publishes; ++i) {
      const int64_t now = now_millis();
      p.scheduled_at = now;
      jobs += storage_publish(storage, p, now).size();
    }
  });
  if (jobs != static_cast<size_t>(opt.publishes) * 3)
    throw std::runtime_error("a publish lost a delivery job");
  row(name, "publish (3 fanout subs)", opt.publishes, static_cast<int>(jobs), s, durability);
}

void measure_lease(const Storage& storage, const std::string& name, const Options& opt,
                   const std::string& durability, int consumers) {
  const std::string topic = fmt::format("log{}", consumers);
  storage_register_subscription(storage, subscription(topic, "reader", TopicMode::Log));
  for (int i = 0; i < opt.messages; ++i) {
    storage_append_topic_message(storage, topic, Bytes(64, 1), std::nullopt, std::nullopt, std::nullopt,
                                 now_millis());
  }
  if (storage.is_sql()) {
    // Fresh tables lack the statistics a live store's planner has.
    PooledConnection conn = storage.sql().checkout();
    conn->execute(sql::raw("ANALYZE", {}, false));
  }
  std::atomic<int> acked{0};
  std::atomic<int> leases{0};
  std::vector<std::string> errors(consumers);
  const double s = seconds_of([&] {
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&, c] {
        try {
          // With a visibility longer than the run nothing comes back, so the
          // topic is drained once every message was acknowledged.
          while (acked.load() < opt.messages) {
            const auto got =
                storage_lease_topic_messages(storage, topic, "reader", opt.lease_batch, 600000, now_millis());
            leases.fetch_add(1);
            // Empty: the rest is leased to the others (or, on PostgreSQL and
            // Redis, a concurrent lease took this batch's candidates). Step
            // back so that the write lock goes to their acknowledgements.
            if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (const auto& m : got) {
              if (!storage_ack_message(storage, topic, "reader", m.id)) throw std::runtime_error("ack lost");
              acked.fetch_add(1);
            }
          }
        } catch (const std::exception& e) {
          errors[c] = e.what();
          acked.store(opt.messages);
        }
      });
    }
    for (std::thread& t : threads) t.join();
  });
  for (const std::string& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }
  row(name, fmt::format("lease+ack, {} consumer{}", consumers, consumers == 1 ? "" : "s"), leases.load(),
      opt.messages, s, durability);
}

void measure(const Storage& storage, const std::string& name, const Options& opt,
             const std::string& durability) {
  measure_publish(storage, name, opt, durability);
  measure_lease(storage, name, opt, durability, 1);
  measure_lease(storage, name, opt, durability, 4);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt,
                 {{{"--publishes", &opt.publishes},
                   {"--messages", &opt.messages},
                   {"--lease-batch", &opt.lease_batch}}})) {
    return 2;
  }
  return measure_each_store(
      "topics_bench", opt,
      [] {
        fmt::print("{:<10} {:<28} {:>7} {:>10} {:>12}   {}\n", "store", "operation", "calls", "calls/s",
                   "messages/s", "durability");
      },
      [&](const Storage& storage, const std::string& store, const std::string& durability) {
        measure(storage, store, opt, durability);
      });
}
