// Optimistic writes on Redis: WATCH the keys a decision rests on, read them,
// decide, and send the writes as one MULTI/EXEC. When another client changes
// a watched key between the WATCH and the EXEC, the server refuses the EXEC
// and applies nothing; the round is then run again from the WATCH, so the
// caller reads afresh and decides again on what it finds.
//
// Invariants:
//   - No exit leaves a WATCH on the connection. EXEC ends every watch,
//     committed or refused; a round that decides to write nothing, or that
//     throws, sends UNWATCH before it returns (a connection broken by the
//     failure is closed instead, which ends its watches too).
//   - The loop is bounded: after `max_attempts` refused rounds the operation
//     fails with QueueError Redis naming the watched keys, rather than
//     spinning for as long as another writer keeps changing them.
//   - Nothing is written unless an EXEC committed.
#pragma once

#include <chrono>

#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "storage/redis/connection.h"

namespace tarvel {

// Refused rounds before an optimistic write gives up. A round is a few
// exchanges (WATCH, the reads, MULTI/EXEC); a key changed under every one
// of a hundred of them is being written in a tight loop by someone else,
// and waiting longer would only hold the caller.
inline constexpr int kRedisWatchAttempts = 100;

// The watched keys a give-up text names at most.
inline constexpr size_t kNamedWatchedKeys = 8;

// One round's decision, made after its reads: the commands to apply
// atomically, or nullopt to end without writing.
using OptimisticRound = std::function<std::optional<RedisCommands>(RedisConnection& conn)>;

// Runs rounds on `conn`: WATCH `watched`, then `round` (which reads through
// conn and decides), then MULTI/EXEC with its commands. Returns the EXEC
// replies of the round that committed, or nullopt when a round decided not
// to write. A refused EXEC starts the next round. After `max_attempts`
// refused rounds throws QueueError Redis: "gave up after {n} attempts: {keys}
// changed under every one of them", where {keys} lists the watched keys, or
// past kNamedWatchedKeys of them the first ones and "and {m} more". Errors of the round and of the commands
// are thrown as they come.
//
// `max_pause` > 0 waits between a refused round and the next, 1 ms doubling
// up to `max_pause`: for a round over many keys that other clients are still
// moving (a job's dependencies being finished), which would otherwise spend
// its attempts within a few milliseconds of each other and give up before
// the keys settle.
std::optional<std::vector<RedisReply>> redis_optimistic_write(
    RedisConnection& conn, RedisArgs watched, const OptimisticRound& round,
    int max_attempts = kRedisWatchAttempts, std::chrono::milliseconds max_pause = std::chrono::milliseconds(0));
inline std::optional<std::vector<RedisReply>> redis_optimistic_write(
    RedisConnection& conn, std::initializer_list<std::string_view> watched, const OptimisticRound& round,
    int max_attempts = kRedisWatchAttempts, std::chrono::milliseconds max_pause = std::chrono::milliseconds(0)) {
  return redis_optimistic_write(conn, RedisArgs(watched.begin(), watched.size()), round, max_attempts,
                                max_pause);
}

}  // namespace tarvel
