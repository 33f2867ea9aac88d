// PgParams: the binds of one PostgreSQL execution in libpq's parallel arrays.
//
// Every parameter is sent in the binary format with an explicit type OID:
// int4 (23), int8 (20), float8 (701), bool (16), text (25), bytea (17),
// text[] (1009), int4[] (1007), int8[] (1016). A typed NULL keeps its OID.
// An empty text or byte string is sent as a zero-length value, never as NULL
// (libpq reads a null pointer as SQL NULL).
//
// The value pointers refer to the Statement's own values (texts and bytes)
// or to encodings kept here; both must outlive the libpq call that reads
// them, which copies them into its output buffer.
#pragma once

#include <string>
#include <vector>

#include "storage/sql/statement.h"

namespace tarvel::sql {

// OID as libpq declares it (unsigned int).
using PgOid = unsigned int;

struct PgParams {
  // Throws QueueError::storage for more than 65535 binds or a value longer
  // than the protocol's 2^31 - 1 bytes.
  explicit PgParams(const std::vector<SqlValue>& binds);

  int count() const noexcept { return static_cast<int>(types.size()); }

  std::vector<PgOid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

 private:
  void add(const SqlValue& v);
  void add_raw(const char* data, size_t size);
  void add_encoded(std::string bytes);

  // Reserved up front, so the pointers into it stay valid.
  std::vector<std::string> encoded_;
};

}  // namespace tarvel::sql
