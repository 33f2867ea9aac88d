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

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/bytes.h"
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
  RowView(Dialect d, sqlite3_stmt* s, const pg_result* r, int row,
          const std::vector<const char*>& names)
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

template <class Row>
concept PositionalRow = requires { Row::columns(); };

template <class Row>
concept NamedRow = requires { Row::columns_by_name(); };

// Decodes one row by position (a row struct or a single plain value).
template <class Row>
Row decode_row(const RowView& row) {
  Row out{};
  if constexpr (PositionalRow<Row>) {
    int k = 0;
    std::apply([&](auto... member) { (read_column(row, k++, out.*member), ...); },
               Row::columns());
  } else {
    read_column(row, 0, out);
  }
  return out;
}

// Decodes one row by column name.
template <class Row>
  requires NamedRow<Row>
Row decode_row_by_name(const RowView& row) {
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
