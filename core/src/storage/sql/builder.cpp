/*
 * Turns the SELECT, INSERT, UPDATE and DELETE builders into a Statement for SQLite or PostgreSQL:
 * SQL text, its bind values and a cacheable flag, written through SqlWriter. Each builder gathers
 * its parts through chained setters that return *this. Its render first checks the parts and
 * throws QueueError::storage on misuse, such as a column of another table, a clause the dialect
 * lacks, or OFFSET without LIMIT; only then does it write. InsertRow holds (column, optional
 * value) slots. select lines them up with a column list, taking each column's last slot, and an
 * absent value renders as DEFAULT on PostgreSQL and is left out on SQLite. ShapeMemo (through
 * memo_insert) and InsertShapes keep INSERT texts keyed by which values are present, so later rows
 * with the same pattern only swap their binds.
 */
#include "storage/sql/builder.h"
#include "storage/sql/shape_memo.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/error.h"

namespace tarvel::sql {

namespace {

// Every builder error goes through here as QueueError::storage; [[noreturn]] lets callers go on
// without a return after the check.
[[noreturn]] void fail(std::string text) {
  throw QueueError::storage(std::move(text));
}

std::string column_name(const Column& c) {
  return fmt::format("column {}.{}", c.table, c.name);
}

}  // namespace

// Compares the descriptor's table text with the table's name, so a Column whose table text differs
// is refused; `where` names the clause in the message, e.g. "column jobs.id of an INSERT row does
// not belong to table dead_letter".
void check_table(const TableRef& table, const Column& c, std::string_view where) {
  if (c.table != table.name()) {
    fail(fmt::format("{} of {} does not belong to table {}", column_name(c), where, table.name()));
  }
}

namespace {

// Writes ", " only between items, so a one-item list gets no separator and an empty list writes
// nothing.
template <typename T, typename F>
void join_items(SqlWriter& w, const std::vector<T>& items, F&& write_one) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) w.sql(", ");
    write_one(items[i]);
  }
}

}  // namespace

// The leading space lets this follow any clause directly; both Select and Update/Delete and the
// upsert's DO UPDATE use it.
void render_where(SqlWriter& w, const Cond& cond) {
  w.sql(" WHERE ");
  cond.render_clause(w);
}

// ---- SelectItem ---------------------------------------------------------------

void SelectItem::render(SqlWriter& w) const {
  // Only the Column, Count, Min and Sum kinds read column_; CountStar ignores it, which is why
  // count_star passes an empty Column{}.
  switch (kind_) {
    case Kind::Column:
      w.column(column_);
      return;
    case Kind::CountStar:
      w.sql("COUNT(*)");
      return;
    case Kind::Count:
      w.sql("count(").column(column_).sql(")");
      return;
    case Kind::Min:
      w.sql("min(").column(column_).sql(")");
      return;
    case Kind::Sum:
      w.sql("sum(").column(column_).sql(")");
      return;
  }
}

SelectItem count_star() {
  return SelectItem(SelectItem::Kind::CountStar, Column{});
}
SelectItem count_of(const Column& c) {
  return SelectItem(SelectItem::Kind::Count, c);
}
SelectItem min_of(const Column& c) {
  return SelectItem(SelectItem::Kind::Min, c);
}
SelectItem sum_of(const Column& c) {
  return SelectItem(SelectItem::Kind::Sum, c);
}

// ---- Select -------------------------------------------------------------------

