// Gathered WAL writes: the frames of one commit reach the log in one write.
//
// SQLite appends a commit to the write-ahead log frame by frame, each frame
// in two writes: its 24-byte header, then its page. A commit of a worker's
// batch dirties some 15 to 40 pages (the jobs table and its indexes, the
// archive, the claims, the metrics), so it made 30 to 80 write calls, each
// paying the system call and the file system's own bookkeeping, all while
// the process's writers of the file wait (SqliteWriteLock).
//
// Store connections are opened on a VFS of our own, "tarvel-wal", which is
// SQLite's POSIX VFS ("unix", the default on every platform we build for)
// with one change: writes to a
// WAL file are gathered in a buffer of the connection's own and go out in
// one write of the whole run. The log's format and SQLite's protocol are
// untouched; only the moment the bytes reach the file moves, and never
// past the moment anyone may read them:
//
//   - the page of a commit frame (a frame header whose second word, the
//     database size after the commit, is not zero) is written out with
//     everything gathered before it, inside the write call SQLite makes for
//     it, so a failure fails the commit as a failed write always did. The
//     commit is published (the header in the shared index, which readers
//     of every process go by) only after that write returned;
//   - anything else that could see the log or let another writer at it
//     first writes out what is gathered: a read, a sync, a truncation, the
//     size, a file control or an unlock of the WAL file or of the database
//     file it belongs to, closing the WAL file, and every change of the
//     database file's shared-memory locks and its barrier (a writer that
//     rolls back frames it spilled lets the write lock go through them, and
//     the next writer reuses those offsets);
//   - a write that does not continue the gathered run (or a rewrite of a
//     frame inside it, which patches the buffer) starts a new run after
//     writing out the old one; a run is written out once it would pass
//     kGatherMost bytes;
//   - a write out that fails leaves nothing gathered: the frames were part
//     of a write that failed, which SQLite then rolls back.
//
// A process killed between a gathered write and its write out loses frames
// no commit had published yet, exactly the frames a kill during SQLite's own
// writes could lose; recovery ends the log at its last whole commit as ever.
//
// Files other than WAL files (the database, rollback journals, temporary
// files) pass straight through. A connection belongs to one thread at a
// time, and so do its two files, so the buffer needs no lock.
#pragma once

namespace tarvel::sql {

// The name of the gathering VFS, registered (not as the default) on first
// use; null when SQLite has no VFS to build on, and connections then open on
// SQLite's default.
const char* sqlite_gathering_vfs() noexcept;

}  // namespace tarvel::sql
