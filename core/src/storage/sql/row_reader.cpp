/*
 * Decodes single columns of a query result, from SQLite or from PostgreSQL, into C++ values. It
 * goes through a RowView that holds either the statement, or the result and row number, together
 * with the column names. Each positional reader first checks that the column exists and is not
 * NULL. It then takes SQLite's engine-converted value, or PostgreSQL's binary bytes checked for
 * exact width and assembled big-endian. Codec readers read the stored type first and convert
 * afterwards, so they share its failure texts. Readers by name look up the first matching column
 * and report failures unwrapped.
 */
#include "storage/sql/row_reader.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstring>

#include "common/error.h"

namespace tarvel::sql {
namespace {

// Every failure becomes a QueueError storage fault carrying the message; the other two
// StorageFault fields get {} and 0.
[[noreturn]] void fail(std::string text) {
  throw QueueError::storage(StorageFault{std::move(text), {}, 0});
}

// A failed value check, wrapped with the column's name.
[[noreturn]] void fail_field(const RowView& row, int k, std::string_view inner) {
  // fail never returns, so the unnamed form below is reached only when the result reports no name
  // for column k.
  const char* name = row.column_name(k);
  if (name != nullptr) fail(fmt::format("Error deserializing field '{}': {}", name, inner));
  fail(fmt::format("Error deserializing field: {}", inner));
}

// Example: 3 bytes against width 4 gives "Received fewer bytes (3) than the 4-byte value expected:
// ...".
std::string length_mismatch(size_t got, size_t width, const char* what) {
  return fmt::format(
      "Received {} bytes ({}) than the {}-byte {} expected: the declared type of the column may "
      "not match its actual type",
      got < width ? "fewer" : "more", got, width, what);
}

// The length check of a fixed-width PostgreSQL value; empty when it passes.
std::optional<std::string> check_width(std::string_view raw, size_t width, const char* what) {
  if (raw.size() == width) return std::nullopt;
  return length_mismatch(raw.size(), width, what);
}

// Folds bytes most significant first: 00 00 01 02 gives 258. A 4-byte value lands in the low 32
// bits, and the readers narrow it through uint32 so the sign returns: FF FF FF FF reads as -1.
uint64_t big_endian(std::string_view raw) {
  uint64_t v = 0;
  for (unsigned char c : raw) v = (v << 8) | c;
  return v;
}

// Non-null value of column k; fails past the end of the row or on NULL.
void require_value(const RowView& row, int k) {
  // column_is_null throws "Unexpected end of row" for k past the last column, so that text takes
  // precedence over the null one.
  if (column_is_null(row, k)) fail("Unexpected null for non-null column");
}

std::string_view sqlite_text(sqlite3_stmt* stmt, int k) {
  sqlite3_value* v = sqlite3_column_value(stmt, k);
  const unsigned char* text = sqlite3_value_text(v);
  int n = sqlite3_value_bytes(v);
  // The text is fetched before its byte count, so the count measures that UTF-8 form; a null
  // pointer or zero length yields an empty view.
  if (text == nullptr || n <= 0) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(n)};
}

// Index of the first column named `name`, byte for byte; -1 when none.
int find_column(const RowView& row, const char* name) {
  // A linear scan, so among duplicate names the lowest index wins; columns with no reported name
  // never match.
  for (int k = 0; k < row.column_count(); ++k) {
    const char* col = row.column_name(k);
    if (col != nullptr && std::strcmp(col, name) == 0) return k;
  }
  return -1;
}

int require_named(const RowView& row, const char* name) {
  int k = find_column(row, name);
  if (k < 0) fail(fmt::format("Column `{}` was not present in query", name));
  // find_column only returns indexes below column_count, so is_null is called directly without the
  // end-of-row check.
  if (row.is_null(k)) fail("Unexpected null for non-null column");
  return k;
}

}  // namespace

RowView RowView::of_sqlite(sqlite3_stmt* stmt, const std::vector<const char*>& names) {
  return RowView(Dialect::Sqlite, stmt, nullptr, 0, names);
}

RowView RowView::of_pg(const pg_result* result, int row, const std::vector<const char*>& names) {
  return RowView(Dialect::Postgres, nullptr, result, row, names);
}