Select& Select::distinct() {
  distinct_ = true;
  return *this;
}
Select& Select::column(const SelectItem& item) {
  items_.push_back(item);
  return *this;
}
Select& Select::columns(std::span<const Column> list) {
  items_.insert(items_.end(), list.begin(), list.end());
  return *this;
}
Select& Select::columns(std::initializer_list<SelectItem> list) {
  items_.insert(items_.end(), list.begin(), list.end());
  return *this;
}
// FROM a table and FROM a join exclude each other: each setter clears the other, so the last call
// decides the source.
Select& Select::from(const TableRef& table) {
  table_ = table;
  join_.reset();
  return *this;
}
Select& Select::from(LeftJoin join) {
  join_ = std::move(join);
  table_.reset();
  return *this;
}
// Replaces any earlier condition; the optional overload lets a caller pass nullopt to drop it.
// and_where instead combines with the existing one through and_then.
Select& Select::where(const Cond& cond) {
  where_ = cond;
  return *this;
}
Select& Select::where(const std::optional<Cond>& cond) {
  where_ = cond;
  return *this;
}
Select& Select::and_where(const Cond& cond) {
  where_ = and_then(where_, cond);
  return *this;
}
Select& Select::group_by(std::initializer_list<Column> columns) {
  group_by_.insert(group_by_.end(), columns.begin(), columns.end());
  return *this;
}
Select& Select::order_by(std::initializer_list<OrderItem> items) {
  order_by_.insert(order_by_.end(), items.begin(), items.end());
  return *this;
}
Select& Select::order_by(const OrderItem& item) {
  order_by_.push_back(item);
  return *this;
}
// The optional overload below clears the limit when given nullopt; render then also refuses any
// OFFSET.
Select& Select::limit(int64_t n) {
  limit_ = n;
  return *this;
}
Select& Select::limit(std::optional<int64_t> n) {
  limit_ = n;
  return *this;
}
Select& Select::offset(int64_t n) {
  offset_ = n;
  return *this;
}
Select& Select::offset(std::optional<int64_t> n) {
  offset_ = n;
  return *this;
}
// The three lock setters share lock_, so the last call wins; render writes the clause on
// PostgreSQL only.
Select& Select::for_update() {
  lock_ = Lock::ForUpdate;
  return *this;
}
Select& Select::for_update_skip_locked() {
  lock_ = Lock::SkipLocked;
  return *this;
}
Select& Select::for_share() {
  lock_ = Lock::ForShare;
  return *this;
}
// Rendered only on SQLite and only FROM a plain table; on PostgreSQL it is dropped without error,
// but with a join render fails on either dialect.
Select& Select::indexed_by(std::string_view index) {
  indexed_by_ = index;
  return *this;
}

// All checks run before anything is written, so a failed build leaves no partial text. Example: a
// Select with items and a table, offset(20) and no limit fails here with "SELECT with an OFFSET
// but no LIMIT".
void Select::render(SqlWriter& w) const {
  if (items_.empty()) fail("SELECT without a select list");
  if (!table_ && !join_) fail("SELECT without a source table");
  if (offset_ && !limit_) fail("SELECT with an OFFSET but no LIMIT");
  if (!indexed_by_.empty() && !table_) fail("SELECT with INDEXED BY over a join");

  w.sql("SELECT ");
  if (distinct_) w.sql("DISTINCT ");
  join_items(w, items_, [&](const SelectItem& item) { item.render(w); });
  w.sql(" FROM ");
  if (table_) {
    w.ident(table_->name());
    if (!indexed_by_.empty() && w.dialect() == Dialect::Sqlite) w.sql(" INDEXED BY ").ident(indexed_by_);
  } else {
    w.sql("(").ident(join_->left.name()).sql(" LEFT OUTER JOIN ").ident(join_->right.name());
    w.sql(" ON ");
    // The join condition is rendered by the Cond itself, so its values become binds like those of
    // WHERE.
    join_->on.render_clause(w);
    w.sql(")");
  }
  if (where_) render_where(w, *where_);
  if (!group_by_.empty()) {
    w.sql(" GROUP BY ");
    join_items(w, group_by_, [&](const Column& c) { w.column(c); });
  }
  if (!order_by_.empty()) {
    w.sql(" ORDER BY ");
    join_items(w, order_by_,
               [&](const OrderItem& o) { w.column(o.column).sql(o.descending ? " DESC" : " ASC"); });
  }
  // LIMIT and OFFSET are binds, not literals, so one text serves every page size and page number.
  if (limit_) w.sql(" LIMIT ").bind(SqlValue::int64(*limit_));
  if (offset_) w.sql(" OFFSET ").bind(SqlValue::int64(*offset_));
  // SQLite has no row locks: its writers serialise through the transaction
  // mode (BEGIN IMMEDIATE), so the clause is PostgreSQL's alone.
  if (w.dialect() == Dialect::Postgres) {
    if (lock_ == Lock::ForUpdate) w.sql(" FOR UPDATE");
    if (lock_ == Lock::SkipLocked) w.sql(" FOR UPDATE SKIP LOCKED");
    if (lock_ == Lock::ForShare) w.sql(" FOR SHARE");
  }
}

