#include "storage/sql/pg_connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

namespace tarvel::sql {
namespace {

// Type OIDs of the PostgreSQL catalog (pg_type), stable across versions.
constexpr Oid kOidBool = 16;
constexpr Oid kOidBytea = 17;
constexpr Oid kOidInt8 = 20;
constexpr Oid kOidInt4 = 23;
constexpr Oid kOidText = 25;
constexpr Oid kOidFloat8 = 701;
constexpr Oid kOidInt4Array = 1007;
constexpr Oid kOidTextArray = 1009;
constexpr Oid kOidInt8Array = 1016;

Oid oid_of(SqlType t) {
  switch (t) {
    case SqlType::Int32: return kOidInt4;
    case SqlType::Int64: return kOidInt8;
    case SqlType::Float64: return kOidFloat8;
    case SqlType::Bool: return kOidBool;
    case SqlType::Text: return kOidText;
    case SqlType::Bytes: return kOidBytea;
    case SqlType::TextArray: return kOidTextArray;
    case SqlType::Int32Array: return kOidInt4Array;
    case SqlType::Int64Array: return kOidInt8Array;
  }
  return 0;
}

[[noreturn]] void throw_fault(std::string message, std::string sqlstate = {}) {
  throw QueueError::storage(StorageFault{std::move(message), std::move(sqlstate), 0});
}

// libpq's own messages end in a newline and may carry a severity prefix.
std::string clean_message(const char* raw) {
  std::string_view m = raw != nullptr ? raw : "";
  for (std::string_view prefix : {"ERROR:  ", "FATAL:  "}) {
    if (m.substr(0, prefix.size()) == prefix) m.remove_prefix(prefix.size());
  }
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  return std::string(m);
}

[[noreturn]] void throw_result_error(PGconn* conn, const PGresult* r) {
  if (r == nullptr) throw_fault(clean_message(PQerrorMessage(conn)));
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string message = primary != nullptr ? std::string(primary)
                                           : clean_message(PQresultErrorMessage(r));
  if (message.empty()) message = clean_message(PQerrorMessage(conn));
  throw_fault(std::move(message), state != nullptr ? state : "");
}

void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_u64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

int32_t checked_length(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw_fault("value too large to bind");
  return static_cast<int32_t>(n);
}

// The binary array format: dimensions, null flag, element type, then the
// size and lower bound (1) of the one dimension, then each element as its
// length and bytes. An empty array has no dimension.
template <class T, class Put>
std::string encode_array(const std::vector<T>& items, Oid element, Put put) {
  std::string out;
  put_u32(out, items.empty() ? 0 : 1);
  put_u32(out, 0);
  put_u32(out, element);
  if (!items.empty()) {
    put_u32(out, static_cast<uint32_t>(checked_length(items.size())));
    put_u32(out, 1);
  }
  for (const T& item : items) put(out, item);
  return out;
}

// Where a zero-length parameter points: libpq sends a NULL pointer as SQL
// NULL, so an empty value must point at something.
const char kEmptyValue[1] = {0};

// The binds of one execution in libpq's parallel arrays. The pointers refer
// to the Statement's values or to `encoded`, which never reallocates.
struct Params {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<std::string> encoded;

  explicit Params(const std::vector<SqlValue>& binds) {
    const size_t n = binds.size();
    if (n > 65535) throw_fault(fmt::format("too many values to bind: {}", n));
    types.reserve(n);
    values.reserve(n);
    lengths.reserve(n);
    formats.assign(n, 1);
    encoded.reserve(n);
    for (const SqlValue& v : binds) add(v);
  }

  void add_raw(const char* data, size_t size) {
    values.push_back(size == 0 ? kEmptyValue : data);
    lengths.push_back(checked_length(size));
  }

  void add_encoded(std::string bytes) {
    encoded.push_back(std::move(bytes));
    add_raw(encoded.back().data(), encoded.back().size());
  }

