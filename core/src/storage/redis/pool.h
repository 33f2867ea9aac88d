// RedisPool: the connections of one Redis store, kept open between
// operations.
//
// Promises:
//   - at most `size` connections are open at once for callers that hold
//     none of the pool's connections; a caller that already holds one (an
//     operation that calls another without passing its connection down)
//     never waits: it takes an idle connection or opens one beyond the
//     bound, which is closed when it comes back. So a thread never waits
//     for a connection while holding one, and no set of threads can wait on
//     each other for ever;
//   - `get` hands out the most recently returned idle connection first,
//     after checking without a word to the server that the server has not
//     closed it meanwhile (one closed, or idle longer than `idle_timeout`,
//     is closed and the next taken). With none idle and room under the
//     bound it opens one (AUTH and SELECT once, within the connect bound):
//     a server that cannot be reached throws redis_connection_unavailable()
//     at once, as a store without a pool does. With no room it waits for a
//     connection to come back for up to `wait`, then throws QueueError Pool
//     ("timed out waiting for connection");
//   - a connection comes back when its RedisConnection goes away, on every
//     path, and goes back to the idle list only when it is as clean as a new
//     one: a WATCH left open is ended with UNWATCH first; one that failed,
//     is inside MULTI, is still owed a reply or ran a batch whose effect on
//     its session is unknown is closed instead (RedisConnection::reusable);
//   - across fork(): the pool records the process that owns its
//     connections. In a child that inherited it, the first call drops every
//     inherited idle connection without sending anything on it and counts
//     none, so the child opens connections of its own and never shares a
//     socket with its parent; a connection checked out in the parent and
//     given back in the child is dropped the same way. The pool's lock is
//     held across fork() (fork_locks.h).
//
// Thread safety: every member is safe to call from any thread. Connections
// are opened and closed outside the pool's lock.
//
// Lifetime: shared by every copy of its RedisStore; a checked-out
// connection keeps it alive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "storage/redis/connection.h"
#include "storage/redis/url.h"

namespace tarvel {

// The fixed size of every Redis store's pool: a worker's threads that talk
// to the store at once (scheduler, result handler, heartbeat, reaper, the
// in-process pool's completions) stay below it.
inline constexpr uint32_t kRedisPoolSize = 8;
// How long a caller waits for a connection to come back: the SQL pools'
// default.
inline constexpr std::chrono::milliseconds kRedisPoolWait{30000};
// An idle connection older than this is not trusted and is closed instead
// of used.
inline constexpr std::chrono::milliseconds kRedisPoolIdleTimeout{5 * 60 * 1000};

struct RedisPoolSettings {
  uint32_t size = kRedisPoolSize;
  std::chrono::milliseconds wait = kRedisPoolWait;
  std::chrono::milliseconds idle_timeout = kRedisPoolIdleTimeout;
};

class RedisPool : public std::enable_shared_from_this<RedisPool> {
 public:
  static std::shared_ptr<RedisPool> create(RedisSettings settings, RedisTimeouts timeouts,
                                           RedisPoolSettings pool = {});
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // A connection for one operation; given back when it goes away.
  RedisConnection get();
  // Takes `conn`, just opened by the caller, as an idle connection.
  void adopt(RedisConnection conn);

  struct State {
    uint32_t connections = 0;  // open, idle or checked out
    uint32_t idle = 0;
  };
  State state();
  const RedisPoolSettings& settings() const noexcept { return pool_; }
  // Whether the pool's connections are opened with these settings and
  // bounds (a copy of a store given other ones does not use its pool).
  bool serves(const RedisSettings& settings, const RedisTimeouts& timeouts) const noexcept {
    return settings == settings_ && timeouts == timeouts_;
  }

 private:
  friend class RedisConnection;
  using Steady = std::chrono::steady_clock;

  struct Idle {
    RedisConnection conn;
    Steady::time_point returned;
  };

  RedisPool(RedisSettings settings, RedisTimeouts timeouts, RedisPoolSettings pool);
  // Called by a checked-out connection as it goes away.
  static void put_back(RedisPool& pool, RedisConnection&& conn) noexcept;
  // With the lock held: in a forked child, drops the parent's connections.
  void adopt_after_fork();
  RedisConnection check_out(RedisConnection conn, pid_t self);
  // Whether this thread holds a connection of this pool.
  bool held_here() const noexcept;

  const RedisSettings settings_;
  const RedisTimeouts timeouts_;
  const RedisPoolSettings pool_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Invariant (under mutex_): idle_.size() <= total_; total_ counts idle,
  // checked-out and being-opened connections of owner_. The most recently
  // returned idle connection is at the back.
  std::deque<Idle> idle_;
  uint32_t total_ = 0;
  pid_t owner_;
};

}  // namespace tarvel
