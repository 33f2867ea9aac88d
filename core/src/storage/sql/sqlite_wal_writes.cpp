#include "storage/sql/sqlite_wal_writes.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarvel::sql {

namespace {

// The WAL file's own header, before the first frame.
constexpr sqlite3_int64 kWalHeader = 32;
// A frame's header, before its page.
constexpr int kFrameHeader = 24;
// The most bytes gathered before they are written out anyway.
constexpr int kGatherMost = 256 * 1024;
// The most bytes one write of the base VFS takes: SQLite's unix VFS writes
// at most 128 KiB - 1 bytes per call (and reports a longer one as a full
// disk).
constexpr int kWriteMost = 96 * 1024;

sqlite3_vfs* base_vfs = nullptr;  // set once, before the VFS is registered
sqlite3_vfs gathering_vfs;
// One table of file methods per version the base VFS's files may have
// (1: files, 2: shared memory, 3: memory mapping); a file gets the one of
// its base file's version, so that SQLite asks it for nothing that file
// cannot do.
sqlite3_io_methods methods_of_version[3];

struct File {
  sqlite3_file base;  // first: SQLite sees a File as a sqlite3_file
  sqlite3_file* real;
  bool is_wal;
  // A WAL file's database file and the other way round, while both are
  // open; both are this connection's.
  File* peer;
  // The gathered run: `len` bytes meant for the WAL file at `start`.
  char* buf;
  int len;
  int cap;
  sqlite3_int64 start;
  bool commit_next;  // the last write was a commit frame's header
  // A write out that failed where SQLite could not be told (a lock
  // change, the barrier): told at the WAL file's next use instead.
  int held_error;
};

File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Writes out what is gathered; nothing is gathered afterwards, whatever the
// outcome.
int write_out(File* f) {
  if (f == nullptr || f->len == 0) return SQLITE_OK;
  const int n = f->len;
  f->len = 0;
  f->commit_next = false;
  for (int done = 0; done < n;) {
    const int part = std::min(kWriteMost, n - done);
    if (const int rc = f->real->pMethods->xWrite(f->real, f->buf + done, part, f->start + done); rc != SQLITE_OK) {
      return rc;
    }
    done += part;
  }
  return SQLITE_OK;
}

bool make_room(File* f, int n) {
  if (f->len + n <= f->cap) return true;
  const int cap = std::min(kGatherMost, std::max({f->cap * 2, f->len + n, 16 * 1024}));
  char* grown = static_cast<char*>(std::realloc(f->buf, static_cast<size_t>(cap)));
  if (grown == nullptr) return false;
  f->buf = grown;
  f->cap = cap;
  return true;
}

int gather(File* f, const void* data, int n, sqlite3_int64 at) {
  const bool inside = f->len > 0 && at >= f->start && at + n <= f->start + f->len;
  if (inside) {
    std::memcpy(f->buf + (at - f->start), data, static_cast<size_t>(n));
    return SQLITE_OK;
  }
  if (f->len > 0 && (at != f->start + f->len || f->len + n > kGatherMost)) {
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  }
  if (n > kWriteMost || !make_room(f, n)) {  // written as it comes, after what came before it
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, n, at);
  }
  if (f->len == 0) f->start = at;
  std::memcpy(f->buf + f->len, data, static_cast<size_t>(n));
  f->len += n;
  return SQLITE_OK;
}

