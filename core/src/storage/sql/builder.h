// The statement builder: SELECT, INSERT (with REPLACE and upsert forms),
// UPDATE and DELETE, each described once as data and rendered for either
// dialect by build(dialect), which writes the text and collects the binds in
// the same pass.
//
//   Select()
//       .columns(jobs.all)
//       .from(jobs)
//       .where(col(jobs.queue) == queue && col(jobs.status) == 0)
//       .order_by({desc(jobs.priority), asc(jobs.scheduled_at)})
//       .limit(10)
//       .for_update_skip_locked()
//       .build(Dialect::Postgres);
//
// Forms (PostgreSQL shown; SQLite quotes with backticks and writes "?"):
//
//   SELECT [DISTINCT ]items FROM "t"|("l" LEFT OUTER JOIN "r" ON (on))
//          [ INDEXED BY `i`][ WHERE (cond)][ GROUP BY cols]
//          [ ORDER BY c ASC|DESC, ...][ LIMIT $n][ OFFSET $n]
//          [ FOR UPDATE[ SKIP LOCKED] | FOR SHARE]
//     Row locks are written on PostgreSQL only, INDEXED BY on SQLite only.
//     An OFFSET needs a LIMIT.
//   INSERT INTO "t" (cols) VALUES (row)[, (row)...]
//          [ ON CONFLICT[ (target)] DO NOTHING | DO UPDATE SET a = $n, ...]
//          [ RETURNING items]
//     An absent value is "DEFAULT" on PostgreSQL and left out with its
//     column on SQLite; with nothing left the row is "DEFAULT VALUES".
//     Several rows go into one statement on PostgreSQL only; no row at all
//     renders "SELECT 1 FROM "t" WHERE 1=0", which changes nothing.
//     DO UPDATE with no assignment left writes " DO NOTHING" instead, and an
//     upsert with DO UPDATE is never cacheable.
//   REPLACE INTO `t` (cols) VALUES (row)      SQLite only.
//   UPDATE "t" SET a = $1, b = ("t"."b" + $2)[ WHERE (cond)]
//   DELETE FROM "t"[ WHERE (cond)]
//
// Placeholders are numbered across the whole statement in text order (VALUES
// before SET before WHERE before LIMIT before OFFSET). Builders hold values,
// not references; build() may be called any number of times. Building fails
// (QueueError, storage kind) only on a malformed description: a value that
// cannot be bound as its column's type, an OFFSET without LIMIT, a column of
// another table, a multi-row or REPLACE insert in the wrong dialect.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/sql/column.h"
#include "storage/sql/condition.h"
#include "storage/sql/row_reader.h"
#include "storage/sql/sql_writer.h"
#include "storage/sql/statement.h"

namespace tarvel::sql {

class ShapeMemo;

// ---- select lists and orderings ----------------------------------------------

// One item of a select list (or RETURNING list): a qualified column, the row
// count "COUNT(*)", or "count(" / "min(" / "sum(" over a column.
class SelectItem {
 public:
  SelectItem(const Column& column) : kind_(Kind::Column), column_(column) {}  // NOLINT
  void render(SqlWriter& w) const;

