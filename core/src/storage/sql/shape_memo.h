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
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <string>
#include <vector>

#include "common/error.h"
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

  // The text kept for (dialect, shape), if any.
  const std::string* kept(Dialect dialect, uint64_t shape) const { return find(dialect, shape); }

  // The same, for the few statements a worker runs for every job, whose
  // binds the caller lists itself (in placeholder order, as the builder
  // binds them): once the shape's text is kept, no builder is made at all.
  // `make` returns the builder; it runs for the first build of each shape
  // and, without NDEBUG, for every build, whose text and binds must then
  // equal the full rendering's.
  template <class Make>
  Statement build_bound(Dialect dialect, uint64_t shape, std::vector<SqlValue> binds, const Make& make) {
    if (const std::string* text = find(dialect, shape)) {
      Statement s{*text, std::move(binds), true};
#ifndef NDEBUG
      check_bound(make().build(dialect), s);
#endif
      return s;
    }
    Statement s = make().build(dialect);
    if (s.cacheable) keep(dialect, shape, s.text);
    return s;
  }

  // Fails (QueueError, storage kind) unless `memo`, a statement made from
  // a kept text and binds listed apart from the builder, is `full`, the
  // builder's own rendering: text, binds and all.
  static void check_bound(const Statement& full, const Statement& memo);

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

// The binds of a build_bound call, moved in, in the order given.
template <class... Values>
std::vector<SqlValue> bind_list(Values&&... values) {
  std::vector<SqlValue> out;
  out.reserve(sizeof...(values));
  (out.push_back(std::forward<Values>(values)), ...);
  return out;
}

// The shape key of an INSERT row: bit k set when slot k holds a value (it
// is written, not left absent). Rows of more than 64 slots have no key.
uint64_t presence_bits(const InsertRow& row);

// insert_row(memo, dialect, table, columns, insert_values(fields, record)),
// where `columns` are the fields' own columns in their order: the INSERT of
// one record, for the rows a worker writes for every job. Once the text of
// the record's shape is kept, the record's values go straight into the
// binds, with no row built and no column list checked; without NDEBUG
// every call is checked against the full rendering.
template <class Record, class Fields>
Statement insert_record(ShapeMemo& memo, Dialect dialect, const TableRef& table,
                        std::span<const Column> columns, const Fields& fields, const Record& record) {
  constexpr size_t kSlots = std::tuple_size_v<Fields>;
  static_assert(kSlots <= 64, "a row of more than 64 slots has no shape key");
  std::array<std::optional<SqlValue>, kSlots> values;
  size_t at = 0;
  std::apply(
      [&](const auto&... f) {
        ((values[at++] = column_bind(f.column, record.*(f.member),
                                     typename std::remove_cvref_t<decltype(f)>::codec{})),
         ...);
      },
      fields);
  uint64_t shape = 0;
  for (size_t k = 0; k < kSlots; ++k) {
    if (values[k]) shape |= uint64_t{1} << k;
  }
  const std::string* text = memo.kept(dialect, shape);
  if (text == nullptr) {
    // The binds below go in the fields' order, which must be the columns'.
    bool same = columns.size() == kSlots;
    size_t k = 0;
    std::apply([&](const auto&... f) { ((same = same && f.column == columns[k++]), ...); }, fields);
    if (!same) throw QueueError::storage("an INSERT record's fields are not its columns in their order");
    return insert_row(memo, dialect, table, columns, insert_values(fields, record));
  }
  std::vector<SqlValue> binds;
  binds.reserve(kSlots);
  for (std::optional<SqlValue>& v : values) {
    if (v) binds.push_back(std::move(*v));
  }
  Statement s{*text, std::move(binds), true};
#ifndef NDEBUG
  ShapeMemo::check_bound(insert_row(dialect, table, columns, insert_values(fields, record)), s);
#endif
  return s;
}

}  // namespace tarvel::sql
