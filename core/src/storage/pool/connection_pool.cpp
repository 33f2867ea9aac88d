#include "storage/pool/connection_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"

namespace tarvel {

using Clock = std::chrono::steady_clock;
using sql::SqlConnection;

namespace {

struct Idle {
  std::unique_ptr<SqlConnection> conn;
  Clock::time_point created;
  Clock::time_point returned;
};

// Waits between failed attempts to open a connection: 50 ms, doubling, at
// most 1 s.
constexpr std::chrono::milliseconds kFirstRetry{50};
constexpr std::chrono::milliseconds kLastRetry{1000};

}  // namespace

struct ConnectionPool::Shared {
  PoolSettings settings;
  Factory factory;

  mutable std::mutex mutex;
  std::condition_variable changed;  // a connection came back, a slot freed, or shutdown
  // Invariant (under mutex): idle.size() <= total <= settings.max_size;
  // total counts idle, checked-out and being-opened connections.
  std::deque<Idle> idle;
  uint32_t total = 0;
  std::optional<std::string> last_error;
  bool shutdown = false;

  // The database's own text of a failed open or validation: what the pool
  // records as its last connection error.
  static std::string error_text(const std::exception& e) {
    if (const auto* q = dynamic_cast<const QueueError*>(&e)) {
      if (const auto* f = std::get_if<StorageFault>(&q->payload())) return f->message;
    }
    return e.what();
  }

  // Opens one connection for a slot already counted in `total`. On failure
  // frees the slot, records the error and returns nothing.
  std::optional<Idle> open_reserved() {
    try {
      auto conn = factory();
      const auto now = Clock::now();
      return Idle{std::move(conn), now, now};
    } catch (const std::exception& e) {
      const std::string error = error_text(e);
      std::lock_guard lock(mutex);
      --total;
      last_error = error;
      changed.notify_all();
      return std::nullopt;
    }
  }

  // Called with the lock held by a caller that is about to close `n`
  // connections outside it.
  void release_slots(uint32_t n) {
    total -= n;
    if (n > 0) changed.notify_all();
  }

  QueueError timed_out() const { return QueueError::pool(PoolTimeout{last_error}); }

  // Opens connections until `min_idle` exist or `deadline` passes. Returns
  // whether the minimum was reached.
  bool fill_to_minimum(std::optional<Clock::time_point> deadline) {
    auto retry = kFirstRetry;
    for (;;) {
      {
        std::unique_lock lock(mutex);
        if (shutdown || total >= settings.min_idle) return !shutdown;
        ++total;
      }
      std::optional<Idle> made = open_reserved();
      std::unique_lock lock(mutex);
      if (made) {
        if (shutdown) {
          --total;
          lock.unlock();
          return false;
        }
        idle.push_back(std::move(*made));
        changed.notify_one();
        retry = kFirstRetry;
        continue;
      }
      if (!deadline) return false;  // maintenance tries again at its next pass
      const auto now = Clock::now();
      if (now >= *deadline) return false;
      changed.wait_until(lock, std::min(*deadline, now + retry), [&] { return shutdown; });
      retry = std::min(retry * 2, kLastRetry);
    }
  }

  void put_back(std::unique_ptr<SqlConnection> conn, Clock::time_point created) noexcept {
    const auto now = Clock::now();
    bool keep = !conn->in_transaction() && now - created < settings.max_lifetime;
    std::unique_lock lock(mutex);
    if (keep && !shutdown) {
      idle.push_back(Idle{std::move(conn), created, now});
      changed.notify_one();
      return;
    }
    release_slots(1);
    lock.unlock();
    conn.reset();  // closed outside the lock
  }

  void maintain() {
    const auto now = Clock::now();
    std::vector<Idle> expired;
    {
      std::lock_guard lock(mutex);
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - it->created >= settings.max_lifetime || now - it->returned >= settings.idle_timeout) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      release_slots(static_cast<uint32_t>(expired.size()));
    }
    expired.clear();
    fill_to_minimum(std::nullopt);
  }
};

std::shared_ptr<ConnectionPool> ConnectionPool::open(PoolSettings settings, Factory factory) {
  settings.min_idle = std::min(settings.min_idle, settings.max_size);
  auto shared = std::make_shared<Shared>();
  shared->settings = settings;
  shared->factory = std::move(factory);
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(shared));
  if (!shared->fill_to_minimum(Clock::now() + settings.connection_timeout)) {
    throw shared->timed_out();
  }
  return pool;
}

ConnectionPool::ConnectionPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  maintenance_ = std::thread([s = shared_] {
    try {
      std::unique_lock lock(s->mutex);
      while (!s->shutdown) {
        const auto next = Clock::now() + s->settings.maintenance_interval;
        s->changed.wait_until(lock, next, [&] { return s->shutdown || Clock::now() >= next; });
        if (s->shutdown) break;
        lock.unlock();
        s->maintain();
        lock.lock();
      }
    } catch (...) {
      // Maintenance is best effort; checkouts open connections on demand.
    }
  });
}

ConnectionPool::~ConnectionPool() {
  std::deque<Idle> closing;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->shutdown = true;
    closing.swap(shared_->idle);
    shared_->release_slots(static_cast<uint32_t>(closing.size()));
  }
  shared_->changed.notify_all();
  if (maintenance_.joinable()) maintenance_.join();
}

const PoolSettings& ConnectionPool::settings() const noexcept { return shared_->settings; }

ConnectionPool::State ConnectionPool::state() const {
  std::lock_guard lock(shared_->mutex);
  return State{shared_->total, static_cast<uint32_t>(shared_->idle.size())};
}

PooledConnection ConnectionPool::get() {
  Shared& s = *shared_;
  const auto deadline = Clock::now() + s.settings.connection_timeout;
  auto retry = kFirstRetry;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.idle.empty()) {
      Idle taken = std::move(s.idle.front());
      s.idle.pop_front();
      lock.unlock();
      if (!s.settings.test_on_checkout) return PooledConnection(shared_, std::move(taken.conn), taken.created);
      try {
        taken.conn->execute(sql::Statement{"SELECT 1", {}, true});
        return PooledConnection(shared_, std::move(taken.conn), taken.created);
      } catch (const std::exception& e) {
        const std::string error = Shared::error_text(e);
        taken.conn.reset();
        lock.lock();
        s.last_error = error;
        s.release_slots(1);
        continue;
      }
    }
    if (s.total < s.settings.max_size) {
      ++s.total;
      lock.unlock();
      std::optional<Idle> made = s.open_reserved();
      if (made) return PooledConnection(shared_, std::move(made->conn), made->created);
      lock.lock();
      const auto now = Clock::now();
      if (now >= deadline) throw s.timed_out();
      // Another caller may give a connection back meanwhile.
      s.changed.wait_until(lock, std::min(deadline, now + retry), [&] { return !s.idle.empty(); });
      retry = std::min(retry * 2, kLastRetry);
      continue;
    }
    if (!s.changed.wait_until(lock, deadline, [&] { return !s.idle.empty() || s.total < s.settings.max_size; })) {
      throw s.timed_out();
    }
  }
}

PooledConnection::PooledConnection(std::shared_ptr<ConnectionPool::Shared> pool,
                                   std::unique_ptr<SqlConnection> conn, Clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), created_(other.created_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() noexcept {
  if (conn_ && pool_) pool_->put_back(std::move(conn_), created_);
  conn_.reset();
  pool_.reset();
}

}  // namespace tarvel