 private:
  friend SelectItem count_star();
  friend SelectItem count_of(const Column&);
  friend SelectItem min_of(const Column&);
  friend SelectItem sum_of(const Column&);
  enum class Kind : uint8_t { Column, CountStar, Count, Min, Sum };
  SelectItem(Kind kind, const Column& column) : kind_(kind), column_(column) {}
  Kind kind_;
  Column column_;
};

SelectItem count_star();
SelectItem count_of(const Column& column);
SelectItem min_of(const Column& column);
SelectItem sum_of(const Column& column);

struct OrderItem {
  Column column;
  bool descending = false;
};
inline OrderItem asc(const Column& c) {
  return {c, false};
}
inline OrderItem desc(const Column& c) {
  return {c, true};
}

// "(" left " LEFT OUTER JOIN " right " ON (" on "))"
struct LeftJoin {
  TableRef left;
  TableRef right;
  Cond on;
};

// ---- SELECT -------------------------------------------------------------------

class Select {
 public:
  Select& distinct();
  Select& column(const SelectItem& item);
  Select& columns(std::span<const Column> list);
  Select& columns(std::initializer_list<SelectItem> list);
  Select& from(const TableRef& table);
  Select& from(LeftJoin join);
  // Sets the condition (replacing any earlier one).
  Select& where(const Cond& cond);
  Select& where(const std::optional<Cond>& cond);
  // Adds a predicate to the run-time filter: F becomes (F) AND (cond).
  Select& and_where(const Cond& cond);
  Select& group_by(std::initializer_list<Column> columns);
  Select& order_by(std::initializer_list<OrderItem> items);
  Select& order_by(const OrderItem& item);
  Select& limit(int64_t n);
  Select& limit(std::optional<int64_t> n);
  Select& offset(int64_t n);
  Select& offset(std::optional<int64_t> n);
  Select& for_update();
  Select& for_update_skip_locked();
  // " FOR SHARE": the rows read stay as they are (no update, no delete, no
  // FOR UPDATE by another transaction) until this transaction ends, while
  // other readers may share them.
  Select& for_share();
  // SQLite only: the statement reads its table through this index and
  // fails to prepare when the index cannot serve it. For the few lookups
  // whose index SQLite, which keeps no statistics unless asked to, would
  // rank below a plainer one (it counts an IS NULL term as half as selective
  // as an equality). Needs a single source table.
  Select& indexed_by(std::string_view index);

  Statement build(Dialect dialect) const;
  void render(SqlWriter& w) const;

 private:
  enum class Lock : uint8_t { None, ForUpdate, SkipLocked, ForShare };
  bool distinct_ = false;
  std::vector<SelectItem> items_;
  std::optional<TableRef> table_;
  std::optional<LeftJoin> join_;
  std::string_view indexed_by_;
  std::optional<Cond> where_;
  std::vector<Column> group_by_;
  std::vector<OrderItem> order_by_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  Lock lock_ = Lock::None;
};

// ---- rows and assignments -----------------------------------------------------

// One row of an INSERT: a slot per column, in the table's insert order.
class InsertRow {
 public:
  // A present value; a NULL Arg binds a typed NULL.
  InsertRow& set(const Column& column, Arg value);
  // An optional value: absent (DEFAULT / left out) when the Arg is NULL.
  InsertRow& set_opt(const Column& column, Arg value);
  // A value already bound as its column's type (insert_values checks it),
  // or absent when empty.
  InsertRow& set_bound(const Column& column, std::optional<SqlValue> value);
  // Room for `n` slots, for a row whose size is known.
  void reserve(size_t n) { slots_.reserve(n); }

  struct Slot {
    Column column;
    std::optional<SqlValue> value;  // empty: absent
  };
  const std::vector<Slot>& slots() const { return slots_; }
  std::vector<Slot> take_slots() && { return std::move(slots_); }

  // The slots of `columns`, in that order, each the last one this row holds
  // for its column; slots of other columns are left out. Throws when a
  // column has no slot here.
  InsertRow select(std::span<const Column> columns) const&;
  // The same, moving the values out of this row.
  InsertRow select(std::span<const Column> columns) &&;

