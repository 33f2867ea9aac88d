// The fixed cost of a Redis operation, the floor under every figure of the
// Redis store: each storage operation opens its own connection, so it pays
// a connect (with AUTH and SELECT when the URL asks) before its commands.
// Measures, one caller thread, each as latency percentiles:
//
//   connect, PING and close     what the cheapest operation costs
//   one EVALSHA                 a script already loaded, on an open connection
//   one 100-command pipeline    100 SETs sent in one write, on an open connection
//
//   redis_cost_bench [--rounds N] [--redis-url URL]
//
// Without --redis-url (or TARVEL_TEST_REDIS_URL) it prints why it measured
// nothing. The pipeline's keys live under a prefix made for the run and are
// deleted afterwards.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "storage/redis/lua_script.h"
#include "storage/redis/store.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

struct Options : StoreArgs {
  int rounds = 2000;
};

// Runs `once` `rounds` times and prints the latency percentiles in
// microseconds.
template <class Once>
void latencies(std::string_view what, int rounds, const Once& once) {
  for (int i = 0; i < std::min(rounds, 50); ++i) once();  // warm-up
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  fmt::print("  {:<26} p50 {:>8.1f} us   p90 {:>8.1f} us   p99 {:>8.1f} us   ({} rounds)\n", what, at(0.5),
             at(0.9), at(0.99), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt, ArgTable{{{"--rounds", &opt.rounds}}})) return 2;
  if (!opt.redis_url) {
    fmt::print("redis cost skipped: no --redis-url and no TARVEL_TEST_REDIS_URL\n");
    return 0;
  }
  try {
    on_fresh_redis_prefix(*opt.redis_url, "redis_cost", [&](const Storage& storage, const std::string& durability) {
      const RedisStore& store = storage.redis();
      fmt::print("fixed cost of a Redis operation, one thread ({})\n", durability);
      latencies("connect, PING, close", opt.rounds, [&] {
        RedisConnection conn = open_redis_connection(store);
        conn.command({"PING"});
      });

      RedisConnection conn = open_redis_connection(store);
      static const LuaScript kScript("return redis.call('EXISTS', KEYS[1])");
      const std::string key = redis_key(store, {"bench", "script"});
      conn.eval(kScript, {key}, {});  // loads it
      latencies("one EVALSHA", opt.rounds, [&] { conn.eval(kScript, {key}, {}); });

      RedisCommands batch;
      for (int i = 0; i < 100; ++i) {
        const std::string k = redis_key(store, {"bench", "pipe", std::to_string(i)});
        batch.add({"SET", k, "v"});
      }
      latencies("one 100-command pipeline", opt.rounds, [&] { conn.pipeline(batch); });
    });
  } catch (const std::exception& e) {
    fmt::print(stderr, "redis_cost_bench: {}\n", e.what());
    return 1;
  }
  return 0;
}
