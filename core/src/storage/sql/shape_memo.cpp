/*
 * Keeps up to kMaxShapes rendered statement texts in an array whose filled prefix is published
 * through an atomic count, so lookups read without the lock while insertions are serialized by the
 * mutex. It also holds the debug checks that compare memo-built statements with full renderings,
 * and the INSERT shape key built from slot presence bits.
 */
#include "storage/sql/shape_memo.h"

#include <fmt/format.h>

#include "common/error.h"

namespace tarvel::sql {

ShapeMemo::~ShapeMemo() {
  // The acquire load pairs with keep's release store, so every entry below n is fully constructed
  // when it is read.
  const size_t n = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) delete entries_[i];
}

const std::string* ShapeMemo::find(Dialect dialect, uint64_t shape) const {
  const size_t n = count_.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    const Entry* e = entries_[i];
    if (e->shape == shape && e->dialect == dialect) return &e->text;
  }
  return nullptr;
}

void ShapeMemo::keep(Dialect dialect, uint64_t shape, const std::string& text) {
  std::lock_guard lock(mu_);
  // This is checked again under mu_ because two threads can both miss in build before either one
  // keeps its text.
  if (find(dialect, shape) != nullptr) return;  // another thread kept it first
  const size_t n = count_.load(std::memory_order_relaxed);
  // Past the cap the text is dropped, and build then renders that shape in full every time.
  if (n >= kMaxShapes) return;
  entries_[n] = new Entry{dialect, shape, text};  // freed with the memo
  count_.store(n + 1, std::memory_order_release);
}

void ShapeMemo::check(const Statement& full, const Statement& memo) {
  if (full.text != memo.text || full.binds.size() != memo.binds.size() || full.cacheable != memo.cacheable) {
    throw QueueError::storage(
        fmt::format("a statement's shape key does not tell its texts apart: kept \"{}\", written \"{}\"",
                    memo.text, full.text));
  }
}

void ShapeMemo::check_bound(const Statement& full, const Statement& memo) {
  check(full, memo);
  if (full.binds != memo.binds) {
    throw QueueError::storage(
        fmt::format("a statement's listed binds are not the ones its builder binds: \"{}\"", full.text));
  }
}

uint64_t presence_bits(const InsertRow& row) {
  const auto& slots = row.slots();
  if (slots.size() > 64) {
    throw QueueError::storage(fmt::format("an INSERT row of {} slots has no shape key", slots.size()));
  }
  uint64_t bits = 0;
  for (size_t k = 0; k < slots.size(); ++k) {
    // For example, slots 0 and 2 holding values with slot 1 absent give bits 0b101, which is 5.
    if (slots[k].value) bits |= uint64_t{1} << k;
  }
  return bits;
}

}  // namespace tarvel::sql