// Each build uses a fresh SqlWriter, so one Select can be built for both dialects and built again
// without its state carrying over.
Statement Select::build(Dialect dialect) const {
  SqlWriter w(dialect);
  render(w);
  return std::move(w).finish();
}

// ---- InsertRow / Assignments ----------------------------------------------------

namespace {

// Whether two descriptors name one column. Names of one table mostly differ
// in length, and a table's descriptors are constants whose texts are
// usually the same objects, so both are tried before the bytes.
bool same_column(const Column& a, const Column& b) {
  // Different lengths prove different texts without reading bytes; jobs.id against jobs.queue
  // stops here.
  if (a.name.size() != b.name.size() || a.table.size() != b.table.size()) return false;
  if (a.name.data() != b.name.data() && a.name != b.name) return false;
  // Reached only when the names match; the table text gets the same pointer-then-bytes test.
  return a.table.data() == b.table.data() || a.table == b.table;
}

// Whether no column of `columns` is listed twice. A statement function
// passes the same few constant lists over and over (a row of 23 columns has
// 253 pairs to compare), so each thread keeps the lists it found distinct,
// as text it owns: a list equal to one of them, column for column, is
// distinct too.
bool distinct_columns(std::span<const Column> columns) {
  // Copies of table and name texts, so a kept list stays valid after the caller's descriptors go
  // away.
  struct Known {
    std::vector<std::pair<std::string, std::string>> columns;  // table, name
    bool equals(std::span<const Column> other) const {
      if (other.size() != columns.size()) return false;
      for (size_t i = 0; i < other.size(); ++i) {
        if (other[i].name != columns[i].second || other[i].table != columns[i].first) return false;
      }
      return true;
    }
  };
  // At most 16 lists per thread are kept; once full, further distinct lists are checked pair by
  // pair on every call and never stored.
  constexpr size_t kKeptLists = 16;
  // One store per thread, so lookups and inserts need no lock.
  thread_local std::vector<Known> known;
  for (const Known& k : known) {
    // Only lists already proven distinct are stored, so an equal list, with the same columns in
    // the same order, skips the pairwise test.
    if (k.equals(columns)) return true;
  }
  // Compares each pair once, n(n-1)/2 tests: 21 columns make 210 comparisons.
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = i + 1; j < columns.size(); ++j) {
      if (same_column(columns[i], columns[j])) return false;
    }
  }
  if (known.size() < kKeptLists) {
    Known& k = known.emplace_back();
    k.columns.reserve(columns.size());
    for (const Column& c : columns) k.columns.emplace_back(c.table, c.name);
  }
  return true;
}

}  // namespace

// Appends rather than replaces: setting one column twice leaves two slots, and select then takes
// the later one. The value is converted for the column through Arg::to.
InsertRow& InsertRow::set(const Column& column, Arg value) {
  slots_.push_back(Slot{column, std::move(value).to(column)});
  return *this;
}

// A null Arg becomes an absent slot instead of a converted value, so the INSERT writes DEFAULT
// (PostgreSQL) or leaves the column out (SQLite), and the table's default applies.
InsertRow& InsertRow::set_opt(const Column& column, Arg value) {
  if (value.is_null()) {
    slots_.push_back(Slot{column, std::nullopt});
  } else {
    slots_.push_back(Slot{column, std::move(value).to(column)});
  }
  return *this;
}

// For values already converted; nullopt marks the slot absent, as set_opt does for a null Arg.
InsertRow& InsertRow::set_bound(const Column& column, std::optional<SqlValue> value) {
  slots_.push_back(Slot{column, std::move(value)});
  return *this;
}

// The const form copies the row and hands the copy to the moving form, so the caller's row keeps
// its values.
InsertRow InsertRow::select(std::span<const Column> columns) const& {
  InsertRow copy = *this;
  return std::move(copy).select(columns);
}

