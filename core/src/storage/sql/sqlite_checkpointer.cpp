#include "storage/sql/sqlite_checkpointer.h"

#include <sqlite3.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "storage/sql/sqlite_connection.h"
#include "storage/sql/sqlite_write_lock.h"

namespace tarvel::sql {
namespace {

constexpr const char* kLogTarget = "tarvel_core::storage::sqlite";
constexpr const char* kThreadName = "tarvel-checkpt";

}  // namespace

// A fork waits for the passes under way (the registry holds each
// checkpointer's pass_mutex_ across it): a child whose copy of SQLite's
// in-process lock records showed the checkpoint lock taken by a thread it
// does not have would never checkpoint the file, nor start its log over.
std::shared_ptr<SqliteCheckpointer> SqliteCheckpointer::of_file(const std::string& path) {
  return Registry::of_file(path, [&] { return std::shared_ptr<SqliteCheckpointer>(new SqliteCheckpointer(path)); });
}

SqliteCheckpointer::~SqliteCheckpointer() {
  if (::getpid() == owner_) {
    if (thread_) thread_->stop_and_join();
  } else {
    // The thread runs in the parent only; joining it here would wait for
    // ever. Its handle, and the connection on its stack, stay as they are.
    (void)thread_.release();
  }
  Registry::forget(this);  // no pass runs any more
}

void SqliteCheckpointer::install(sqlite3* db) {
  sqlite3_wal_hook(db, &SqliteCheckpointer::on_commit, this);
}

int SqliteCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) noexcept {
  if (frames >= kInlineFrames) {
    // What SQLite's own hook does, once the thread's pass under way (if
    // any) has ended: that pass holds the checkpoint lock, and would make
    // this one return SQLITE_BUSY at once. A checkpoint of another process
    // still may; a later commit then tries again.
    try {
      std::lock_guard pass(static_cast<SqliteCheckpointer*>(self)->pass_mutex_);
      sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } catch (const std::system_error&) {
      sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  } else if (frames >= kBackgroundFrames) {
    static_cast<SqliteCheckpointer*>(self)->request(frames);
  }
  return SQLITE_OK;  // a checkpoint that failed fails no commit
}

void SqliteCheckpointer::request(int frames) noexcept {
  const int seen = last_seen_.load(std::memory_order_relaxed);
  // A log that started over since the last pass counts from its start.
  if (frames >= seen && frames - seen < kBackgroundFrames) return;
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;  // asked already
  try {
    std::lock_guard guard(start_mutex_);
    if (!thread_) {
      thread_ = std::make_unique<OwnedThread>(kThreadName, kLogTarget,
                                              [this](const StopFlag& stop) { run(stop); });
    }
    thread_->wake();
  } catch (const std::exception& e) {
    // The inline checkpoint still bounds the log.
    pending_.store(false, std::memory_order_release);
    log_warn(kLogTarget, "could not start the checkpoint thread of {}: {}", path_, e.what());
  }
}

void SqliteCheckpointer::run(const StopFlag& stop) noexcept {
  std::unique_ptr<SqliteConnection> conn;
  std::shared_ptr<SqliteWriteLock> write_lock;
  while (stop.wait()) {
    if (!pending_.exchange(false, std::memory_order_acq_rel)) continue;
    try {
      if (!conn) conn = SqliteConnection::open_alone(path_);
      int log = 0;
      int copied = 0;
      int rc = SQLITE_OK;
      const int seen = last_seen_.load(std::memory_order_relaxed);
      {
        std::lock_guard pass(pass_mutex_);
        rc = sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      }
      if (rc == SQLITE_OK && log >= kFinishFrames && log != seen) {
        // The pass caught up with the commits it saw, and this process's
        // writers have added a few pages since. Those are copied with the
        // writers held back, so the next one starts the log over: without
        // this, a stream of commits only ever found the log fully copied
        // after the inline checkpoint, which holds every writer through a
        // much longer pass. Lock order as the inline checkpoint's: the
        // write lock, then the pass.
        if (!write_lock) write_lock = SqliteWriteLock::of_file(path_);
        if (write_lock && write_lock->lock_for(kFinishWait)) {
          {
            std::lock_guard pass(pass_mutex_);
            rc = sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
          }
          // The connection that wrote last stays the one whose page cache
          // the next writer finds current (a checkpoint changes no page).
          write_lock->unlock(write_lock->last_holder());
        }
      }
      if (rc == SQLITE_OK) {
        last_seen_.store(log, std::memory_order_relaxed);
        passes_.fetch_add(1, std::memory_order_relaxed);
      } else if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) {
        // Another checkpoint under way is no failure; anything else opens
        // a new connection for the next pass.
        log_warn(kLogTarget, "checkpoint of {} failed: {}", path_, sqlite3_errstr(rc));
        conn.reset();
      }
    } catch (const std::exception& e) {
      log_warn(kLogTarget, "checkpoint of {} failed: {}", path_, e.what());
      conn.reset();
    }
  }
}

}  // namespace tarvel::sql
