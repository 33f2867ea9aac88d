// SqliteFileRegistry<T>: the objects of one kind that this process keeps one
// of per SQLite database file (the file's SqliteWriteLock, its
// SqliteCheckpointer), found by the file's device and inode numbers so that
// every spelling of a path meets the same one.
//
// An object lives as long as someone holds it; the registry only remembers
// it (weakly) and lists every object in memory. Across fork(): the
// registry's mutex and one mutex of each listed object (`Held`, the one the
// object's own threads take) are held across fork() (pthread_atfork), so no
// child starts with one of them taken; a child's first lookup forgets the
// parent's objects, which stay in memory with whatever holds them, and makes
// its own.
//
// The registry is never destroyed: the fork handlers, and the destructors of
// objects held by static objects, may run while statics are being torn down.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::sql {

// What identifies a database file within a process whatever the spelling of
// its path: its device and inode numbers; none when the file does not exist.
using SqliteFileKey = std::pair<dev_t, ino_t>;

inline std::optional<SqliteFileKey> sqlite_file_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SqliteFileKey{st.st_dev, st.st_ino};
}

template <class T, std::mutex T::*Held>
class SqliteFileRegistry {
 public:
  // The object of the file at `path`, made by `make()` (a new T, listed
  // here) when the file has none alive in this process; null when the file
  // cannot be identified.
  template <class Make>
  static std::shared_ptr<T> of_file(const std::string& path, Make make) {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(before_fork, after_fork, after_fork); });
    const std::optional<SqliteFileKey> key = sqlite_file_key(path);
    if (!key) return nullptr;
    SqliteFileRegistry& r = get();
    std::lock_guard guard(r.mutex_);
    const pid_t self = ::getpid();
    if (r.owner_ != self) {
      // Forked: the parent's objects belong to threads this process does
      // not have.
      r.by_file_.clear();
      r.owner_ = self;
    }
    std::weak_ptr<T>& entry = r.by_file_[*key];
    if (std::shared_ptr<T> found = entry.lock()) return found;
    std::shared_ptr<T> made = make();
    r.live_.push_back(made.get());
    entry = made;
    return made;
  }

  // Called by T's destructor: `object` is listed no more. An expired entry
  // of by_file_ is replaced at the next lookup of its file.
  static void forget(T* object) {
    SqliteFileRegistry& r = get();
    std::lock_guard guard(r.mutex_);
    std::erase(r.live_, object);
  }

 private:
  static SqliteFileRegistry& get() {
    static SqliteFileRegistry* registry = new SqliteFileRegistry;
    return *registry;
  }

  static void before_fork() noexcept {
    SqliteFileRegistry& r = get();
    r.mutex_.lock();
    for (T* object : r.live_) (object->*Held).lock();
  }

  static void after_fork() noexcept {
    SqliteFileRegistry& r = get();
    for (auto it = r.live_.rbegin(); it != r.live_.rend(); ++it) ((*it)->*Held).unlock();
    r.mutex_.unlock();
  }

  std::mutex mutex_;            // taken before any object's Held mutex
  pid_t owner_ = ::getpid();    // the process whose objects by_file_ names
  std::map<SqliteFileKey, std::weak_ptr<T>> by_file_;
  std::vector<T*> live_;        // every object in memory, a forked parent's included
};

}  // namespace tarvel::sql