InsertRow InsertRow::select(std::span<const Column> columns) && {
  // The usual row holds one slot per column, in the columns' order, each
  // column once: it is its own selection.
  if (slots_.size() == columns.size()) {
    bool in_order = true;
    for (size_t i = 0; in_order && i < columns.size(); ++i) in_order = same_column(slots_[i].column, columns[i]);
    // The costlier duplicate test runs only after the cheap order test has passed.
    if (in_order && distinct_columns(columns)) return std::move(*this);
  }
  InsertRow out;
  out.slots_.reserve(columns.size());
  // Each slot's value is moved out the first time a column takes it; a
  // column listed again copies it from there.
  std::vector<std::pair<const Slot*, size_t>> taken;
  taken.reserve(columns.size());
  for (const Column& c : columns) {
    // Searches from the end, so the last slot set for a column wins: set(a, 1) then set(a, 2)
    // selects 2. A column with no slot at all fails below.
    auto last =
        std::find_if(slots_.rbegin(), slots_.rend(), [&](const Slot& s) { return same_column(s.column, c); });
    if (last == slots_.rend()) fail(fmt::format("{} has no value in an INSERT row", column_name(c)));
    // A column listed twice in `columns` cannot move its value a second time, since the slot was
    // already emptied, so it copies from the output slot recorded in `taken`.
    auto again = std::find_if(taken.begin(), taken.end(), [&](const auto& t) { return t.first == &*last; });
    if (again == taken.end()) {
      taken.emplace_back(&*last, out.slots_.size());
      out.slots_.push_back(Slot{last->column, std::move(last->value)});
    } else {
      out.slots_.push_back(Slot{last->column, out.slots_[again->second].value});
    }
  }
  return out;
}

// Writes the enumerator's integer value, so the stored number follows the JobStatus enum's
// numbering.
Arg column_value(JobStatus status, StatusCode) {
  return static_cast<int32_t>(status);
}
// A boolean kept in an integer column: true is 1, false is 0.
Arg column_value(bool flag, IntFlag) {
  return int32_t{flag ? 1 : 0};
}
Arg column_value(TopicMode mode, TopicModeText) {
  return topic_mode_text(mode);
}

Statement insert_row(Dialect dialect, const TableRef& table, std::span<const Column> columns,
                     const InsertRow& values) {
  // select copies and reorders `values` to the given columns and fails if one has no slot; the
  // result is a single-row Insert.
  return Insert(table).row(values.select(columns)).build(dialect);
}

Statement insert_row(Dialect dialect, const TableRef& table, std::span<const Column> columns,
                     std::initializer_list<Arg> values) {
  // Values pair with columns by position, so their counts must match: 3 values for 4 columns fails
  // before any row is built.
  if (values.size() != columns.size()) {
    fail(fmt::format("an INSERT row of {} gives {} values for {} columns", table.name(), values.size(),
                     columns.size()));
  }
  InsertRow row;
  const Arg* value = values.begin();
  // set_opt, so a null Arg here writes DEFAULT or leaves the column out, not a bound NULL.
  for (const Column& c : columns) row.set_opt(c, *value++);
  return Insert(table).row(std::move(row)).build(dialect);
}

namespace {

// The INSERT of one selected row through `memo`.
Statement memo_insert(ShapeMemo& memo, Dialect dialect, const TableRef& table, InsertRow row) {
  // The presence pattern from presence_bits, together with the dialect, keys the text the memo
  // keeps.
  const uint64_t shape = presence_bits(row);
  if (const std::string* text = memo.kept(dialect, shape)) {
    // The row's table and columns were checked when the text was kept: the
    // values move straight into the binds, in the order the text places
    // them (render_value_row's).
#ifndef NDEBUG
    const Statement full = Insert(table).row(row).build(dialect);
#endif
    // Present values only, in slot order; render_value_row binds the same values in the same
    // order, so they line up with the kept text's placeholders.
    std::vector<SqlValue> binds;
    binds.reserve(row.slots().size());
    for (InsertRow::Slot& slot : std::move(row).take_slots()) {
      if (slot.value) binds.push_back(std::move(*slot.value));
    }
    Statement s{*text, std::move(binds), true};
#ifndef NDEBUG
    // Debug builds also render the full statement and check it against the reused one.
    ShapeMemo::check_bound(full, s);
#endif
    return s;
  }
  // First time for this shape: the memo builds the statement and keeps its text for the next row
  // with the same pattern.
  return memo.build(dialect, shape, Insert(table).row(std::move(row)));
}

}  // namespace

