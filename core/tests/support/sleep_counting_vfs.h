// A SQLite VFS that wraps the default one and counts the sleeps taken
// through it: SQLite's busy handler sleeps through the VFS between its tries
// for a lock another connection holds, so the count says how often writers
// slept instead of waiting in line. Installed as the default VFS while the
// object lives; only connections opened meanwhile use it, and they must be
// closed before it goes. One at a time per process.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace tarvel::testing {

class SleepCountingVfs {
 public:
  SleepCountingVfs() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
    vfs_.zName = "tarvel-sleep-counting";
    vfs_.xSleep = &SleepCountingVfs::sleep;
    instance_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SleepCountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    instance_ = nullptr;
  }
  SleepCountingVfs(const SleepCountingVfs&) = delete;
  SleepCountingVfs& operator=(const SleepCountingVfs&) = delete;

  // Sleeps so far, and the microseconds they asked for.
  int64_t sleeps() const { return sleeps_; }
  int64_t slept_us() const { return slept_us_; }

 private:
  static int sleep(sqlite3_vfs* /*vfs*/, int microseconds) {
    ++instance_->sleeps_;
    instance_->slept_us_ += microseconds;
    return instance_->base_->xSleep(instance_->base_, microseconds);
  }

  static inline SleepCountingVfs* instance_ = nullptr;
  sqlite3_vfs* base_;
  sqlite3_vfs vfs_;
  std::atomic<int64_t> sleeps_{0};
  std::atomic<int64_t> slept_us_{0};
};

}  // namespace tarvel::testing