 private:
  friend class InsertShapes;
  std::vector<Slot> slots_;
};

// ---- records as insert rows -------------------------------------------------------

// The value a codec writes for a member (row_reader.h names the codecs): the
// member itself, a status as its code, a flag as the integer 0 or 1.
template <class T>
Arg column_value(const T& value, Plain) {
  return Arg(value);
}
Arg column_value(JobStatus status, StatusCode);
Arg column_value(bool flag, IntFlag);
Arg column_value(TopicMode mode, TopicModeText);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A member's bind for `column`, or empty (absent) for an empty optional. The
// pairs a record mapping holds (a text, bytes or integer member and a column
// of its own type) are bound directly; every other pair goes through Arg,
// with its conversions, range checks and error texts.
template <class T, class Codec>
std::optional<SqlValue> column_bind(const Column& column, const T& value, Codec codec) {
  if constexpr (detail::is_optional<T>::value) {
    if (!value) return std::nullopt;
    return column_bind(column, *value, codec);
  } else {
    if constexpr (std::is_same_v<Codec, Plain>) {
      if constexpr (std::is_same_v<T, std::string>) {
        if (column.type == SqlType::Text) return SqlValue::text(value);
      } else if constexpr (std::is_same_v<T, Bytes>) {
        if (column.type == SqlType::Bytes) return SqlValue::bytes(value);
      } else if constexpr (std::is_same_v<T, int64_t>) {
        if (column.type == SqlType::Int64) return SqlValue::int64(value);
      } else if constexpr (std::is_same_v<T, int32_t>) {
        if (column.type == SqlType::Int32) return SqlValue::int32(value);
      }
    }
    Arg arg = column_value(value, codec);
    if (arg.is_null()) return std::nullopt;
    return std::move(arg).to(column);
  }
}

// The insert row of a record through its column mapping (a RowColumns'
// fields or a row type's columns()): one slot per field, in mapping order,
// an empty optional member absent. Every field must name its column.
// `extra_slots`: room for the slots the caller adds after them.
template <class Record, class Fields>
InsertRow insert_values(const Fields& fields, const Record& record, size_t extra_slots = 0) {
  InsertRow row;
  row.reserve(std::tuple_size_v<Fields> + extra_slots);
  std::apply(
      [&](const auto&... f) {
        (row.set_bound(f.column, column_bind(f.column, record.*(f.member),
                                             typename std::remove_cvref_t<decltype(f)>::codec{})),
         ...);
      },
      fields);
  return row;
}

// INSERT INTO table (columns) VALUES (...): `columns` in their order, each
// with its value from `values` (InsertRow::select). One statement per row;
// the batch form writes every row into one statement (PostgreSQL only) and
// no row at all as the statement that changes nothing.
Statement insert_row(Dialect dialect, const TableRef& table, std::span<const Column> columns,
                     const InsertRow& values);
Statement insert_rows(Dialect dialect, const TableRef& table, std::span<const Column> columns,
                      std::span<const InsertRow> rows);
// The same with the values given in `columns` order, one per column (a NULL
// one absent), for rows that are not held as a record.
Statement insert_row(Dialect dialect, const TableRef& table, std::span<const Column> columns,
                     std::initializer_list<Arg> values);
// The same two, with the text kept in the caller's memo (shape_memo.h), one
// per row shape (which columns the row leaves absent).
Statement insert_row(ShapeMemo& memo, Dialect dialect, const TableRef& table,
                     std::span<const Column> columns, InsertRow values);
Statement insert_row(ShapeMemo& memo, Dialect dialect, const TableRef& table,
                     std::span<const Column> columns, std::initializer_list<Arg> values);

// The single-row or multi-row INSERTs of one table and column list for the
// rows of one batch, each text written once per row shape and then reused.
// A row's shape is which of the columns it leaves absent ("DEFAULT" on
// PostgreSQL, left out on SQLite), and a multi-row statement's shape is the
// shapes of its rows in order. The first statement of a shape is built as
// insert_row / insert_rows build it; a later one takes that text and only
// moves its rows' values into the binds, so every statement is the one they
// would have built. Rows of one batch come from one record mapping and hold
// their slots in one order: where each column's value sits is found once
// and checked (by the slot columns) for every row.
//
// One object serves one batch on one thread; it keeps every text it wrote.
class InsertShapes {
 public:
  InsertShapes(Dialect dialect, const TableRef& table, std::span<const Column> columns);

  // The statement inserting `row` alone.
  Statement row(InsertRow row);
  // The statement inserting `rows` together (PostgreSQL only; none at all
  // is the statement that changes nothing).
  Statement rows(std::vector<InsertRow> rows);

 private:
  // Present values of `row` in column order, moved into `binds`; bit k of
  // the answer set when column k is present.
  uint64_t take_values(InsertRow& row, std::vector<SqlValue>& binds);
  const Statement* find(const std::vector<uint64_t>& shapes) const;
  Statement reuse(const Statement& known, std::vector<SqlValue> binds) const;