Statement insert_row(ShapeMemo& memo, Dialect dialect, const TableRef& table, std::span<const Column> columns,
                     InsertRow values) {
  // select runs before the memo, so the presence pattern follows `columns` and not the order in
  // which the caller set the slots.
  return memo_insert(memo, dialect, table, std::move(values).select(columns));
}

Statement insert_row(ShapeMemo& memo, Dialect dialect, const TableRef& table, std::span<const Column> columns,
                     std::initializer_list<Arg> values) {
  if (values.size() != columns.size()) {
    fail(fmt::format("an INSERT row of {} gives {} values for {} columns", table.name(), values.size(),
                     columns.size()));
  }
  InsertRow row;
  row.reserve(columns.size());
  const Arg* value = values.begin();
  for (const Column& c : columns) row.set_opt(c, *value++);
  return memo_insert(memo, dialect, table, std::move(row));
}

// Every row is selected to the same columns, which lets the same_columns check in render pass.
// More than one row still fails on SQLite, where render allows a single row only.
Statement insert_rows(Dialect dialect, const TableRef& table, std::span<const Column> columns,
                      std::span<const InsertRow> rows) {
  std::vector<InsertRow> selected;
  selected.reserve(rows.size());
  for (const InsertRow& row : rows) selected.push_back(row.select(columns));
  return Insert(table).rows(std::move(selected)).build(dialect);
}

// The value is converted for the column and wrapped as an Expr by val, so it renders as a bind.
Assignments& Assignments::set(const Column& column, const Arg& value) {
  items_.push_back(Item{column, val(value.to(column))});
  return *this;
}

// Unlike InsertRow::set_opt, a null Arg adds no assignment at all, so an UPDATE leaves that column
// unchanged.
Assignments& Assignments::set_opt(const Column& column, const Arg& value) {
  if (!value.is_null()) set(column, value);
  return *this;
}

Assignments& Assignments::set(const Column& column, const Expr& value) {
  items_.push_back(Item{column, value});
  return *this;
}

// Renders "column = value" pairs separated by ", ", with the column written through bare.
void Assignments::render(SqlWriter& w) const {
  join_items(w, items_, [&](const Item& item) {
    w.bare(item.column).sql(" = ");
    item.value.render(w);
  });
}

void Assignments::check_table(const TableRef& table) const {
  for (const auto& item : items_) sql::check_table(table, item.column, "a SET list");
}

// ---- Insert -------------------------------------------------------------------

Insert& Insert::row(InsertRow row) {
  rows_.push_back(std::move(row));
  return *this;
}
Insert& Insert::rows(std::vector<InsertRow> rows) {
  for (auto& r : rows) rows_.push_back(std::move(r));
  return *this;
}
// Valid only on SQLite and without a conflict clause; render checks both.
Insert& Insert::replace() {
  replace_ = true;
  return *this;
}
// An empty target renders a bare "ON CONFLICT DO NOTHING". Any earlier update list is cleared.
Insert& Insert::on_conflict_do_nothing(std::initializer_list<Column> target) {
  conflict_ = Conflict::DoNothing;
  target_.assign(target.begin(), target.end());
  update_.reset();
  return *this;
}
// Needs a non-empty target, which render checks; the last conflict setter called wins.
Insert& Insert::on_conflict_do_update(std::initializer_list<Column> target, Assignments set) {
  conflict_ = Conflict::DoUpdate;
  target_.assign(target.begin(), target.end());
  update_ = std::move(set);
  return *this;
}
Insert& Insert::on_conflict_do_update_where(std::initializer_list<Column> target, Assignments set,
                                            Cond cond) {
  on_conflict_do_update(target, std::move(set));
  update_where_ = std::move(cond);
  return *this;
}
Insert& Insert::returning(std::initializer_list<SelectItem> items) {
  returning_.assign(items.begin(), items.end());
  return *this;
}

