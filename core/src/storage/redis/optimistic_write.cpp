#include "storage/redis/optimistic_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <thread>

#include "common/error.h"

namespace tarvel {

namespace {

// Ends the watches of a round that leaves without EXEC. Called while an
// exception is on its way, so it never throws: a connection that cannot
// take the UNWATCH is broken, and its owner closes it.
void unwatch_quietly(RedisConnection& conn) noexcept {
  try {
    conn.call({"UNWATCH"});
  } catch (...) {
  }
}

// The watched keys as the give-up text names them: all of them up to
// kNamedWatchedKeys, else the first ones and how many more (a write watching
// the documents of a thousand dependencies would otherwise throw a text of
// a hundred kilobytes).
std::string named_keys(RedisArgs watched) {
  if (watched.size() <= kNamedWatchedKeys) return fmt::format("{}", fmt::join(watched, ", "));
  return fmt::format("{} and {} more", fmt::join(watched.first(kNamedWatchedKeys), ", "),
                     watched.size() - kNamedWatchedKeys);
}

}  // namespace

std::optional<std::vector<RedisReply>> redis_optimistic_write(RedisConnection& conn, RedisArgs watched,
                                                              const OptimisticRound& round, int max_attempts,
                                                              std::chrono::milliseconds max_pause) {
  std::vector<std::string_view> watch_args;
  watch_args.reserve(watched.size() + 1);
  watch_args.push_back("WATCH");
  watch_args.insert(watch_args.end(), watched.begin(), watched.end());

  std::chrono::milliseconds pause(1);
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    if (attempt > 0 && max_pause.count() > 0) {
      pause = std::min(pause, max_pause);
      std::this_thread::sleep_for(pause);
      pause *= 2;
    }
    conn.command(watch_args);
    std::optional<RedisCommands> writes;
    try {
      writes = round(conn);
    } catch (...) {
      unwatch_quietly(conn);
      throw;
    }
    if (!writes) {
      conn.command({"UNWATCH"});
      return std::nullopt;
    }
    std::optional<std::vector<RedisReply>> replies;
    try {
      replies = conn.transaction(*writes);
    } catch (...) {
      // EXEC ends the watches even when the server refused the batch; the
      // UNWATCH covers an exchange that failed before EXEC was read.
      unwatch_quietly(conn);
      throw;
    }
    if (replies) return replies;
  }
  throw QueueError::redis(fmt::format("gave up after {} attempts: {} changed under every one of them",
                                      max_attempts, named_keys(watched)));
}

}  // namespace tarvel
