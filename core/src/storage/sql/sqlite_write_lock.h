// SqliteWriteLock: the line in which this process's writers of one SQLite
// database file wait for their turn.
//
// SQLite lets one connection write a file at a time; a connection that finds
// the file's write lock taken sleeps in its busy handler and tries again,
// with sleeps that grow to 100 ms, until the busy timeout passes. Between
// connections of one process that is wasted time: the loser sleeps on
// after the winner committed. So every connection of the process to one
// file shares one SqliteWriteLock (SqliteConnection takes it before a write
// begins and lets it go when the write ended), and writers of the process
// wait for each other here, woken the moment the one before them is done.
// Other processes still meet SQLite's own lock and the
// busy timeout.
//
// Identity: one lock per database file per process, found by the file's
// device and inode numbers, so every spelling of a path (relative,
// absolute, through a link) and every pool opened on it meet the same lock.
// A lock lives as long as a connection refers to it; while one does, the
// file is open and its inode cannot be reused by another file.
//
// Order: waiters are served in arrival order, woken one at a time, the
// first of the line when the lock is let go. A thread that comes while the
// lock is free takes it at once, even ahead of a waiter just woken for it:
// a writer that lets the lock go and writes again keeps its connection's
// page cache, which a change by another connection would void, and no
// wake-up stands between two writes. That lead is bounded: once the first
// waiter has waited kHandOverAfter, the lock passes straight to it as it
// is let go, and so on down the line (a waiter whose time runs out leaves
// the line without a turn).
//
// Watching: a writer that finds the lock held first watches it, for up to
// kWatchFor, before it joins the line, and takes it the moment it is let
// go. The writes of one worker take turns (its poller's takes and its
// result loop's completions), each a few hundred microseconds long, and a
// wake-up from the line costs as much again on a busy machine: the line is
// for the longer waits. Only where the process may run on four cores or
// more, so that the watcher never takes a core the holder needs; and only
// on a thread that watches (common/write_watch.h: a small batch completion
// waits in line instead, and grows meanwhile).
//
// Across fork(): a child starts with no lock of its parent in use. Its
// first lookup for a file makes a lock of its own, however the parent's
// lock of that file stood (held, or with threads in line, threads the child
// does not have); the parent's locks stay in memory with the connections
// that held them, never used again. The registry's mutex and every lock's
// mutex are held across fork() (pthread_atfork), so no child starts with
// one of them taken.
//
// Last holder: unlock() names who let the lock go (a connection), so that
// the next holder can tell whether the connection that wrote last, whose
// page cache alone is still current, is a connection it could write on.
// The name is only compared, never followed.
//
// Thread safety: every member may be called from any thread. lock_for and
// unlock need not run on one thread (a connection holding the lock may
// change threads between statements).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "storage/sql/sqlite_file_registry.h"

namespace tarvel::sql {

class SqliteWriteLock {
 public:
  // The lock of the database file at `path` in this process, made on first
  // use; null when the file cannot be identified (it does not exist).
  static std::shared_ptr<SqliteWriteLock> of_file(const std::string& path);

  ~SqliteWriteLock();
  SqliteWriteLock(const SqliteWriteLock&) = delete;
  SqliteWriteLock& operator=(const SqliteWriteLock&) = delete;

  // Takes the lock, waiting in line for at most `timeout`. Returns false
  // when the time ran out first; with a zero timeout, only a free lock is
  // taken.
  bool lock_for(std::chrono::milliseconds timeout);

  // Lets the lock go to the longest waiter, or frees it. Precondition: the
  // caller took it. `holder` names who held it (see last_holder).
  void unlock(const void* holder = nullptr) noexcept;

  // Who let the lock go last (unlock's `holder`); null before the first
  // unlock. Stands still while the caller holds the lock.
  const void* last_holder() const;

  // How many threads wait in line now.
  size_t waiting() const;

  // Whether `holder` let the lock go last while a write is under way or
  // waits for the lock: its connection's page cache is then the one the
  // next write finds current. A hint, read without the lock's mutex, so
  // that it may be asked under other locks (a pool's) without ordering
  // them against this one (fork handlers take them all).
  bool last_held_by_with_writer_coming(const void* holder) const noexcept;

  // How long the first waiter may be passed by threads that come while the
  // lock is free, before it is handed the lock directly.
  static constexpr std::chrono::milliseconds kHandOverAfter{5};
  // How long a writer watches a held lock before it joins the line.
  static constexpr std::chrono::microseconds kWatchFor{300};

 private:
  SqliteWriteLock() = default;

  // Watching (see above): returns once the lock looks free or kWatchFor has
  // passed, or at once where watching does not pay.
  void watch_while_held() const noexcept;

  // A thread in line; shared with unlock(), which wakes it after letting
  // the mutex go.
  struct Waiter {
    std::condition_variable turn;
    std::chrono::steady_clock::time_point since;  // when it joined the line
    bool granted = false;                         // guarded by mutex_: handed the lock by unlock()
  };

  mutable std::mutex mutex_;
  // Guarded by mutex_. Invariant: a waiter is woken only as the first of
  // the line; a free lock with waiters has just been let go, and its first
  // waiter was woken, or is about to be, to take it.
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // arrival order; the front is served next
  const void* last_holder_ = nullptr;
  // What last_held_by_with_writer_coming reads: last_holder_, and whether
  // the lock is held or waited for, as of the last change under mutex_.
  std::atomic<const void*> hint_holder_{nullptr};
  std::atomic<bool> hint_busy_{false};
  std::atomic<bool> hint_held_{false};  // held_, as of the last change under mutex_

  // Publishes the hint when it goes, still under mutex_.
  struct Publish {
    SqliteWriteLock& lock;
    ~Publish() {
      lock.hint_holder_.store(lock.last_holder_, std::memory_order_relaxed);
      lock.hint_busy_.store(lock.held_ || !lock.waiters_.empty(), std::memory_order_relaxed);
      lock.hint_held_.store(lock.held_, std::memory_order_release);
    }
  };

  using Registry = SqliteFileRegistry<SqliteWriteLock, &SqliteWriteLock::mutex_>;
};

}  // namespace tarvel::sql