  Dialect dialect_;
  TableRef table_;
  std::vector<Column> columns_;
  // The slot columns of the rows seen last, and per column the slot that
  // holds its value (the last slot of that column).
  std::vector<Column> slot_columns_;
  std::vector<size_t> value_slot_;
  // Per shape, the statement built first (its binds dropped).
  std::vector<std::pair<std::vector<uint64_t>, Statement>> texts_;
};

// The assignments of an UPDATE or DO UPDATE SET list: bare column " = " value.
class Assignments {
 public:
  // Always written; a NULL Arg binds a typed NULL.
  Assignments& set(const Column& column, const Arg& value);
  // Left out of the list when the Arg is NULL (the stored value stays).
  Assignments& set_opt(const Column& column, const Arg& value);
  // An expression value, e.g. set(t.attempts, col(t.attempts) + 1).
  Assignments& set(const Column& column, const Expr& value);

  bool empty() const { return items_.empty(); }
  void render(SqlWriter& w) const;
  // Throws unless every target column belongs to `table`.
  void check_table(const TableRef& table) const;

 private:
  struct Item {
    Column column;
    Expr value;
  };
  std::vector<Item> items_;
};

// ---- INSERT / REPLACE / upsert ------------------------------------------------

class Insert {
 public:
  explicit Insert(const TableRef& table) : table_(table) {}

  Insert& row(InsertRow row);
  Insert& rows(std::vector<InsertRow> rows);
  // SQLite only: "REPLACE INTO" in place of "INSERT INTO".
  Insert& replace();
  // " ON CONFLICT[ (target)] DO NOTHING"; an empty target writes none.
  Insert& on_conflict_do_nothing(std::initializer_list<Column> target = {});
  // " ON CONFLICT (target) DO UPDATE SET ..."; falls back to DO NOTHING when
  // `set` has no assignment. Never cacheable.
  Insert& on_conflict_do_update(std::initializer_list<Column> target, Assignments set);
  // The same with " WHERE (cond)" after the SET list: a conflicting row that
  // fails `cond` is left as it is, and the statement writes (and returns)
  // no row for it.
  Insert& on_conflict_do_update_where(std::initializer_list<Column> target, Assignments set, Cond cond);
  Insert& returning(std::initializer_list<SelectItem> items);

  Statement build(Dialect dialect) const;
  void render(SqlWriter& w) const;

 private:
  enum class Conflict : uint8_t { None, DoNothing, DoUpdate };
  TableRef table_;
  std::vector<InsertRow> rows_;
  bool replace_ = false;
  Conflict conflict_ = Conflict::None;
  std::vector<Column> target_;
  std::optional<Assignments> update_;
  std::optional<Cond> update_where_;
  std::vector<SelectItem> returning_;
};

// ---- UPDATE / DELETE ----------------------------------------------------------

class Update {
 public:
  explicit Update(const TableRef& table) : table_(table) {}

  Update& set(const Column& column, const Arg& value);
  Update& set_opt(const Column& column, const Arg& value);
  Update& set(const Column& column, const Expr& value);
  Update& where(const Cond& cond);
  Update& where(const std::optional<Cond>& cond);
  Update& and_where(const Cond& cond);

  Statement build(Dialect dialect) const;
  void render(SqlWriter& w) const;

 private:
  TableRef table_;
  Assignments set_;
  std::optional<Cond> where_;
};

class Delete {
 public:
  explicit Delete(const TableRef& table) : table_(table) {}

  Delete& where(const Cond& cond);
  Delete& where(const std::optional<Cond>& cond);
  Delete& and_where(const Cond& cond);
  // " RETURNING ..." after the WHERE clause: the deleted rows' values.
  Delete& returning(std::initializer_list<SelectItem> items);

  Statement build(Dialect dialect) const;
  void render(SqlWriter& w) const;

 private:
  TableRef table_;
  std::optional<Cond> where_;
  std::vector<SelectItem> returning_;
};

// Throws unless `column` belongs to `table`; `where` names the place.
void check_table(const TableRef& table, const Column& column, std::string_view where);

// Writes " WHERE " and the condition as a WHERE clause body.
void render_where(SqlWriter& w, const Cond& cond);

// ---- hand-written statements --------------------------------------------------

// A statement whose text is written out by hand for one dialect. The caller
// keeps the invariant of Statement: one bind per placeholder, in text order.
inline Statement raw(std::string text, std::vector<SqlValue> binds = {}, bool cacheable = true) {
  return Statement{std::move(text), std::move(binds), cacheable};
}

// The statement's text followed by its binds, for logs and query observers.
std::string debug_text(const Statement& statement);

}  // namespace tarvel::sql