namespace {

// Whether a slot writes anything: an absent value writes "DEFAULT" on
// PostgreSQL and nothing at all on SQLite.
bool slot_written(Dialect d, const InsertRow::Slot& s) {
  // On PostgreSQL every slot is written, an absent one as DEFAULT; on SQLite only present values
  // are.
  return s.value.has_value() || d == Dialect::Postgres;
}

// Binds present values in slot order, the order memo_insert and InsertShapes also use for their
// binds.
void render_value_row(SqlWriter& w, const InsertRow& row) {
  bool first = true;
  for (const auto& slot : row.slots()) {
    if (!slot_written(w.dialect(), slot)) continue;
    if (!first) w.sql(", ");
    first = false;
    if (slot.value) {
      w.bind(*slot.value);
    } else {
      w.sql("DEFAULT");
    }
  }
}

// Compares column identity position by position; whether a value is present does not matter here.
bool same_columns(const InsertRow& a, const InsertRow& b) {
  if (a.slots().size() != b.slots().size()) return false;
  for (size_t i = 0; i < a.slots().size(); ++i) {
    if (!same_column(a.slots()[i].column, b.slots()[i].column)) return false;
  }
  return true;
}

}  // namespace

void Insert::render(SqlWriter& w) const {
  const Dialect dialect = w.dialect();
  const std::string_view table = table_.name();

  if (replace_ && dialect != Dialect::Sqlite) fail("REPLACE INTO is written on SQLite only");
  if (replace_ && conflict_ != Conflict::None) fail("REPLACE INTO takes no conflict clause");
  if (conflict_ == Conflict::DoUpdate && target_.empty()) {
    fail("ON CONFLICT DO UPDATE needs a conflict target");
  }
  if (rows_.size() > 1 && dialect != Dialect::Postgres) {
    fail("a multi-row INSERT is written on PostgreSQL only");
  }
  // Every row's columns must belong to the table and match the first row's, position by position.
  for (const auto& row : rows_) {
    for (const auto& slot : row.slots()) check_table(table_, slot.column, "an INSERT row");
    if (!same_columns(row, rows_.front())) fail("the rows of one INSERT name different columns");
  }
  for (const auto& c : target_) check_table(table_, c, "the conflict target");
  if (update_) update_->check_table(table_);

  // With no rows the builder still returns a runnable statement, one that reads and writes
  // nothing.
  if (rows_.empty()) {
    // Nothing to write: a statement that runs and changes nothing.
    w.sql("SELECT 1 FROM ").ident(table).sql(" WHERE 1=0");
    return;
  }

  w.sql(replace_ ? "REPLACE INTO " : "INSERT INTO ").ident(table).sql(" ");

  const InsertRow& first = rows_.front();
  bool any = false;
  // On PostgreSQL any slot counts, so this is false only for a row with no slots. On SQLite it is
  // false when every value is absent, e.g. a single row of absent slots renders "INSERT INTO t
  // DEFAULT VALUES".
  for (const auto& slot : first.slots()) any = any || slot_written(dialect, slot);
  if (!any) {
    if (rows_.size() > 1) fail("a multi-row INSERT needs at least one column");
    w.sql("DEFAULT VALUES");
  } else {
    w.sql("(");
    bool first_name = true;
    // Names come from the first row only. On PostgreSQL every slot is written, so each row's value
    // list lines up with these names whichever values are absent; on SQLite there is only one row.
    for (const auto& slot : first.slots()) {
      if (!slot_written(dialect, slot)) continue;
      if (!first_name) w.sql(", ");
      first_name = false;
      w.bare(slot.column);
    }
    w.sql(") VALUES (");
    render_value_row(w, first);
    w.sql(")");
    for (size_t i = 1; i < rows_.size(); ++i) {
      w.sql(", (");
      render_value_row(w, rows_[i]);
      w.sql(")");
    }
  }

  if (conflict_ != Conflict::None) {
    w.sql(" ON CONFLICT");
    if (!target_.empty()) {
      w.sql(" (");
      join_items(w, target_, [&](const Column& c) { w.bare(c); });
      w.sql(")");
    }
    if (conflict_ == Conflict::DoUpdate) {
      // The prepared form of an updating upsert is never kept.
      w.mark_uncacheable();
    }
    // A DoUpdate with an empty Assignments still renders DO NOTHING, and the uncacheable mark
    // above stays. update_where_ is rendered only after DO UPDATE SET.
    if (conflict_ == Conflict::DoUpdate && !update_->empty()) {
      w.sql(" DO UPDATE SET ");
      update_->render(w);
      if (update_where_) render_where(w, *update_where_);
    } else {
      w.sql(" DO NOTHING");
    }
  }

  // RETURNING follows the conflict clause; returning() replaces any earlier list.
  if (!returning_.empty()) {
    w.sql(" RETURNING ");
    join_items(w, returning_, [&](const SelectItem& item) { item.render(w); });
  }
}

