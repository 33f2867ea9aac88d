#include "storage/redis/pool.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/error.h"
#include "storage/pool/fork_locks.h"
#include "storage/redis/store.h"

namespace tarvel {
namespace {

// The pools this thread holds a connection of, once per connection held.
thread_local std::vector<const RedisPool*> t_held;

}  // namespace

std::shared_ptr<RedisPool> RedisPool::create(RedisSettings settings, RedisTimeouts timeouts,
                                             RedisPoolSettings pool) {
  return std::shared_ptr<RedisPool>(new RedisPool(std::move(settings), timeouts, pool));
}

RedisPool::RedisPool(RedisSettings settings, RedisTimeouts timeouts, RedisPoolSettings pool)
    : settings_(std::move(settings)), timeouts_(timeouts), pool_(pool), owner_(::getpid()) {
  register_fork_lock(mutex_);
}

RedisPool::~RedisPool() {
  unregister_fork_lock(mutex_);
  // The idle connections close with idle_; in a forked child that only
  // releases the inherited descriptors, which sends nothing.
}

bool RedisPool::held_here() const noexcept {
  return std::find(t_held.begin(), t_held.end(), this) != t_held.end();
}

void RedisPool::adopt_after_fork() {
  const pid_t self = ::getpid();
  if (owner_ == self) return;
  // Closing a descriptor the parent still holds sends nothing to the
  // server; the parent's connection stays as it was.
  idle_.clear();
  total_ = 0;
  owner_ = self;
}

RedisConnection RedisPool::check_out(RedisConnection conn, pid_t self) {
  t_held.push_back(this);
  conn.home_ = shared_from_this();
  conn.checked_out_by_ = self;
  return conn;
}

RedisConnection RedisPool::get() {
  const Steady::time_point deadline = Steady::now() + pool_.wait;
  const bool nested = held_here();
  std::unique_lock lock(mutex_);
  adopt_after_fork();
  const pid_t self = owner_;
  for (;;) {
    while (!idle_.empty()) {
      Idle taken = std::move(idle_.back());
      idle_.pop_back();
      if (Steady::now() - taken.returned < pool_.idle_timeout && !taken.conn.closed_while_idle()) {
        lock.unlock();
        return check_out(std::move(taken.conn), self);
      }
      --total_;
      lock.unlock();
      { RedisConnection closing = std::move(taken.conn); }  // closed outside the lock
      lock.lock();
    }
    if (total_ < pool_.size || nested) {
      ++total_;
      lock.unlock();
      std::string error;
      std::optional<RedisConnection> made = RedisConnection::try_open(settings_, timeouts_, error);
      if (!made) {
        lock.lock();
        if (owner_ == self) --total_;
        changed_.notify_all();
        throw redis_connection_unavailable(error);
      }
      return check_out(std::move(*made), self);
    }
    if (!changed_.wait_until(lock, deadline, [&] { return !idle_.empty() || total_ < pool_.size; })) {
      throw QueueError::pool(PoolFault{std::nullopt});
    }
  }
}

void RedisPool::adopt(RedisConnection conn) {
  std::unique_lock lock(mutex_);
  adopt_after_fork();
  if (total_ >= pool_.size) return;  // closed on the way out
  ++total_;
  idle_.push_back(Idle{std::move(conn), Steady::now()});
  changed_.notify_one();
}

void RedisPool::put_back(RedisPool& pool, RedisConnection&& conn) noexcept {
  if (auto it = std::find(t_held.begin(), t_held.end(), &pool); it != t_held.end()) t_held.erase(it);
  RedisConnection back = std::move(conn);
  if (back.checked_out_by_ != ::getpid()) return;  // a parent's connection: not counted here
  const bool clean = back.reusable() && back.end_watch();
  std::unique_lock lock(pool.mutex_);
  if (pool.owner_ != back.checked_out_by_) return;
  if (clean && pool.total_ <= pool.pool_.size) {
    pool.idle_.push_back(Idle{std::move(back), Steady::now()});
    pool.changed_.notify_one();
    return;
  }
  --pool.total_;
  pool.changed_.notify_all();
  lock.unlock();
  // `back` closes here, outside the lock.
}

RedisPool::State RedisPool::state() {
  std::lock_guard lock(mutex_);
  adopt_after_fork();
  return State{total_, static_cast<uint32_t>(idle_.size())};
}

}  // namespace tarvel
