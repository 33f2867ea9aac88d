#include "storage/pool/fork_locks.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace tarvel {
namespace {

// Never destroyed: the fork handlers may run while statics are being torn
// down.
struct ForkLocks {
  std::mutex mutex;  // taken before any pool's lock
  std::vector<std::mutex*> locks;
};

ForkLocks& fork_locks() {
  static ForkLocks* registry = new ForkLocks;
  return *registry;
}

void lock_before_fork() noexcept {
  ForkLocks& r = fork_locks();
  r.mutex.lock();
  for (std::mutex* m : r.locks) m->lock();
}

void unlock_after_fork() noexcept {
  ForkLocks& r = fork_locks();
  for (auto it = r.locks.rbegin(); it != r.locks.rend(); ++it) (*it)->unlock();
  r.mutex.unlock();
}

}  // namespace

void register_fork_lock(std::mutex& lock) {
  static std::once_flag installed;
  std::call_once(installed, [] { ::pthread_atfork(lock_before_fork, unlock_after_fork, unlock_after_fork); });
  ForkLocks& r = fork_locks();
  std::lock_guard guard(r.mutex);
  r.locks.push_back(&lock);
}

void unregister_fork_lock(std::mutex& lock) {
  ForkLocks& r = fork_locks();
  std::lock_guard guard(r.mutex);
  std::erase(r.locks, &lock);
}

}  // namespace tarvel
