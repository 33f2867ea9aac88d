// ShapeMemo: the texts of one statement function, written once per process.
//
// A statement function whose text depends only on the dialect and on a small
// shape key (which optional clauses it writes, which INSERT columns a row
// leaves absent) keeps one static memo. The first call of each (dialect,
// shape) renders the statement in full and keeps its text; every later call
// renders the builder binds-only (SqlWriter::binds_only) and takes the kept
// text, so the binds are collected by the same code, in the same order, as
// the full rendering's, and only the identifier quoting and the text
// writing are skipped.
//
//   Statement delete_jobs_by_id(Dialect d, std::string_view id) {
//     static sql::ShapeMemo memo;
//     return memo.build(d, 0, Delete(jobs).where(col(jobs.id) == id));
//   }
//
// Invariant: the caller's key tells every shape its builder can take apart;
// two builds with one (dialect, key) write one text. Builds without
// NDEBUG check it (each memo text against the full rendering). An
// uncacheable statement (its text varies with the data) is never kept.
//
// At most kMaxShapes texts are kept per memo; a shape past them is rendered
// in full every time. Thread safety: build() may be called from any thread;
// kept texts are immutable and live as long as the memo (a function's static
// memo: until the process exits, like the schema's other statics).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "storage/sql/builder.h"
#include "storage/sql/sql_writer.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

class ShapeMemo {
 public:
  static constexpr size_t kMaxShapes = 32;

  ShapeMemo() = default;
  ~ShapeMemo();
  ShapeMemo(const ShapeMemo&) = delete;
  ShapeMemo& operator=(const ShapeMemo&) = delete;

  // The statement `builder` (a Select, Insert, Update or Delete) writes for
  // `dialect`, whose shape is `shape`.
  template <class Builder>
  Statement build(Dialect dialect, uint64_t shape, const Builder& builder) {
    if (const std::string* text = find(dialect, shape)) {
      SqlWriter w = SqlWriter::binds_only(dialect);
      builder.render(w);
      Statement s = std::move(w).finish_with(*text);
#ifndef NDEBUG
      check(builder.build(dialect), s);
#endif
      return s;
    }
    Statement s = builder.build(dialect);
    if (s.cacheable) keep(dialect, shape, s.text);
    return s;
  }

 private:
  struct Entry {
    Dialect dialect;
    uint64_t shape;
    std::string text;
  };

  const std::string* find(Dialect dialect, uint64_t shape) const;
  void keep(Dialect dialect, uint64_t shape, const std::string& text);
  // Fails (QueueError, storage kind) when the memo's statement is not the
  // one the builder writes in full.
  static void check(const Statement& full, const Statement& memo);

  // Entries are published in order: the first `count_` of `entries_` are
  // complete and never change until the memo goes. Writers take `mu_`.
  std::array<const Entry*, kMaxShapes> entries_{};
  std::atomic<size_t> count_{0};
  std::mutex mu_;
};

// The shape key of an INSERT row: bit k set when slot k holds a value (it
// is written, not left absent). Rows of more than 64 slots have no key.
uint64_t presence_bits(const InsertRow& row);

}  // namespace tarvel::sql
