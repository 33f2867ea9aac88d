// The row reader: decodes query result rows into plain row structs.
//
// A row type mirrors one select list. It lists its fields, in column order,
// as member pointers:
//
//   struct JobErrorRow {
//     std::string id;
//     std::string job_id;
//     int32_t attempt = 0;
//     std::string error;
//     int64_t failed_at = 0;
//     static constexpr auto columns() {
//       return std::tuple{&JobErrorRow::id, &JobErrorRow::job_id, &JobErrorRow::attempt,
//                         &JobErrorRow::error, &JobErrorRow::failed_at};
//     }
//   };
//
// and is read with `conn.load<JobErrorRow>(stmt)`. Field k is read from
// column k (positions from 0). A single-column result may also be read into a
// plain value (`conn.load<std::string>(stmt)`, `conn.first<int64_t>(stmt)`).
//
// A record that is not a mirror of its columns is read through a column
// mapping: per column, the table column, the record member and a codec
// (below), in select-list order:
//
//   inline constexpr auto kDeclaredTopicRow = row_columns<DeclaredTopic>(std::tuple{
//       field(topics.name, &DeclaredTopic::name),
//       field<TopicModeText>(topics.mode, &DeclaredTopic::mode), ...});
//
// read with `conn.load(stmt, kDeclaredTopicRow)`. The mapping is the select
// list as well (columns_of) and, for tables the record is written to, the
// column values of its INSERT (storage/sql/builder.h: insert_values). A row
// type's columns() may hold such fields too, in place of bare member
// pointers.
//
// Codecs: the column is first read with the plain reader of the type it is
// stored as, so every failure text below holds unchanged; then converted:
//   Plain          the member's own type, as above
//   StatusCode     int4 -> JobStatus; a code outside 0..5 reads as Pending
//   IntFlag        int4 -> bool; any non-zero value is true
//   TopicModeText  text -> TopicMode; Log exactly for the text "log"
//   StepKindText   text -> StepKind; Sleep exactly for the text "sleep"
//   Dropped<T>     read and checked as T, then left out of the record
//
// Field kinds and what each accepts:
//   int32_t, int64_t, double, bool, std::string (UTF-8, checked), Bytes,
//   and std::optional of each (NULL reads as absent).
// PostgreSQL values arrive in the binary format: int32 must be exactly 4
// bytes, int64 and double exactly 8, a bool at least 1 (true when the first
// byte is not zero). SQLite values are converted by the engine and never fail
// on width. Text is checked for valid UTF-8 in both dialects.
//
// Failure texts (the whole storage error message, nothing added):
//   past the last column         "Unexpected end of row"
//   NULL in a non-optional field "Unexpected null for non-null column"
//   value checks                 "Error deserializing field '{name}': {inner}"
//                                ("Error deserializing field: {inner}" when the
//                                 result reports no column name)
// A load is all or nothing: the first failure ends it and nothing read so far
// is returned.
//
// A few rows are read by column name instead (hand-written statements whose
// column order is not ours). Such a row type lists its fields by name:
//
//   static constexpr auto columns_by_name() {
//     return std::tuple{by_name("lock_name", &LockRow::lock_name), ...};
//   }
//
// and is read with `conn.load_by_name<LockRow>(stmt)`. Names match byte for
// byte (case counts) and the first column with the name wins; only text,
// int64 and double fields, none optional. Failures are not wrapped: "Column
// `{name}` was not present in query", "Unexpected null for non-null column",
// or the value check's inner text.
//
// RowView and the readers are used on the thread that runs the statement,
// while the result is alive; decoded rows own all their data.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "model/bytes.h"
#include "model/job.h"
#include "model/step_kind.h"
#include "model/topic_mode.h"
#include "storage/sql/column.h"
#include "storage/sql/statement.h"

struct sqlite3_stmt;
struct pg_result;

namespace tarvel::sql {

// One row of a result, as the connection hands it to a decoder. Valid only
// inside the callback that receives it.
class RowView {
 public:
  // `names` holds one entry per column (nullptr when the result reports no
  // name) and must outlive the view.
  static RowView of_sqlite(sqlite3_stmt* stmt, const std::vector<const char*>& names);
  static RowView of_pg(const pg_result* result, int row, const std::vector<const char*>& names);

  Dialect dialect() const noexcept { return dialect_; }
  int column_count() const noexcept { return static_cast<int>(names_->size()); }
  // The column's name as the result reports it, or nullptr.
  const char* column_name(int k) const noexcept { return (*names_)[static_cast<size_t>(k)]; }
  // Requires 0 <= k < column_count().
  bool is_null(int k) const noexcept;

  // Raw access for the readers; require a non-NULL column k.
  std::string_view pg_bytes(int k) const noexcept;
  sqlite3_stmt* sqlite_stmt() const noexcept { return stmt_; }

 private:
  RowView(Dialect d, sqlite3_stmt* s, const pg_result* r, int row, const std::vector<const char*>& names)
      : dialect_(d), stmt_(s), result_(r), row_(row), names_(&names) {}

