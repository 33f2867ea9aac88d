#include "storage/pool/connection_pool.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "storage/pool/fork_locks.h"

namespace tarvel {

using sql::SqlConnection;
using Steady = std::chrono::steady_clock;
using TimePoint = Clock::TimePoint;

namespace {

constexpr std::string_view kLogTarget = "tarvel_core::storage::pool";
constexpr std::string_view kMaintenanceThread = "tarvel-pool";

struct Idle {
  std::unique_ptr<SqlConnection> conn;
  TimePoint created;
  TimePoint returned;
};

// Waits between failed attempts to open a connection: 50 ms, doubling, at
// most 1 s.
constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLastRetry{1000};

}  // namespace

struct ConnectionPool::Shared {
  // Constant after open().
  PoolSettings settings;
  Factory factory;
  const Clock* clock = nullptr;  // read only while !shutdown or on the maintenance thread

  mutable std::mutex mutex;
  // Wakes callers of get(): a connection came back, or a slot freed.
  std::condition_variable changed;
  // Invariant (under mutex): idle.size() <= total <= settings.max_size;
  // total counts idle, checked-out and being-opened connections.
  // Invariant (under mutex): idle is ordered by `returned`, the longest idle
  // at the front; get() takes from the back, and every insertion is a
  // push_back stamped under the lock.
  std::deque<Idle> idle;
  uint32_t total = 0;
  std::optional<std::string> last_error;
  bool shutdown = false;
  // The process whose connections `idle` holds and `total` counts.
  pid_t owner = ::getpid();

  Shared() { register_fork_lock(mutex); }
  ~Shared() { unregister_fork_lock(mutex); }

  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // With the lock held: in a process other than the owner (a forked child),
  // gives up every inherited idle connection without a word on it and starts
  // counting afresh. Connections the parent had checked out are not counted
  // here either; they are given up as they come back (put_back).
  void adopt_after_fork() {
    const pid_t self = ::getpid();
    if (owner == self) return;
    for (Idle& c : idle) c.conn->abandon();
    idle.clear();
    total = 0;
    owner = self;
  }

  // The database's own text of a failed open or validation: what the pool
  // records as its last connection error.
  static std::string error_text(const std::exception& e) {
    if (const auto* q = dynamic_cast<const QueueError*>(&e)) {
      if (const auto* f = std::get_if<StorageFault>(&q->payload())) return f->message;
    }
    return e.what();
  }

  // Opens one connection for a slot already counted in `total`. On failure
  // frees the slot, records the error and returns nothing; when no retry can
  // clear the failure, `cannot_clear` receives its text.
  std::unique_ptr<SqlConnection> open_reserved(Deadline deadline, std::optional<std::string>& cannot_clear) {
    try {
      return factory(deadline);
    } catch (const std::exception& e) {
      const std::string error = error_text(e);
      if (dynamic_cast<const PermanentConnectFailure*>(&e) != nullptr) cannot_clear = error;
      std::lock_guard lock(mutex);
      last_error = error;
      release_slots(1);
      return nullptr;
    }
  }

  // Called with the lock held by a caller that is about to close `n`
  // connections outside it.
  void release_slots(uint32_t n) {
    total -= n;
    if (n > 0) changed.notify_all();
  }

  // With the lock held and the pool not shut down: adds a connection as the
  // most recently returned one.
  void push_idle(std::unique_ptr<SqlConnection> conn, std::optional<TimePoint> created) {
    const TimePoint now = clock->monotonic_now();
    idle.push_back(Idle{std::move(conn), created.value_or(now), now});
    changed.notify_one();
  }

  // With the lock held: the end of a wait that ran out, carrying the last
  // failure any opening reported. Attempts are made only before their
  // wait's deadline, so that failure is the server's or the socket's own
  // (refused, unreachable, silent for a whole attempt), never an attempt
  // that had no time left.
  QueueError timed_out() const { return QueueError::pool(PoolFault{last_error}); }

  // The end of a wait that a failure no retry can clear cut short: the
  // failure itself, not a time-out.
  static QueueError cannot_clear(std::string error) {
    return QueueError::pool(PoolFault{std::move(error), true});
  }

  // Opens a connection to replace one found dead at its checkout, in the
  // same slot, retrying as get() does up to `connection_timeout` (a failure
  // that cannot clear ends it at once). Throws the pool's error.
  std::unique_ptr<SqlConnection> open_replacement() {
    const auto deadline = Steady::now() + settings.connection_timeout;
    auto retry = kFirstRetry;
    for (;;) {
      try {
        return factory(deadline);
      } catch (const std::exception& e) {
        const std::string error = error_text(e);
        if (dynamic_cast<const PermanentConnectFailure*>(&e) != nullptr) throw cannot_clear(error);
        std::lock_guard lock(mutex);
        last_error = error;
        if (Steady::now() >= deadline) throw timed_out();
      }
      std::this_thread::sleep_until(std::min(deadline, Steady::now() + retry));
      retry = std::min(retry * 2, kLastRetry);
      if (Steady::now() >= deadline) {
        std::lock_guard lock(mutex);
        throw timed_out();
      }
    }
  }