// No bounds check here; callers reach it through column_is_null or find_column.
bool RowView::is_null(int k) const noexcept {
  if (dialect_ == Dialect::Sqlite) {
    return sqlite3_value_type(sqlite3_column_value(stmt_, k)) == SQLITE_NULL;
  }
  return PQgetisnull(result_, row_, k) != 0;
}

std::string_view RowView::pg_bytes(int k) const noexcept {
  const char* v = PQgetvalue(result_, row_, k);
  int n = PQgetlength(result_, row_, k);
  // A length of zero or less yields an empty view, which the width checks then reject for
  // fixed-width types.
  if (v == nullptr || n <= 0) return {};
  return {v, static_cast<size_t>(n)};
}

bool column_is_null(const RowView& row, int k) {
  // Only the upper bound is checked; positional readers count k up from 0.
  if (k >= row.column_count()) fail("Unexpected end of row");
  return row.is_null(k);
}

void read_column(const RowView& row, int k, int32_t& out) {
  require_value(row, k);
  if (row.dialect() == Dialect::Sqlite) {
    out = sqlite3_value_int(sqlite3_column_value(row.sqlite_stmt(), k));
    return;
  }
  std::string_view raw = row.pg_bytes(k);
  if (auto err = check_width(raw, 4, "value")) fail_field(row, k, *err);
  out = static_cast<int32_t>(static_cast<uint32_t>(big_endian(raw)));
}

void read_column(const RowView& row, int k, int64_t& out) {
  require_value(row, k);
  if (row.dialect() == Dialect::Sqlite) {
    out = sqlite3_value_int64(sqlite3_column_value(row.sqlite_stmt(), k));
    return;
  }
  std::string_view raw = row.pg_bytes(k);
  if (auto err = check_width(raw, 8, "value")) fail_field(row, k, *err);
  // The conversion from uint64 to int64 restores negative values from their two's complement bits.
  out = static_cast<int64_t>(big_endian(raw));
}

void read_column(const RowView& row, int k, double& out) {
  require_value(row, k);
  if (row.dialect() == Dialect::Sqlite) {
    out = sqlite3_value_double(sqlite3_column_value(row.sqlite_stmt(), k));
    return;
  }
  std::string_view raw = row.pg_bytes(k);
  if (auto err = check_width(raw, 8, "floating point value")) fail_field(row, k, *err);
  uint64_t bits = big_endian(raw);
  // memcpy rebuilds the double from its IEEE bit pattern, the reverse of how PgParams encodes it.
  std::memcpy(&out, &bits, sizeof out);
}

void read_column(const RowView& row, int k, bool& out) {
  require_value(row, k);
  if (row.dialect() == Dialect::Sqlite) {
    out = sqlite3_value_int(sqlite3_column_value(row.sqlite_stmt(), k)) != 0;
    return;
  }
  std::string_view raw = row.pg_bytes(k);
  // Only emptiness is checked: any non-zero first byte reads as true, and extra bytes are ignored.
  if (raw.empty()) fail_field(row, k, "Received an empty response from the server");
  out = raw[0] != 0;
}

void read_column(const RowView& row, int k, std::string& out) {
  require_value(row, k);
  std::string_view raw =
      row.dialect() == Dialect::Sqlite ? sqlite_text(row.sqlite_stmt(), k) : row.pg_bytes(k);
  // Both dialects are validated, so invalid bytes stored through SQLite fail just as they would
  // from PostgreSQL.
  if (auto err = utf8_error(raw)) fail_field(row, k, *err);
  out.assign(raw);
}

void read_column(const RowView& row, int k, Bytes& out) {
  require_value(row, k);
  if (row.dialect() == Dialect::Sqlite) {
    sqlite3_value* v = sqlite3_column_value(row.sqlite_stmt(), k);
    const auto* blob = static_cast<const uint8_t*>(sqlite3_value_blob(v));
    int n = sqlite3_value_bytes(v);
    // An empty blob may come back as a null pointer, so both cases clear out instead of assigning
    // from it.
    if (blob == nullptr || n <= 0) {
      out.clear();
    } else {
      out.assign(blob, blob + n);
    }
    return;
  }
  // bytea arrives raw in the binary format, so the bytes are copied without any width or encoding
  // check.
  std::string_view raw = row.pg_bytes(k);
  out.assign(reinterpret_cast<const uint8_t*>(raw.data()),
             reinterpret_cast<const uint8_t*>(raw.data()) + raw.size());
}

