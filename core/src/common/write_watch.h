// Whether a thread's writes watch a store's write lock that another thread
// of the process holds, before they wait in line for it (the SQLite
// store's, storage/sql/sqlite_write_lock.h). On by default. A write that
// gains by waiting turns it off: a batch completion takes in the results
// that come while it waits, so a small one waits in line and grows.
//
// Thread safety: the setting is the calling thread's own.
#pragma once

namespace tarvel {

namespace detail {
inline thread_local bool t_watches_write_lock = true;
}  // namespace detail

inline bool watches_write_lock() noexcept { return detail::t_watches_write_lock; }

// Sets the calling thread's setting for its lifetime, then restores it.
class WriteLockWatch {
 public:
  explicit WriteLockWatch(bool watch) noexcept : before_(detail::t_watches_write_lock) {
    detail::t_watches_write_lock = watch;
  }
  ~WriteLockWatch() { detail::t_watches_write_lock = before_; }
  WriteLockWatch(const WriteLockWatch&) = delete;
  WriteLockWatch& operator=(const WriteLockWatch&) = delete;

 private:
  const bool before_;
};

}  // namespace tarvel
