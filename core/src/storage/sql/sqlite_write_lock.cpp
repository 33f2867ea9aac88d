#include "storage/sql/sqlite_write_lock.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace tarvel::sql {

// The locks of the process. Never destroyed: the fork handlers and the
// destructors of locks held by static objects may run while statics are
// being torn down.
struct SqliteWriteLock::Registry {
  std::mutex mutex;  // taken before any lock's mutex
  // The process whose locks `by_file` names.
  pid_t owner = ::getpid();
  std::map<SqliteFileKey, std::weak_ptr<SqliteWriteLock>> by_file;
  // Every lock object in memory, the parent's included in a forked child.
  std::vector<SqliteWriteLock*> live;

  static Registry& get() {
    static Registry* registry = new Registry;
    return *registry;
  }

  static void before_fork() noexcept {
    Registry& r = get();
    r.mutex.lock();
    for (SqliteWriteLock* lock : r.live) lock->mutex_.lock();
  }

  static void after_fork() noexcept {
    Registry& r = get();
    for (auto it = r.live.rbegin(); it != r.live.rend(); ++it) (*it)->mutex_.unlock();
    r.mutex.unlock();
  }
};

std::optional<SqliteFileKey> sqlite_file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SqliteFileKey{st.st_dev, st.st_ino};
}

std::shared_ptr<SqliteWriteLock> SqliteWriteLock::of_file(const std::string& path) {
  static std::once_flag registered;
  std::call_once(registered,
                 [] { ::pthread_atfork(Registry::before_fork, Registry::after_fork, Registry::after_fork); });
  const std::optional<SqliteFileKey> found_key = sqlite_file_key(path);
  if (!found_key) return nullptr;
  const SqliteFileKey key = *found_key;

  Registry& r = Registry::get();
  std::lock_guard guard(r.mutex);
  const pid_t self = ::getpid();
  if (r.owner != self) {
    // Forked: the parent's locks may be held by threads this process does
    // not have. They stay alive with the connections that hold them.
    r.by_file.clear();
    r.owner = self;
  }
  std::weak_ptr<SqliteWriteLock>& entry = r.by_file[key];
  if (std::shared_ptr<SqliteWriteLock> found = entry.lock()) return found;
  std::shared_ptr<SqliteWriteLock> made(new SqliteWriteLock);
  r.live.push_back(made.get());
  entry = made;
  return made;
}

SqliteWriteLock::~SqliteWriteLock() {
  Registry& r = Registry::get();
  std::lock_guard guard(r.mutex);
  std::erase(r.live, this);
  // An expired entry is replaced at the next lookup of its file.
}

bool SqliteWriteLock::lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  if (timeout <= std::chrono::milliseconds::zero()) return false;
  Waiter self;
  self.since = std::chrono::steady_clock::now();
  const auto deadline = self.since + timeout;
  waiters_.push_back(&self);
  for (;;) {
    const bool timed_out = self.turn.wait_until(guard, deadline) == std::cv_status::timeout;
    if (self.granted) return true;  // handed over: held_ stayed true
    if (!held_ && waiters_.front() == &self) {
      waiters_.pop_front();
      held_ = true;
      return true;
    }
    if (timed_out) {
      // Not first, or the lock is taken: a free lock's first waiter was
      // woken for it, so no one behind needs waking.
      std::erase(waiters_, &self);
      return false;
    }
  }
}

void SqliteWriteLock::unlock() noexcept {
  std::lock_guard guard(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* first = waiters_.front();
  if (std::chrono::steady_clock::now() - first->since >= kHandOverAfter) {
    waiters_.pop_front();
    first->granted = true;
  } else {
    held_ = false;
  }
  // Under the mutex: the waiter (and its condition variable, on its stack)
  // cannot return before it has taken the mutex back.
  first->turn.notify_one();
}

size_t SqliteWriteLock::waiting() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

}  // namespace tarvel::sql