  void add(const SqlValue& v) {
    types.push_back(oid_of(v.type()));
    if (v.is_null()) {
      values.push_back(nullptr);
      lengths.push_back(0);
      return;
    }
    std::string b;
    switch (v.type()) {
      case SqlType::Int32: put_u32(b, static_cast<uint32_t>(v.as_int32())); break;
      case SqlType::Int64: put_u64(b, static_cast<uint64_t>(v.as_int64())); break;
      case SqlType::Float64: {
        uint64_t bits;
        double d = v.as_float64();
        std::memcpy(&bits, &d, sizeof bits);
        put_u64(b, bits);
        break;
      }
      case SqlType::Bool: b.push_back(v.as_bool() ? 1 : 0); break;
      case SqlType::Text: add_raw(v.as_text().data(), v.as_text().size()); return;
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
};

std::string cache_key(const Statement& stmt) {
  std::string key = stmt.text;
  key.push_back('\0');
  for (const SqlValue& v : stmt.binds) key.push_back(static_cast<char>(v.type()));
  return key;
}

bool succeeded(const PGresult* r) {
  if (r == nullptr) return false;
  switch (PQresultStatus(r)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

void ignore_notice(void*, const char*) {}

}  // namespace

void PgConnection::ResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }

std::unique_ptr<PgConnection> PgConnection::connect(const std::string& conninfo) {
  // The connection string is expanded first; the client encoding given after
  // it overrides whatever the string says.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (c == nullptr) throw_fault("out of memory while connecting");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string message = clean_message(PQerrorMessage(c));
    PQfinish(c);
    throw_fault(std::move(message));
  }
  PQsetNoticeProcessor(c, ignore_notice, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(c));
}

PgConnection::~PgConnection() { PQfinish(conn_); }

bool PgConnection::in_transaction() const noexcept {
  const PGTransactionStatusType s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

PgConnection::Result PgConnection::run(const Statement& stmt) {
  Params p(stmt.binds);
  const int n = static_cast<int>(stmt.binds.size());
  Result r;
  if (stmt.cacheable) {
    std::string key = cache_key(stmt);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      std::string name = fmt::format("tarvel_s{}", next_statement_++);
      Result prepared(PQprepare(conn_, name.c_str(), stmt.text.c_str(), n, p.types.data()));
      if (!succeeded(prepared.get())) throw_result_error(conn_, prepared.get());
      it = cache_.emplace(std::move(key), std::move(name)).first;
    }
    r.reset(PQexecPrepared(conn_, it->second.c_str(), n, p.values.data(), p.lengths.data(),
                           p.formats.data(), 1));
  } else {
    r.reset(PQexecParams(conn_, stmt.text.c_str(), n, p.types.data(), p.values.data(),
                         p.lengths.data(), p.formats.data(), 1));
  }
  if (!succeeded(r.get())) throw_result_error(conn_, r.get());
  return r;
}

int64_t PgConnection::execute(const Statement& stmt) {
  Result r = run(stmt);
  // A SELECT reports the rows it returned; it wrote none.
  if (std::strncmp(PQcmdStatus(r.get()), "SELECT", 6) == 0) return 0;
  const char* tuples = PQcmdTuples(r.get());
  int64_t count = 0;
  if (tuples != nullptr && *tuples != '\0') {
    std::from_chars(tuples, tuples + std::strlen(tuples), count);
  }
  return count;
}

void PgConnection::query(const Statement& stmt, RowSink sink, bool first_only) {
  Result r = run(stmt);
  const int rows = PQntuples(r.get());
  const int fields = PQnfields(r.get());
  if (rows <= 0 || fields < 0) return;
  std::vector<const char*> names(static_cast<size_t>(fields));
  for (int k = 0; k < fields; ++k) names[static_cast<size_t>(k)] = PQfname(r.get(), k);
  const int last = first_only ? 1 : rows;
  for (int row = 0; row < last; ++row) sink(RowView::of_pg(r.get(), row, names));
}

void PgConnection::run_control(std::string_view sql) {
  std::string text(sql);
  Result r(PQexec(conn_, text.c_str()));
  if (!succeeded(r.get())) throw_result_error(conn_, r.get());
}

}  // namespace tarvel::sql