  SqlConnection::Reopen reopen() {
    return [this] { return open_replacement(); };
  }

  // Opens connections until `min_idle` exist or `deadline` passes. Returns
  // whether the minimum was reached. With a deadline, a failure that cannot
  // clear is thrown (the pool's error); without one (maintenance), nothing
  // is.
  bool fill_to_minimum(std::optional<Steady::time_point> deadline) {
    auto retry = kFirstRetry;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (shutdown || total >= settings.min_idle) return !shutdown;
        ++total;
      }
      std::optional<std::string> failed_for_good;
      std::unique_ptr<SqlConnection> made =
          open_reserved(deadline.value_or(Steady::now() + settings.connection_timeout), failed_for_good);
      if (made) {
        std::unique_lock lock(mutex);
        if (shutdown) {
          --total;
          lock.unlock();
          return false;
        }
        push_idle(std::move(made), std::nullopt);
        retry = kFirstRetry;
        continue;
      }
      // Maintenance tries again at its next pass; a failure that cannot
      // clear ends open() at once.
      if (!deadline) return false;
      if (failed_for_good) throw cannot_clear(std::move(*failed_for_good));
      // Only open() passes a deadline, before anyone else holds the pool,
      // so nothing could interrupt this pause.
      const auto now = Steady::now();
      if (now >= *deadline) return false;
      std::this_thread::sleep_until(std::min(*deadline, now + retry));
      retry = std::min(retry * 2, kLastRetry);
      if (Steady::now() >= *deadline) return false;
    }
  }

  void put_back(std::unique_ptr<SqlConnection> conn, TimePoint created, pid_t pid) noexcept {
    if (pid != ::getpid()) {
      // Checked out before a fork, returned in the child: not counted here,
      // and not ours to close.
      conn->abandon();
      return;
    }
    const bool clean = conn->reusable() && !conn->in_transaction();
    conn->end_checkout();
    std::unique_lock lock(mutex);
    // The clock is read only while the pool (and so the clock) is alive.
    if (clean && !shutdown && clock->monotonic_now() - created < settings.max_lifetime) {
      push_idle(std::move(conn), created);
      return;
    }
    release_slots(1);
    lock.unlock();
    conn.reset();  // closed outside the lock
  }

  // One maintenance pass. Idle-timeout expiry hits the front of `idle` (the
  // longest idle, as get() serves from the back); lifetime expiry can hit
  // any position, since creation order is not idle order, so the whole list
  // is walked.
  void maintain() {
    std::vector<Idle> expired;
    {
      std::lock_guard lock(mutex);
      if (shutdown) return;
      const TimePoint now = clock->monotonic_now();
      const auto expires = [&](const Idle& c) {
        return now - c.created >= settings.max_lifetime || now - c.returned >= settings.idle_timeout;
      };
      for (Idle& c : idle) {
        if (expires(c)) expired.push_back(std::move(c));
      }
      // stable: the survivors keep their idle order.
      idle.erase(std::remove_if(idle.begin(), idle.end(), [](const Idle& c) { return !c.conn; }), idle.end());
      release_slots(static_cast<uint32_t>(expired.size()));
    }
    expired.clear();  // closed outside the lock
    fill_to_minimum(std::nullopt);
  }
};

std::shared_ptr<ConnectionPool> ConnectionPool::open(PoolSettings settings, Factory factory,
                                                     const Clock& clock) {
  settings.min_idle = std::min(settings.min_idle, settings.max_size);
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  shared->factory = std::move(factory);
  shared->clock = &clock;
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(shared));
  if (!shared->fill_to_minimum(Steady::now() + settings.connection_timeout)) {
    std::lock_guard lock(shared->mutex);  // the maintenance thread may record a failure
    throw shared->timed_out();
  }
  return pool;
}

ConnectionPool::ConnectionPool(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)), started_by_(::getpid()) {
  // Passes are due every interval from here on; the first deadline is fixed
  // before the thread starts, so the schedule does not depend on when the
  // thread first runs. A late pass does not bring catch-up passes after it.
  const Clock* clock = shared_->clock;
  const auto interval = shared_->settings.maintenance_interval;
  TimePoint next = clock->monotonic_now() + interval;
  auto body = [s = shared_, clock, interval, next](const StopFlag& stop) mutable {
    while (stop.sleep_until(*clock, next)) {
      const TimePoint now = clock->monotonic_now();
      if (now < next) continue;  // woken early
      next += interval;
      if (next <= now) next = now + interval;
      try {
        s->maintain();
      } catch (const std::exception& e) {
        // Best effort: checkouts open connections on demand meanwhile.
        log_warn(kLogTarget, "connection pool maintenance failed: {}", e.what());
      }
    }
  };
  maintenance_ = std::make_unique<OwnedThread>(std::string(kMaintenanceThread), std::string(kLogTarget),
                                               std::move(body));
}

