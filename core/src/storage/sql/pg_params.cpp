/*
 * Turns a list of SqlValue binds into the four parallel arrays that libpq's parameterised
 * execution takes: type OIDs, value pointers, lengths and formats, all in the binary format. The
 * constructor rejects more than 65535 binds, then calls add once per value, in order, so index i
 * of every array describes bind i. Numbers, bools and arrays are encoded big-endian into strings
 * kept in encoded_. Text and bytes are pointed to in place inside the caller's SqlValues, so both
 * the binds and this object must outlive the libpq call.
 */
#include "storage/sql/pg_params.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/error.h"

namespace tarvel::sql {
namespace {

// Type OIDs of the PostgreSQL catalog (pg_type), stable across versions.
constexpr PgOid kOidBool = 16;
constexpr PgOid kOidBytea = 17;
constexpr PgOid kOidInt8 = 20;
constexpr PgOid kOidInt4 = 23;
constexpr PgOid kOidText = 25;
constexpr PgOid kOidFloat8 = 701;
constexpr PgOid kOidInt4Array = 1007;
constexpr PgOid kOidTextArray = 1009;
constexpr PgOid kOidInt8Array = 1016;

// The protocol counts parameters in 16 bits.
constexpr size_t kMaxBinds = 65535;

// Returns 0 only for a value outside the listed enumerators; every listed SqlType maps to its
// pg_type OID.
PgOid oid_of(SqlType t) {
  switch (t) {
    case SqlType::Int32:
      return kOidInt4;
    case SqlType::Int64:
      return kOidInt8;
    case SqlType::Float64:
      return kOidFloat8;
    case SqlType::Bool:
      return kOidBool;
    case SqlType::Text:
      return kOidText;
    case SqlType::Bytes:
      return kOidBytea;
    case SqlType::TextArray:
      return kOidTextArray;
    case SqlType::Int32Array:
      return kOidInt4Array;
    case SqlType::Int64Array:
      return kOidInt8Array;
  }
  return 0;
}

[[noreturn]] void throw_fault(std::string message) {
  throw QueueError::storage(StorageFault{std::move(message), {}, 0});
}

// Writes the most significant byte first, as the binary format requires: 0x01020304 appends the
// bytes 01 02 03 04.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_u64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Lengths reach libpq as int, so a size above INT32_MAX would wrap negative; this throws instead.
int32_t checked_length(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw_fault("value too large to bind");
  return static_cast<int32_t>(n);
}

// The binary array format: dimensions, null flag, element type, then the
// size and lower bound (1) of the one dimension, then each element as its
// length and bytes. An empty array has no dimension.
template <class T, class Put>
std::string encode_array(const std::vector<T>& items, PgOid element, Put put) {
  std::string out;
  // Number of dimensions: 0 for an empty array, which is why the size and lower bound pair below
  // is skipped.
  put_u32(out, items.empty() ? 0 : 1);
  put_u32(out, 0);
  put_u32(out, element);
  if (!items.empty()) {
    put_u32(out, static_cast<uint32_t>(checked_length(items.size())));
    put_u32(out, 1);
  }
  // Each element encoder writes its own length prefix and then its bytes: the int4 element 7
  // appends 00 00 00 04 00 00 00 07.
  for (const T& item : items) put(out, item);
  return out;
}

// Where a zero-length parameter points.
const char kEmptyValue[1] = {0};

}  // namespace

PgParams::PgParams(const std::vector<SqlValue>& binds) {
  const size_t n = binds.size();
  if (n > kMaxBinds) throw_fault(fmt::format("too many values to bind: {}", n));
  types.reserve(n);
  values.reserve(n);
  lengths.reserve(n);
  // Every parameter is binary (1), so formats is filled in one step rather than once per add.
  formats.assign(n, 1);
  // Reserving n strings keeps earlier pointers into encoded_ valid, because add pushes at most one
  // string per bind and the vector never grows past this capacity.
  encoded_.reserve(n);
  for (const SqlValue& v : binds) add(v);
}

void PgParams::add_raw(const char* data, size_t size) {
  // A zero-length value gets kEmptyValue in place of data, which may be null for an empty string
  // and would then read as SQL NULL.
  values.push_back(size == 0 ? kEmptyValue : data);
  lengths.push_back(checked_length(size));
}

void PgParams::add_encoded(std::string bytes) {
  encoded_.push_back(std::move(bytes));
  // The pointer is taken from the element now held in encoded_, not from the moved-from argument.
  add_raw(encoded_.back().data(), encoded_.back().size());
}

void PgParams::add(const SqlValue& v) {
  // The OID is pushed before the null check, so a NULL bind keeps its type.
  types.push_back(oid_of(v.type()));
  if (v.is_null()) {
    values.push_back(nullptr);
    lengths.push_back(0);
    return;
  }
  std::string b;
  switch (v.type()) {
    case SqlType::Int32:
      put_u32(b, static_cast<uint32_t>(v.as_int32()));
      break;
    case SqlType::Int64:
      put_u64(b, static_cast<uint64_t>(v.as_int64()));
      break;
    case SqlType::Float64: {
      uint64_t bits;
      double d = v.as_float64();
      // memcpy reinterprets the double's bits without breaking aliasing rules; float8's binary
      // form is those 64 bits sent big-endian.
      std::memcpy(&bits, &d, sizeof bits);
      put_u64(b, bits);
      break;
    }
    case SqlType::Bool:
      b.push_back(v.as_bool() ? 1 : 0);
      break;
    case SqlType::Text:
      // Text is not copied, so the pointer stays tied to the SqlValue's storage.
      add_raw(v.as_text().data(), v.as_text().size());
      return;
    case SqlType::Bytes: {
      const Bytes& bytes = v.as_bytes();
      add_raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return;
    }
    case SqlType::TextArray:
      b = encode_array(v.as_text_array(), kOidText, [](std::string& out, const std::string& s) {
        put_u32(out, static_cast<uint32_t>(checked_length(s.size())));
        out += s;
      });
      break;
    case SqlType::Int32Array:
      b = encode_array(v.as_int32_array(), kOidInt4, [](std::string& out, int32_t x) {
        put_u32(out, 4);
        put_u32(out, static_cast<uint32_t>(x));
      });
      break;
    case SqlType::Int64Array:
      b = encode_array(v.as_int64_array(), kOidInt8, [](std::string& out, int64_t x) {
        put_u32(out, 8);
        put_u64(out, static_cast<uint64_t>(x));
      });
      break;
  }
  add_encoded(std::move(b));
}

}  // namespace tarvel::sql