  Dialect dialect_;
  sqlite3_stmt* stmt_;
  const pg_result* result_;
  int row_;
  const std::vector<const char*>* names_;
};

// Positional field readers: column k into one field. Each throws the storage
// error of the failure texts above.
void read_column(const RowView& row, int k, int32_t& out);
void read_column(const RowView& row, int k, int64_t& out);
void read_column(const RowView& row, int k, double& out);
void read_column(const RowView& row, int k, bool& out);
void read_column(const RowView& row, int k, std::string& out);
void read_column(const RowView& row, int k, Bytes& out);

// Checks that column k exists ("Unexpected end of row" otherwise) and answers
// whether it is NULL.
bool column_is_null(const RowView& row, int k);

template <class T>
void read_column(const RowView& row, int k, std::optional<T>& out) {
  if (column_is_null(row, k)) {
    out.reset();
    return;
  }
  T value{};
  read_column(row, k, value);
  out = std::move(value);
}

// Readers by column name.
void read_by_name(const RowView& row, const char* name, std::string& out);
void read_by_name(const RowView& row, const char* name, int64_t& out);
void read_by_name(const RowView& row, const char* name, double& out);

template <class M>
struct NamedColumn {
  const char* name;
  M member;
};

template <class M>
constexpr NamedColumn<M> by_name(const char* name, M member) {
  return NamedColumn<M>{name, member};
}

// Where a positional row type's columns come from: its own columns(), or,
// for a record of model/ that knows no tables, a specialisation written
// beside the statements that read it:
//
//   template <>
//   struct RowLayout<WorkerRow> {
//     static constexpr auto columns() { return std::tuple{field(...), ...}; }
//   };
//
// A specialisation must be visible wherever the record is read or written,
// so it lives in the statements header that reads it.
template <class Row>
struct RowLayout;

template <class Row>
requires requires { Row::columns(); }
struct RowLayout<Row> {
  static constexpr auto columns() { return Row::columns(); }
};

template <class Row>
concept PositionalRow = requires {
  RowLayout<Row>::columns();
};

template <class Row>
concept NamedRow = requires {
  Row::columns_by_name();
};

// ---- column codecs and mappings --------------------------------------------------

struct Plain {};
struct StatusCode {};
struct IntFlag {};
struct TopicModeText {};
struct StepKindText {};
template <class T>
struct Dropped {};

template <class T>
void read_column(const RowView& row, int k, T& out, Plain) {
  read_column(row, k, out);
}
void read_column(const RowView& row, int k, JobStatus& out, StatusCode);
void read_column(const RowView& row, int k, bool& out, IntFlag);
void read_column(const RowView& row, int k, TopicMode& out, TopicModeText);
void read_column(const RowView& row, int k, StepKind& out, StepKindText);

// One column of a mapping: the table column, the record member it is read
// into (and written from), and the codec between the two. A Dropped field
// has no member.
template <class M, class Codec>
struct Field {
  using codec = Codec;
  Column column;
  M member;
};

template <class Codec = Plain, class M>
constexpr Field<M, Codec> field(const Column& column, M member) {
  return Field<M, Codec>{column, member};
}

template <class T>
constexpr Field<std::nullptr_t, Dropped<T>> dropped(const Column& column) {
  return Field<std::nullptr_t, Dropped<T>>{column, nullptr};
}

// A record's column mapping for one select list.
template <class Record, class Fields>
struct RowColumns {
  using record_type = Record;
  Fields fields;
};

template <class Record, class... F>
constexpr RowColumns<Record, std::tuple<F...>> row_columns(std::tuple<F...> fields) {
  return RowColumns<Record, std::tuple<F...>>{fields};
}

// The select list of a mapping: its columns, in order.
template <class Record, class... F>
constexpr std::array<Column, sizeof...(F)> columns_of(const RowColumns<Record, std::tuple<F...>>& map) {
  return std::apply([](const auto&... f) { return std::array<Column, sizeof...(F)>{f.column...}; },
                    map.fields);
}

template <class T>
struct IsDropped : std::false_type {};
template <class T>
struct IsDropped<Dropped<T>> : std::true_type {
  using type = T;
};

// Reads column k into `out` as the field says: a bare member pointer
// plainly, a Field through its codec.
template <class Record, class F>
void read_field(const RowView& row, int k, Record& out, const F& f) {
  if constexpr (std::is_member_object_pointer_v<F>) {
    read_column(row, k, out.*f);
  } else if constexpr (IsDropped<typename F::codec>::value) {
    typename IsDropped<typename F::codec>::type ignored{};
    read_column(row, k, ignored);
  } else {
    read_column(row, k, out.*(f.member), typename F::codec{});
  }
}

// Decodes one row into a Record, field k from column k.
template <class Record, class Fields>
Record decode_fields(const RowView& row, const Fields& fields) {
  Record out{};
  int k = 0;
  std::apply([&](const auto&... f) { (read_field(row, k++, out, f), ...); }, fields);
  return out;
}

// Decodes one row by position (a row struct or a single plain value).
template <class Row>
Row decode_row(const RowView& row) {
  if constexpr (PositionalRow<Row>) {
    return decode_fields<Row>(row, RowLayout<Row>::columns());
  } else {
    Row out{};
    read_column(row, 0, out);
    return out;
  }
}

// Decodes one row through a column mapping.
template <class Map>
typename Map::record_type decode_record(const RowView& row, const Map& map) {
  return decode_fields<typename Map::record_type>(row, map.fields);
}

// Decodes one row by column name.
template <class Row>
requires NamedRow<Row> Row decode_row_by_name(const RowView& row) {
  Row out{};
  std::apply([&](auto... col) { (read_by_name(row, col.name, out.*(col.member)), ...); },
             Row::columns_by_name());
  return out;
}

// Checks that `bytes` is valid UTF-8. Returns std::nullopt when it is, else
// the validation error's description ("invalid utf-8 sequence of 1 bytes from
// index 3", "incomplete utf-8 byte sequence from index 7").
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace tarvel::sql