// Reading through the int32 reader first keeps its null and width failures; converting the code is
// left to job_status_from_stored_code.
void read_column(const RowView& row, int k, JobStatus& out, StatusCode) {
  int32_t code = 0;
  read_column(row, k, code);
  out = job_status_from_stored_code(code);
}

void read_column(const RowView& row, int k, bool& out, IntFlag) {
  int32_t flag = 0;
  read_column(row, k, flag);
  out = flag != 0;
}

void read_column(const RowView& row, int k, TopicMode& out, TopicModeText) {
  std::string text;
  read_column(row, k, text);
  out = topic_mode_from_text(text);
}

void read_column(const RowView& row, int k, StepKind& out, StepKindText) {
  std::string text;
  read_column(row, k, text);
  out = step_kind_from_text(text);
}

void read_by_name(const RowView& row, const char* name, std::string& out) {
  int k = require_named(row, name);
  std::string_view raw =
      row.dialect() == Dialect::Sqlite ? sqlite_text(row.sqlite_stmt(), k) : row.pg_bytes(k);
  // Unlike read_column, the error is not wrapped with the column name.
  if (auto err = utf8_error(raw)) fail(*err);
  out.assign(raw);
}

void read_by_name(const RowView& row, const char* name, int64_t& out) {
  int k = require_named(row, name);
  if (row.dialect() == Dialect::Sqlite) {
    out = sqlite3_value_int64(sqlite3_column_value(row.sqlite_stmt(), k));
    return;
  }
  std::string_view raw = row.pg_bytes(k);
  if (auto err = check_width(raw, 8, "value")) fail(*err);
  out = static_cast<int64_t>(big_endian(raw));
}

void read_by_name(const RowView& row, const char* name, double& out) {
  int k = require_named(row, name);
  if (row.dialect() == Dialect::Sqlite) {
    out = sqlite3_value_double(sqlite3_column_value(row.sqlite_stmt(), k));
    return;
  }
  std::string_view raw = row.pg_bytes(k);
  if (auto err = check_width(raw, 8, "floating point value")) fail(*err);
  uint64_t bits = big_endian(raw);
  std::memcpy(&out, &bits, sizeof out);
}

// Validation by the Unicode "maximal subpart" rule: an error names the index
// where the valid prefix ends and, unless the input simply ends inside a
// sequence, how many bytes form the invalid sequence found there.
std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char first = s[i];
    // ASCII bytes are complete characters and need no further check.
    if (first < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    auto invalid = [&](size_t len) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start);
    };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
    size_t width = 0;
    // C0 and C1 could only start overlong forms, and F5 to FF would pass U+10FFFF; those bytes and
    // stray continuation bytes 80 to BF fall to the else branch as a 1-byte invalid sequence.
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
    } else {
      return invalid(1);
    }
    // Input that ends right after a valid lead byte is reported as incomplete, with no length.
    if (i + 1 >= n) return incomplete();
    const unsigned char second = s[i + 1];
    bool second_ok;
    // The second-byte range narrows per lead byte: E0 and F0 exclude overlong forms, ED excludes
    // the surrogates D800 to DFFF, and F4 stops at U+10FFFF.
    switch (first) {
      case 0xE0:
        second_ok = second >= 0xA0 && second <= 0xBF;
        break;
      case 0xED:
        second_ok = second >= 0x80 && second <= 0x9F;
        break;
      case 0xF0:
        second_ok = second >= 0x90 && second <= 0xBF;
        break;
      case 0xF4:
        second_ok = second >= 0x80 && second <= 0x8F;
        break;
      default:
        second_ok = cont(second);
        break;
    }
    // A bad second byte makes the lead byte alone the invalid subpart: E0 80 at index 3 gives
    // "invalid utf-8 sequence of 1 bytes from index 3".
    if (!second_ok) return invalid(1);
    for (size_t j = 2; j < width; ++j) {
      if (i + j >= n) return incomplete();
      // A bad third or fourth byte reports j bytes, the lead plus the valid continuations before
      // it: E2 82 41 reports 2 bytes.
      if (!cont(s[i + j])) return invalid(j);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tarvel::sql
