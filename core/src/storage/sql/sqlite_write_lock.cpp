#include "storage/sql/sqlite_write_lock.h"

#include <algorithm>
#include <thread>

#include "common/write_watch.h"

#if defined(__linux__)
#include <sched.h>
#endif

namespace tarvel::sql {

namespace {

// The cores this process may run on.
unsigned usable_cores() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

bool watching_pays() noexcept {
  static const bool pays = usable_cores() >= 4;
  return pays;
}

// A short pause in a watching loop, easing the core for its sibling thread.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

std::shared_ptr<SqliteWriteLock> SqliteWriteLock::of_file(const std::string& path) {
  return Registry::of_file(path, [] { return std::shared_ptr<SqliteWriteLock>(new SqliteWriteLock); });
}

SqliteWriteLock::~SqliteWriteLock() {
  Registry::forget(this);
}

void SqliteWriteLock::watch_while_held() const noexcept {
  if (!watching_pays() || !watches_write_lock() || !hint_held_.load(std::memory_order_acquire)) return;
  const auto until = std::chrono::steady_clock::now() + kWatchFor;
  do {
    for (int i = 0; i < 32; ++i) cpu_relax();
  } while (hint_held_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until);
}

bool SqliteWriteLock::lock_for(std::chrono::milliseconds timeout) {
  if (timeout > std::chrono::milliseconds::zero()) watch_while_held();
  std::unique_lock guard(mutex_);
  const Publish publish{*this};
  if (!held_) {
    held_ = true;
    return true;
  }
  if (timeout <= std::chrono::milliseconds::zero()) return false;
  const auto self = std::make_shared<Waiter>();
  self->since = std::chrono::steady_clock::now();
  const auto deadline = self->since + timeout;
  waiters_.push_back(self);
  for (;;) {
    const bool timed_out = self->turn.wait_until(guard, deadline) == std::cv_status::timeout;
    if (self->granted) return true;  // handed over: held_ stayed true
    if (!held_ && waiters_.front() == self) {
      waiters_.pop_front();
      held_ = true;
      return true;
    }
    if (timed_out) {
      // Not first, or the lock is taken: a free lock's first waiter was
      // woken for it (or is about to be), so no one behind needs waking.
      std::erase(waiters_, self);
      return false;
    }
  }
}

void SqliteWriteLock::unlock(const void* holder) noexcept {
  std::shared_ptr<Waiter> first;
  {
    std::lock_guard guard(mutex_);
    const Publish publish{*this};
    last_holder_ = holder;
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    first = waiters_.front();
    if (std::chrono::steady_clock::now() - first->since >= kHandOverAfter) {
      waiters_.pop_front();
      first->granted = true;
    } else {
      held_ = false;
    }
  }
  // Past the mutex: woken under it, the waiter would often run at once on
  // this thread's CPU only to find the mutex still taken, and the lock sat
  // unused until this thread came back to let the mutex go. The waiter's
  // record stays alive through `first` even if it has returned meanwhile.
  first->turn.notify_one();
}

const void* SqliteWriteLock::last_holder() const {
  std::lock_guard guard(mutex_);
  return last_holder_;
}

size_t SqliteWriteLock::waiting() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

bool SqliteWriteLock::last_held_by_with_writer_coming(const void* holder) const noexcept {
  return hint_holder_.load(std::memory_order_relaxed) == holder && hint_busy_.load(std::memory_order_relaxed);
}

}  // namespace tarvel::sql