Statement Insert::build(Dialect dialect) const {
  SqlWriter w(dialect);
  render(w);
  return std::move(w).finish();
}

// ---- InsertShapes -----------------------------------------------------------------

InsertShapes::InsertShapes(Dialect dialect, const TableRef& table, std::span<const Column> columns)
    : dialect_(dialect), table_(table), columns_(columns.begin(), columns.end()) {
  // A row's shape is one bit per column.
  if (columns_.size() > 64) fail(fmt::format("an INSERT of {} columns has no shape key", columns_.size()));
}

// Moves the row's present values into `binds` in columns_ order and returns bit k set for each
// present columns_[k]. slot_columns_ and value_slot_ keep the last row's slot-to-column mapping,
// which is worked out again only when the slot column sequence changes.
uint64_t InsertShapes::take_values(InsertRow& row, std::vector<SqlValue>& binds) {
  std::vector<InsertRow::Slot>& slots = row.slots_;
  bool same_order = slots.size() == slot_columns_.size();
  for (size_t i = 0; same_order && i < slots.size(); ++i) {
    same_order = same_column(slots[i].column, slot_columns_[i]);
  }
  if (!same_order) {
    // InsertRow::select's rule: each column's last slot; none is an error.
    slot_columns_.clear();
    for (const InsertRow::Slot& slot : slots) slot_columns_.push_back(slot.column);
    value_slot_.clear();
    for (const Column& c : columns_) {
      size_t at = slots.size();
      // Searches backwards, so the last slot for a column wins, the same rule as
      // InsertRow::select.
      for (size_t i = slots.size(); i-- > 0;) {
        if (same_column(slots[i].column, c)) {
          at = i;
          break;
        }
      }
      if (at == slots.size()) fail(fmt::format("{} has no value in an INSERT row", column_name(c)));
      value_slot_.push_back(at);
    }
  }
  uint64_t shape = 0;
  // Example: columns (id, queue, error) with error absent give shape 0b011 = 3 and binds [id,
  // queue].
  for (size_t k = 0; k < value_slot_.size(); ++k) {
    // The values are moved out, so the caller's row is left with moved-from values.
    std::optional<SqlValue>& value = slots[value_slot_[k]].value;
    if (!value) continue;
    shape |= uint64_t{1} << k;
    binds.push_back(std::move(*value));
  }
  return shape;
}

// A linear scan comparing whole shape lists, so a single row and a batch never share a key unless
// both hold one row.
const Statement* InsertShapes::find(const std::vector<uint64_t>& shapes) const {
  for (const auto& [key, statement] : texts_) {
    if (key == shapes) return &statement;
  }
  return nullptr;
}

// The kept text and its cacheable flag, with this call's binds.
Statement InsertShapes::reuse(const Statement& known, std::vector<SqlValue> binds) const {
  return Statement{known.text, std::move(binds), known.cacheable};
}

Statement InsertShapes::row(InsertRow row) {
  std::vector<SqlValue> binds;
  binds.reserve(columns_.size());
  const std::vector<uint64_t> shape{take_values(row, binds)};
  if (const Statement* known = find(shape)) return reuse(*known, std::move(binds));
  // A new shape: the builder writes it, from the values just taken.
  InsertRow copy;
  // For a new shape the row is rebuilt in columns_ order from the moved binds, absent columns as
  // nullopt, so the built statement carries them itself.
  size_t next = 0;
  for (size_t k = 0; k < columns_.size(); ++k) {
    if ((shape[0] >> k & 1) != 0) {
      copy.slots_.push_back({columns_[k], std::move(binds[next++])});
    } else {
      copy.slots_.push_back({columns_[k], std::nullopt});
    }
  }
  Statement built = Insert(table_).row(std::move(copy)).build(dialect_);
  // Kept without binds; reuse adds them on later calls.
  texts_.emplace_back(shape, Statement{built.text, {}, built.cacheable});
  return built;
}