uint32_t big_endian_word(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

// Writes out what is gathered where the caller cannot pass a failure on:
// the WAL file's next use reports it.
void write_out_or_hold(File* f) {
  if (const int rc = write_out(f); rc != SQLITE_OK) f->held_error = rc;
}

// A failure held for the WAL file `f` (once), else what writing out gives.
int held_or_write_out(File* f) {
  if (f == nullptr) return SQLITE_OK;
  if (const int held = f->held_error; held != SQLITE_OK) {
    f->held_error = SQLITE_OK;
    return held;
  }
  return write_out(f);
}

int x_write(sqlite3_file* pf, const void* data, int n, sqlite3_int64 at) {
  File* f = file_of(pf);
  if (!f->is_wal) return f->real->pMethods->xWrite(f->real, data, n, at);
  if (const int held = f->held_error; held != SQLITE_OK) {
    f->held_error = SQLITE_OK;
    return held;
  }
  const bool ends_commit = f->commit_next;
  f->commit_next = false;
  if (const int rc = gather(f, data, n, at); rc != SQLITE_OK) return rc;
  if (ends_commit) return write_out(f);
  // A frame header: its second word is the database's size in pages after
  // the commit this frame ends, zero for a frame that ends none.
  if (n == kFrameHeader && at >= kWalHeader && big_endian_word(static_cast<const char*>(data) + 4) != 0) {
    f->commit_next = true;
  }
  return SQLITE_OK;
}

int x_close(sqlite3_file* pf) {
  File* f = file_of(pf);
  int rc = write_out(f);
  if (f->peer != nullptr) f->peer->peer = nullptr;
  f->peer = nullptr;
  std::free(f->buf);
  f->buf = nullptr;
  f->cap = 0;
  const int closed = f->real->pMethods->xClose(f->real);
  return rc != SQLITE_OK ? rc : closed;
}

// The methods below either write out what the WAL file gathered (on a WAL
// file: its own run; on a database file: its log's run) and then do as the
// base file does, or only do as the base file does.
File* gatherer(File* f) { return f->is_wal ? f : f->peer; }

template <auto Method, class... Args>
int written_out_first(sqlite3_file* pf, Args... args) {
  File* f = file_of(pf);
  if (const int rc = held_or_write_out(gatherer(f)); rc != SQLITE_OK) return rc;
  return (f->real->pMethods->*Method)(f->real, args...);
}

template <auto Method, class... Args>
auto passed_on(sqlite3_file* pf, Args... args) {
  File* f = file_of(pf);
  return (f->real->pMethods->*Method)(f->real, args...);
}

int x_shm_lock(sqlite3_file* pf, int offset, int n, int flags) {
  File* f = file_of(pf);
  write_out_or_hold(f->peer);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* pf) {
  File* f = file_of(pf);
  // A commit's frames went out with its commit frame; this finds frames
  // gathered only on a path that publishes no commit.
  write_out_or_hold(f->peer);
  f->real->pMethods->xShmBarrier(f->real);
}

bool is_ours(const sqlite3_file* f) {
  return f != nullptr && f->pMethods != nullptr && f->pMethods >= &methods_of_version[0] &&
         f->pMethods <= &methods_of_version[2];
}

int x_open(sqlite3_vfs*, const char* name, sqlite3_file* pf, int flags, int* out_flags) {
  File* f = file_of(pf);
  std::memset(f, 0, sizeof(File));
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  const int rc = base_vfs->xOpen(base_vfs, name, f->real, flags, out_flags);
  if (f->real->pMethods == nullptr) return rc;  // nothing to close: SQLite will not call xClose
  const int version = std::clamp(f->real->pMethods->iVersion, 1, 3);
  f->base.pMethods = &methods_of_version[version - 1];
  if (rc != SQLITE_OK) return rc;
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    f->is_wal = true;
    sqlite3_file* db = sqlite3_database_file_object(name);
    if (is_ours(db)) {
      f->peer = file_of(db);
      f->peer->peer = f;
    }
  }
  return rc;
}

