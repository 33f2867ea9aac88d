// ConnectionPool: a fixed-size pool of SQL connections of one store.
//
// Promises:
//   - at most `max_size` connections exist at once (idle plus checked out);
//   - `open` returns only once `min_idle` connections are open, or throws
//     QueueError::pool after `connection_timeout`;
//   - `get` hands a connection to one caller at a time, waiting up to
//     `connection_timeout` for one to be free or to be opened; on time-out it
//     throws QueueError::pool carrying the last connection error the pool saw
//     ("connection pool error: timed out waiting for connection: ...");
//   - failed openings are retried after 50 ms, doubling up to 1 s, and only
//     while the wait lasts (the first opening of a wait is always tried): no
//     attempt starts with no time left, so the error a wait ends with is
//     what the server or the socket said (refused, authentication, silent
//     for a whole attempt), not the end of the wait itself;
//   - `try_get(which)` hands out the connection `which` if it is idle now,
//     and waits for nothing: not for `which`, not for a slot;
//   - `get` hands out the most recently returned idle connection first, so
//     the connections in use keep their statement caches and pages warm and
//     the ones not needed sit idle until maintenance expires them; with
//     `spare_last_writer` it passes over the connection that committed the
//     last write while another write waits or runs
//     (SqlConnection::wanted_by_next_writer) and another connection is
//     idle, so that the next write transaction finds it free
//     (sqlite_checkout_writer);
//   - a factory failure that waiting cannot clear (PermanentConnectFailure)
//     ends `open` and `get` at once with QueueError::pool carrying that
//     failure alone ("connection pool error: file is not a database"), its
//     text also recorded as the last connection error; other failures are
//     retried until the wait runs out;
//   - with `test_on_checkout`, an idle connection is validated ("SELECT 1")
//     as it goes out (SqlConnection::begin_checkout): SQLite at once, and
//     one that fails is closed and another taken; PostgreSQL with the
//     operation's first statement, replacing a dead connection by a new one
//     opened within `connection_timeout` in the same slot (its age still
//     counts from the connection it replaced);
//   - every connection is opened by the deadline of the wait that asked for
//     it (the factory receives it), so `open` and `get` never wait longer
//     than `connection_timeout` on a server that does not answer;
//   - a connection comes back when its PooledConnection goes away, on every
//     path; one that is still inside a transaction (or whose transaction
//     state broke), that a failure left unfit (SqlConnection::reusable), or
//     that outlived `max_lifetime`, is closed instead;
//   - a maintenance thread closes idle connections past `max_lifetime` or
//     idle past `idle_timeout` every `maintenance_interval`, then opens
//     connections until `min_idle` are open again.
//
// Across fork(): the pool records the process that owns its connections. In
// a child process that inherited the pool, the first call finds the process
// changed and gives up every inherited idle connection without talking on it
// (SqlConnection::abandon), and counts none of them; a connection checked
// out in the parent and returned in the child is given up the same way. The
// child then opens connections of its own. The maintenance thread did not
// survive the fork: the child runs without maintenance passes (connections
// past their lifetime are still closed as they come back), and the child's
// destructor leaves the parent's thread alone. Every pool's lock is held
// across fork() (pthread_atfork), so no child starts with a lock that a
// thread of its parent held.
//
// Time: connection ages and the maintenance schedule are read from the Clock
// given to `open` (a ManualClock in tests drives maintenance without
// sleeping); the waits of `open` and `get` for a connection are real time.
//
// Thread safety: every member is safe to call from any thread. The factory
// may run on several threads at once (callers of `get` and the maintenance
// thread). Connections are opened and closed outside the pool's lock.
//
// Lifetime: the pool lives until the last holder of its shared_ptr lets go;
// its destructor stops and joins the maintenance thread. A checked-out
// connection keeps the pool's state alive and is closed when it comes back
// after the pool went away. The Clock must outlive the pool (not its
// checked-out connections: the clock is not read once the pool is gone).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/owned_thread.h"
#include "storage/sql/connection.h"

namespace tarvel {

struct PoolSettings {
  uint32_t max_size = 8;
  uint32_t min_idle = 8;
  std::chrono::milliseconds connection_timeout{30000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  std::chrono::milliseconds idle_timeout{10 * 60 * 1000};
  std::chrono::milliseconds maintenance_interval{30000};
  bool test_on_checkout = true;
};

class PooledConnection;

// Thrown by a factory for a failure that no retry can clear (the file is no
// database, is corrupt, or cannot be opened or written; the server refused
// the role, its authentication or the database). `message` is the
// database's own text, what the pool's error then carries.
class PermanentConnectFailure : public std::exception {
 public:
  explicit PermanentConnectFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class ConnectionPool {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Opens a new connection, set up and ready, giving up at `deadline`;
  // throws QueueError on failure.
  using Factory = std::function<std::unique_ptr<sql::SqlConnection>(Deadline deadline)>;

  // Builds the pool and waits for its first `min_idle` connections.
  static std::shared_ptr<ConnectionPool> open(PoolSettings settings, Factory factory,
                                              const Clock& clock = system_clock());

  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  PooledConnection get(bool spare_last_writer = false);

  // The idle connection `which` (compared by address only), checked out as
  // `get` checks connections out; nothing when it is not idle in this pool
  // now or fails its checkout (it is then closed, as `get` would).
  std::optional<PooledConnection> try_get(const void* which);

  struct State {
    uint32_t connections = 0;  // open, idle or checked out
    uint32_t idle = 0;
  };
  State state() const;

  const PoolSettings& settings() const noexcept;

  struct Shared;

 private:
  explicit ConnectionPool(std::shared_ptr<Shared> shared);
  // Hands out an idle connection taken out of the pool (its slot still
  // counted), or closes it and frees its slot when its checkout fails.
  std::optional<PooledConnection> check_out_idle(std::unique_ptr<sql::SqlConnection> conn,
                                                 Clock::TimePoint created, pid_t owner);
  // Constant after construction.
  std::shared_ptr<Shared> shared_;
  // The process that started the maintenance thread; constant.
  pid_t started_by_;
  // Runs maintenance passes; sleeps on its own stop flag, so connection
  // traffic never wakes it. Never null; in a forked child it refers to a
  // thread of the parent, which the child must neither stop nor join.
  std::unique_ptr<OwnedThread> maintenance_;
};

// A connection checked out of a pool; gives it back when it goes away.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  sql::SqlConnection& operator*() const noexcept { return *conn_; }
  sql::SqlConnection* operator->() const noexcept { return conn_.get(); }
  sql::SqlConnection& get() const noexcept { return *conn_; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool::Shared> pool, std::unique_ptr<sql::SqlConnection> conn,
                   std::chrono::steady_clock::time_point created, pid_t pid);
  void give_back() noexcept;

  std::shared_ptr<ConnectionPool::Shared> pool_;
  std::unique_ptr<sql::SqlConnection> conn_;
  std::chrono::steady_clock::time_point created_;
  pid_t pid_ = 0;  // the process that checked the connection out
};

}  // namespace tarvel