ConnectionPool::~ConnectionPool() {
  std::deque<Idle> closing;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->adopt_after_fork();
    shared_->shutdown = true;
    closing.swap(shared_->idle);
    shared_->release_slots(static_cast<uint32_t>(closing.size()));
  }
  if (::getpid() == started_by_) {
    maintenance_->stop_and_join();
  } else {
    // The thread runs in the parent only; joining it here would wait for
    // ever. Its handle (and what it holds) is left to the child's memory.
    (void)maintenance_.release();
  }
  // `closing` is closed here, after the maintenance thread is gone.
}

const PoolSettings& ConnectionPool::settings() const noexcept {
  return shared_->settings;
}

ConnectionPool::State ConnectionPool::state() const {
  std::lock_guard lock(shared_->mutex);
  shared_->adopt_after_fork();
  return State{shared_->total, static_cast<uint32_t>(shared_->idle.size())};
}

PooledConnection ConnectionPool::get(bool spare_last_writer) {
  Shared& s = *shared_;
  const auto deadline = Steady::now() + s.settings.connection_timeout;
  auto retry = kFirstRetry;
  // The first opening of a call is always tried; later ones only while the
  // wait lasts (an attempt with no time left would fail for that alone).
  bool waited = false;
  std::unique_lock lock(s.mutex);
  s.adopt_after_fork();
  const pid_t self = s.owner;
  for (;;) {
    if (!s.idle.empty()) {
      // The most recently returned, or the one before it when the last is
      // to be spared. (Asking reads a hint the SQLite write lock
      // publishes, without taking its mutex.)
      auto pick = std::prev(s.idle.end());
      if (spare_last_writer && s.idle.size() > 1 && pick->conn->wanted_by_next_writer()) --pick;
      Idle taken = std::move(*pick);
      s.idle.erase(pick);
      lock.unlock();
      std::optional<PooledConnection> out = check_out_idle(std::move(taken.conn), taken.created, self);
      if (out) return std::move(*out);
      lock.lock();
      continue;
    }
    if (s.total < s.settings.max_size) {
      if (waited && Steady::now() >= deadline) throw s.timed_out();
      ++s.total;
      lock.unlock();
      std::optional<std::string> failed_for_good;
      std::unique_ptr<SqlConnection> made = s.open_reserved(deadline, failed_for_good);
      if (made) {
        PooledConnection checked_out(shared_, std::move(made), s.clock->monotonic_now(), self);
        checked_out->begin_checkout(false, s.reopen());  // a new connection is not probed
        return checked_out;
      }
      if (failed_for_good) throw Shared::cannot_clear(std::move(*failed_for_good));
      lock.lock();
      const auto now = Steady::now();
      if (now >= deadline) throw s.timed_out();
      // Another caller may give a connection back meanwhile.
      s.changed.wait_until(lock, std::min(deadline, now + retry), [&] { return !s.idle.empty(); });
      retry = std::min(retry * 2, kLastRetry);
      waited = true;
      continue;
    }
    if (!s.changed.wait_until(lock, deadline,
                              [&] { return !s.idle.empty() || s.total < s.settings.max_size; })) {
      throw s.timed_out();
    }
    waited = true;
  }
}

std::optional<PooledConnection> ConnectionPool::try_get(const void* which) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  s.adopt_after_fork();
  const auto at =
      std::find_if(s.idle.begin(), s.idle.end(), [&](const Idle& c) { return c.conn.get() == which; });
  if (which == nullptr || at == s.idle.end()) return std::nullopt;
  Idle taken = std::move(*at);
  s.idle.erase(at);
  const pid_t self = s.owner;
  lock.unlock();
  return check_out_idle(std::move(taken.conn), taken.created, self);
}

std::optional<PooledConnection> ConnectionPool::check_out_idle(std::unique_ptr<sql::SqlConnection> conn,
                                                               TimePoint created, pid_t owner) {
  Shared& s = *shared_;
  try {
    conn->begin_checkout(s.settings.test_on_checkout, s.reopen());
    return PooledConnection(shared_, std::move(conn), created, owner);
  } catch (const std::exception& e) {
    const std::string error = Shared::error_text(e);
    conn.reset();
    std::lock_guard lock(s.mutex);
    s.last_error = error;
    s.release_slots(1);
    return std::nullopt;
  }
}

PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool::Shared> pool,
                                   std::unique_ptr<SqlConnection> conn, TimePoint created, pid_t pid)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created), pid_(pid) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      created_(other.created_),
      pid_(other.pid_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
    pid_ = other.pid_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() noexcept {
  if (conn_ && pool_) pool_->put_back(std::move(conn_), created_, pid_);
  conn_.reset();
  pool_.reset();
}

}  // namespace tarvel
