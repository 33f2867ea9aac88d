// The texts the host names things with, and what every store can keep of
// them.
//
// Names and keys end up in index entries: queue and task names in the
// dequeue and task indexes, the namespace beside the debounce key, the
// unique key alone, job ids in the dependency indexes. PostgreSQL refuses a
// B-tree entry above kPgBtreeEntryLimit bytes, and SQLite keeps any length
// but every later write into a page of such entries pays for it. So each is
// bounded, in bytes of its UTF-8 text, well below that limit even when the
// widest entry (namespace and debounce key together) holds two of them:
//
//   queue, task and namespace names   kMaxNameBytes   255
//   job ids given as arguments        kMaxJobIdBytes  255
//   unique and debounce keys          kMaxKeyBytes   1024
//
// PostgreSQL text cannot hold a NUL character at all, where SQLite would
// store one; so no text that is stored or used to find something (names,
// keys, ids, metadata, notes, paths, URLs) may hold one, on any store.
// Payloads are bytes and take anything; metadata and notes are not indexed
// and take any length.
//
// The refusals throw QueueError (Config) whose text() is the host's
// message, one pattern for every argument:
//   "{argument} must be at most {max} bytes (got {size})"
//   "{argument} must not contain a NUL character"
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvel {

inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxJobIdBytes = 255;
inline constexpr size_t kMaxKeyBytes = 1024;

// The largest B-tree index entry PostgreSQL accepts on its 8 kB pages (a
// third of a page, less the page's own bookkeeping).
inline constexpr size_t kPgBtreeEntryLimit = 2704;
// An entry's own overhead: the tuple header, a 4-byte length before each
// text, alignment, and the integer columns beside the texts.
inline constexpr size_t kIndexEntryOverhead = 64;
static_assert(kMaxNameBytes + kMaxKeyBytes + kIndexEntryOverhead <= kPgBtreeEntryLimit / 2,
              "the widest entry (namespace + debounce key) keeps half the limit to spare");
static_assert(kMaxJobIdBytes <= kMaxNameBytes);

// No bound on the length: the text need only be free of NUL.
inline constexpr size_t kUnbounded = static_cast<size_t>(-1);

// Whether `text` is at most `max_bytes` long and free of NUL.
bool text_fits(std::string_view text, size_t max_bytes) noexcept;

// Refuses `text` longer than `max_bytes`, then one holding a NUL character;
// `argument` is the name the message gives it.
void check_text(std::string_view argument, std::string_view text, size_t max_bytes = kUnbounded);

// Whether a job could have this id (within kMaxJobIdBytes, free of NUL).
// Every id a job is given is; a lookup of any other id finds nothing on
// every store, without asking it.
inline bool job_id_can_exist(std::string_view id) noexcept {
  return text_fits(id, kMaxJobIdBytes);
}

}  // namespace tarvel