void register_vfs() {
  // SQLite's own POSIX VFS, which lives as long as the process; the
  // default of the moment may be a wrapper that goes away (a test's).
  base_vfs = sqlite3_vfs_find("unix");
  if (base_vfs == nullptr) base_vfs = sqlite3_vfs_find(nullptr);
  if (base_vfs == nullptr) return;
  sqlite3_io_methods m{};
  using M = sqlite3_io_methods;
  m.xClose = x_close;
  m.xWrite = x_write;
  m.xRead = written_out_first<&M::xRead, void*, int, sqlite3_int64>;
  m.xTruncate = written_out_first<&M::xTruncate, sqlite3_int64>;
  m.xSync = written_out_first<&M::xSync, int>;
  m.xFileSize = written_out_first<&M::xFileSize, sqlite3_int64*>;
  m.xUnlock = written_out_first<&M::xUnlock, int>;
  m.xFileControl = written_out_first<&M::xFileControl, int, void*>;
  m.xLock = passed_on<&M::xLock, int>;
  m.xCheckReservedLock = passed_on<&M::xCheckReservedLock, int*>;
  m.xSectorSize = passed_on<&M::xSectorSize>;
  m.xDeviceCharacteristics = passed_on<&M::xDeviceCharacteristics>;
  m.xShmMap = passed_on<&M::xShmMap, int, int, int, void volatile**>;
  m.xShmLock = x_shm_lock;
  m.xShmBarrier = x_shm_barrier;
  m.xShmUnmap = passed_on<&M::xShmUnmap, int>;
  m.xFetch = passed_on<&M::xFetch, sqlite3_int64, int, void**>;
  m.xUnfetch = passed_on<&M::xUnfetch, sqlite3_int64, void*>;
  for (int v = 1; v <= 3; ++v) {
    methods_of_version[v - 1] = m;
    methods_of_version[v - 1].iVersion = v;
  }
  // Everything but opening is the base VFS's own, called on the base VFS.
  gathering_vfs = *base_vfs;
  gathering_vfs.pNext = nullptr;
  gathering_vfs.zName = "tarvel-wal";
  gathering_vfs.szOsFile = static_cast<int>(sizeof(File)) + base_vfs->szOsFile;
  gathering_vfs.xOpen = x_open;
  gathering_vfs.xDelete = [](sqlite3_vfs*, const char* name, int sync_dir) {
    return base_vfs->xDelete(base_vfs, name, sync_dir);
  };
  gathering_vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
    return base_vfs->xAccess(base_vfs, name, flags, out);
  };
  gathering_vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int n, char* out) {
    return base_vfs->xFullPathname(base_vfs, name, n, out);
  };
  gathering_vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); };
  gathering_vfs.xDlError = [](sqlite3_vfs*, int n, char* out) { base_vfs->xDlError(base_vfs, n, out); };
  gathering_vfs.xDlSym = [](sqlite3_vfs*, void* lib, const char* sym) {
    return base_vfs->xDlSym(base_vfs, lib, sym);
  };
  gathering_vfs.xDlClose = [](sqlite3_vfs*, void* lib) { base_vfs->xDlClose(base_vfs, lib); };
  gathering_vfs.xRandomness = [](sqlite3_vfs*, int n, char* out) {
    return base_vfs->xRandomness(base_vfs, n, out);
  };
  // Sleeps go to the default VFS of the moment, so that one installed
  // later (a test's, counting the busy handler's sleeps) sees them.
  gathering_vfs.xSleep = [](sqlite3_vfs*, int us) {
    sqlite3_vfs* now = sqlite3_vfs_find(nullptr);
    if (now == nullptr || now == &gathering_vfs) now = base_vfs;
    return now->xSleep(now, us);
  };
  gathering_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); };
  gathering_vfs.xGetLastError = [](sqlite3_vfs*, int n, char* out) {
    return base_vfs->xGetLastError(base_vfs, n, out);
  };
  if (base_vfs->iVersion >= 2 && base_vfs->xCurrentTimeInt64 != nullptr) {
    gathering_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
      return base_vfs->xCurrentTimeInt64(base_vfs, out);
    };
  }
  if (base_vfs->iVersion >= 3) {
    gathering_vfs.xSetSystemCall = [](sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
      return base_vfs->xSetSystemCall(base_vfs, name, call);
    };
    gathering_vfs.xGetSystemCall = [](sqlite3_vfs*, const char* name) {
      return base_vfs->xGetSystemCall(base_vfs, name);
    };
    gathering_vfs.xNextSystemCall = [](sqlite3_vfs*, const char* name) {
      return base_vfs->xNextSystemCall(base_vfs, name);
    };
  }
  if (sqlite3_vfs_register(&gathering_vfs, 0) != SQLITE_OK) base_vfs = nullptr;
}

}  // namespace

const char* sqlite_gathering_vfs() noexcept {
  static std::once_flag once;
  std::call_once(once, register_vfs);
  return base_vfs != nullptr ? gathering_vfs.zName : nullptr;
}

}  // namespace tarvel::sql
