// SqliteCheckpointer: copies a database file's write-ahead log back into
// the file on a thread of its own, so that the connections that commit do
// not.
//
// SQLite checkpoints the log by itself once a commit leaves it at 1000
// pages or more: on the committing connection, inside its COMMIT, with two
// fdatasync calls, while this process's other writers of the file wait for
// that connection (SqliteWriteLock). Every store connection replaces that
// with its own hook (sqlite3_wal_hook, the mechanism SQLite's automatic
// checkpoint uses, which it thereby turns off), and the hook asks this
// object instead:
//
//   - a commit that leaves the log at kBackgroundFrames pages or more, and
//     at least kBackgroundFrames pages past what the last background pass
//     saw (or a log that started over since), wakes the checkpointer
//     thread, which runs a PASSIVE checkpoint on a connection of its own.
//     It waits for no reader or writer; commits go on beside it. When it
//     leaves the log at kFinishFrames pages or more, the thread then takes
//     the process's write lock (SqliteWriteLock) and copies the few pages
//     committed during its pass: the log is then fully in the file with no
//     writer of the process under way, so the next writer starts it over;
//   - a commit that leaves the log at kInlineFrames pages or more runs the
//     PASSIVE checkpoint itself, inline, as SQLite's own would. A log only
//     starts over when a writer begins while every page of it is in the
//     file; beside a stream of commits an unlocked pass never catches up
//     with the last of them, so when the finishing pass above cannot (a
//     reader of an old snapshot, or writers of another process), this is
//     what keeps the log bounded. As the committing connection holds the
//     process's write lock, no writer of this process adds to the log
//     meanwhile, and the pages the background passes copied (and synced)
//     already make it short. When a
//     background pass is running at that moment, the commit waits for it
//     to end, then checkpoints: a pass slowed by a busy disk would
//     otherwise leave every inline attempt finding the checkpoint lock
//     taken, while the commits go on growing the log.
//
// The checkpoint itself is SQLite's, with the durability of the connection
// that runs it: the checkpointer's connection is opened like every store
// connection (the four store pragmas, synchronous NORMAL), so the log is
// synced before pages are copied and the file after. A checkpoint stopped
// at any point (the process killed) leaves a database SQLite recovers on
// its next open; nothing of a commit depends on it. The truncation of the
// log to journal_size_limit happens where SQLite does it, when a writer
// starts the log over, on the writers' connections.
//
// Identity: one checkpointer per database file per process, found like the
// file's SqliteWriteLock (device and inode numbers), shared by every
// connection to the file; it lives as long as one of them holds it. Its
// thread starts on the first request and its connection opens there; when
// the last holder lets go, the thread is stopped and joined (a pass under
// way ends first) and its connection closed. A database of one
// connection's own (":memory:", a temporary file) has none: SQLite's own
// automatic checkpoint stays.
//
// Across fork(): the thread runs in the process that started it only. A
// child that lets go of the parent's checkpointer (its inherited
// connections given up or closed) neither stops, joins nor closes it: its
// thread handle and connection are left to the child's memory. The child's
// own connections get a checkpointer of the child's. The registry's mutex
// is held across fork(), and so is every checkpointer's pass (a fork waits
// for the pass under way), so that no child starts with SQLite's record of
// the checkpoint lock showing it taken (pthread_atfork).
//
// Thread safety: request() may be called from any thread, concurrently.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/owned_thread.h"
#include "storage/sql/sqlite_file_registry.h"

struct sqlite3;

namespace tarvel::sql {

class SqliteCheckpointer {
 public:
  // Four times SQLite's own threshold for its automatic checkpoint (1000).
  // Each log cycle ends in a finishing pass that holds this process's
  // writers back for a few milliseconds (two syncs and the pages of the
  // meantime); a longer cycle pays it less often, and copies a page the
  // drain rewrites over and over (an index's, the tables' last) once per
  // cycle instead of once per 1000 pages.
  static constexpr int kBackgroundFrames = 4000;
  // Where a committing connection checkpoints inline (64 MiB of 4 KiB
  // pages, the store's journal_size_limit).
  static constexpr int kInlineFrames = 4 * kBackgroundFrames;
  static_assert(kInlineFrames > kBackgroundFrames);
  // A background pass that leaves the log at this many pages or more
  // copies what was committed meanwhile with this process's writers held
  // back, waiting at most kFinishWait for them.
  static constexpr int kFinishFrames = 2 * kBackgroundFrames;
  static_assert(kFinishFrames < kInlineFrames);
  static constexpr std::chrono::milliseconds kFinishWait{100};

  // The checkpointer of the database file at `path` (as SQLite resolved
  // it) in this process, made on first use; null when the file cannot be
  // identified.
  static std::shared_ptr<SqliteCheckpointer> of_file(const std::string& path);

  // Puts the hook on `db`, a connection to this checkpointer's file that
  // holds this checkpointer for as long as it is open.
  void install(sqlite3* db);

  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // The background passes run so far (for tests).
  uint64_t passes() const noexcept { return passes_.load(std::memory_order_relaxed); }

 private:
  explicit SqliteCheckpointer(std::string path) : path_(std::move(path)), owner_(::getpid()) {}

  static int on_commit(void* self, sqlite3* db, const char* schema, int frames) noexcept;
  // Wakes the thread (starting it on first use) for a log of `frames` pages.
  void request(int frames) noexcept;
  void run(const StopFlag& stop) noexcept;

  const std::string path_;
  const pid_t owner_;  // the process whose thread this is
  // The log's length the last background pass found (0 before the first),
  // and whether a pass is asked for and not yet begun.
  std::atomic<int> last_seen_{0};
  std::atomic<bool> pending_{false};
  std::atomic<uint64_t> passes_{0};
  std::mutex start_mutex_;  // guards the start of thread_
  std::mutex pass_mutex_;   // held by the thread through each pass, and across fork()
  std::unique_ptr<OwnedThread> thread_;  // null until the first request

  using Registry = SqliteFileRegistry<SqliteCheckpointer, &SqliteCheckpointer::pass_mutex_>;
};

}  // namespace tarvel::sql