// The rows' binds are joined in row order, the order the multi-row text places them, so a kept
// text for the same list of shapes fits them. More than one row fails on SQLite in render.
Statement InsertShapes::rows(std::vector<InsertRow> rows) {
  std::vector<SqlValue> binds;
  binds.reserve(columns_.size() * rows.size());
  std::vector<uint64_t> shapes;
  shapes.reserve(rows.size());
  for (InsertRow& r : rows) shapes.push_back(take_values(r, binds));
  if (const Statement* known = find(shapes)) return reuse(*known, std::move(binds));
  std::vector<InsertRow> selected(rows.size());
  size_t next = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t k = 0; k < columns_.size(); ++k) {
      if ((shapes[i] >> k & 1) != 0) {
        selected[i].slots_.push_back({columns_[k], std::move(binds[next++])});
      } else {
        selected[i].slots_.push_back({columns_[k], std::nullopt});
      }
    }
  }
  Statement built = Insert(table_).rows(std::move(selected)).build(dialect_);
  texts_.emplace_back(std::move(shapes), Statement{built.text, {}, built.cacheable});
  return built;
}

// ---- Update / Delete ------------------------------------------------------------

Update& Update::set(const Column& column, const Arg& value) {
  set_.set(column, value);
  return *this;
}
Update& Update::set_opt(const Column& column, const Arg& value) {
  set_.set_opt(column, value);
  return *this;
}
Update& Update::set(const Column& column, const Expr& value) {
  set_.set(column, value);
  return *this;
}
Update& Update::where(const Cond& cond) {
  where_ = cond;
  return *this;
}
Update& Update::where(const std::optional<Cond>& cond) {
  where_ = cond;
  return *this;
}
Update& Update::and_where(const Cond& cond) {
  where_ = and_then(where_, cond);
  return *this;
}

// An empty SET list fails, and the columns are checked against the table. With no WHERE the
// statement updates every row.
void Update::render(SqlWriter& w) const {
  if (set_.empty()) fail(fmt::format("UPDATE of {} without an assignment", table_.name()));
  set_.check_table(table_);
  w.sql("UPDATE ").ident(table_.name()).sql(" SET ");
  set_.render(w);
  if (where_) render_where(w, *where_);
}

Statement Update::build(Dialect dialect) const {
  SqlWriter w(dialect);
  render(w);
  return std::move(w).finish();
}

Delete& Delete::where(const Cond& cond) {
  where_ = cond;
  return *this;
}
Delete& Delete::where(const std::optional<Cond>& cond) {
  where_ = cond;
  return *this;
}
Delete& Delete::and_where(const Cond& cond) {
  where_ = and_then(where_, cond);
  return *this;
}
Delete& Delete::returning(std::initializer_list<SelectItem> items) {
  returning_.assign(items.begin(), items.end());
  return *this;
}

// No check rejects a missing WHERE: without one the statement deletes every row of the table.
void Delete::render(SqlWriter& w) const {
  w.sql("DELETE FROM ").ident(table_.name());
  if (where_) render_where(w, *where_);
  if (!returning_.empty()) {
    w.sql(" RETURNING ");
    join_items(w, returning_, [&](const SelectItem& item) { item.render(w); });
  }
}

Statement Delete::build(Dialect dialect) const {
  SqlWriter w(dialect);
  render(w);
  return std::move(w).finish();
}

// ---- debug ----------------------------------------------------------------------

std::string debug_text(const Statement& statement) {
  // For logs only: the text, then each bind as debug_value writes it, e.g. "... -- binds: [a, b]".
  std::string out = statement.text;
  out += " -- binds: [";
  for (size_t i = 0; i < statement.binds.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_value(statement.binds[i]);
  }
  out += "]";
  return out;
}

}  // namespace tarvel::sql
