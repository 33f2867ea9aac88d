#include "storage/sql/pg_connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <thread>
#include <type_traits>

#include "common/owned_thread.h"
#include "storage/sql/pg_params.h"

namespace tarvel::sql {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

static_assert(std::is_same_v<PgOid, Oid>, "PgParams fills libpq's Oid arrays");

// The checkout probe.
const Statement& probe_statement() {
  static const Statement probe{"SELECT 1", {}, true};
  return probe;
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

// A failed connection attempt. libpq keeps no result of it, only its text;
// connecting runs with verbose error texts, in which the server's errors
// read "FATAL:  28000: role ... does not exist" followed by a "LOCATION:"
// line. The SQLSTATE (the last one, from the last host tried) is taken out
// of it, and the text is given back as libpq writes it by default.
[[noreturn]] void throw_connect_failure(PGconn* c) {
  const auto is_code = [](std::string_view c) {
    return c.size() == 5 && std::all_of(c.begin(), c.end(), [](char ch) {
             return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z');
           });
  };
  const std::string raw = clean_message(PQerrorMessage(c));
  std::string message;
  std::string sqlstate;
  std::string_view rest = raw;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with("LOCATION:  ")) continue;
    std::string kept(line);
    // The severity ends in ":  "; a SQLSTATE is five digits or capitals.
    for (size_t at = kept.find(":  "); at != std::string::npos; at = kept.find(":  ", at + 1)) {
      const size_t code = at + 3;
      if (kept.size() < code + 7 || kept.compare(code + 5, 2, ": ") != 0) continue;
      if (!is_code(std::string_view(kept).substr(code, 5))) continue;
      sqlstate = kept.substr(code, 5);
      kept.erase(code, 7);
      break;
    }
    if (!message.empty()) message.push_back('\n');
    message += kept;
  }
  throw_fault(std::move(message), std::move(sqlstate));
}

QueueError result_error(PGconn* conn, const PGresult* r) {
  if (r == nullptr) return QueueError::storage(StorageFault{clean_message(PQerrorMessage(conn)), {}, 0});
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  std::string message = primary != nullptr ? std::string(primary) : clean_message(PQresultErrorMessage(r));
  if (message.empty()) message = clean_message(PQerrorMessage(conn));
  return QueueError::storage(StorageFault{std::move(message), state != nullptr ? state : "", 0});
}

// An answer from the server itself carries a SQLSTATE; failures libpq makes
// up (a lost connection) carry none.
bool answered_by_server(const PGresult* r) {
  return r != nullptr && PQresultErrorField(r, PG_DIAG_SQLSTATE) != nullptr;
}

// A FATAL or PANIC error ends the session: the server runs nothing after it.
bool ends_session(const PGresult* r) {
  const char* severity = r != nullptr ? PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED) : nullptr;
  return severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0);
}

std::string cache_key(const Statement& stmt) {
  std::string key = stmt.text;
  key.push_back('\0');
  for (const SqlValue& v : stmt.binds) key.push_back(static_cast<char>(v.type()));
  return key;
}

// Whether a statement may set the session's search path or reset its
// settings ("SET search_path", set_config('search_path', ...), RESET,
// DISCARD): the checkout statements are then no longer known to hold.
bool may_change_session_path(std::string_view sql) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  auto starts = [&](std::string_view text, std::string_view word) {
    return text.size() >= word.size() &&
           std::equal(word.begin(), word.end(), text.begin(), [&](char w, char c) { return w == lower(c); });
  };
  const size_t first = sql.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  if (starts(sql.substr(first), "reset") || starts(sql.substr(first), "discard")) return true;
  for (size_t at = sql.find_first_of("sS"); at != std::string_view::npos; at = sql.find_first_of("sS", at + 1)) {
    if (starts(sql.substr(at), "search_path")) return true;
  }
  return false;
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

// Waits until the socket is ready for `events` or the deadline passes.
// Returns the ready events (any error condition counts as ready: libpq then
// finds and reports it), 0 when the deadline passed.
short wait_socket(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    const auto now = Steady::now();
    if (now >= deadline) return 0;
    const int64_t left = std::chrono::ceil<milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0) return p.revents != 0 ? p.revents : events;
    if (n < 0 && errno != EINTR) return events;
  }
}

// A connect_timeout given in the connection string (libpq reads values below
// 2 s as 2 s, and 0 or less as no limit).
std::optional<milliseconds> connect_timeout_of(PGconn* c) {
  PQconninfoOption* options = PQconninfo(c);
  if (options == nullptr) return std::nullopt;
  std::optional<milliseconds> out;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    int seconds = 0;
    const char* end = o->val + std::strlen(o->val);
    if (std::from_chars(o->val, end, seconds).ec == std::errc{} && seconds > 0) {
      out = std::chrono::seconds(std::max(seconds, 2));
    }
  }
  PQconninfoFree(options);
  return out;
}

std::string connect_timeout_text(PGconn* c, milliseconds budget) {
  const char* host = PQhost(c);
  const char* port = PQport(c);
  const std::string h = host != nullptr ? host : "";
  const std::string p = port != nullptr ? port : "";
  if (!h.empty() && h.front() == '/') {
    return fmt::format(
        "connection to server on socket \"{}/.s.PGSQL.{}\" failed: timeout expired after {} ms", h, p,
        budget.count());
  }
  return fmt::format("connection to server at \"{}\", port {} failed: timeout expired after {} ms", h, p,
                     budget.count());
}

// Asks the server to cancel what the connection's backend is running. The
// request opens a connection of its own and blocks until the server closes
// it, which a stopped server never does; it runs on an unowned thread, and
// the caller waits for it only up to `wait`.
void send_cancel_request(PGconn* conn, milliseconds wait) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> delivered = done->get_future();
  const bool started = start_unowned_thread("tarvel-pg-cancel", "tarvel_core::storage", [cancel, done] {
    char error[256];
    (void)PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    done->set_value();
  });
  if (!started) {
    PQfreeCancel(cancel);
    return;
  }
  delivered.wait_for(wait);
}

std::string peer_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return std::string(reinterpret_cast<const char*>(&addr), std::min<size_t>(len, sizeof addr));
}

}  // namespace

// One libpq command of a round trip, in sending order: a statement (or the
// preparation of one) with its role, or a Sync.
struct PgConnection::Slot {
  Role role;
  bool prepare = false;  // the PQsendPrepare of a statement met for the first time
  std::string key;       // its cache key
};

// What one attempt of a round trip found.
struct PgConnection::Exchange {
  Answer answer;
  bool probe_failed = false;
  bool probe_ended_session = false;  // FATAL, or no answer at all
  std::optional<QueueError> probe_error;
  bool failure_answered = false;  // the first failure came from the server
  bool failure_ended_session = false;  // ... and was FATAL
  bool rolled_back = false;       // a statement answered "ROLLBACK"
};

void PgConnection::ResultDeleter::operator()(pg_result* r) const noexcept {
  PQclear(r);
}

PgConnection::PgConnection(pg_conn* conn, std::chrono::milliseconds statement_timeout)
    : conn_(conn),
      statement_timeout_(statement_timeout),
      statement_timeout_text_(fmt::format("the server did not answer within {} ms (statement timeout)",
                                          statement_timeout.count())) {}

bool pg_connect_failure_is_final(const StorageFault& fault) {
  if (!fault.sqlstate.empty()) return fault.sqlstate.starts_with("28") || fault.sqlstate == "3D000";
  const std::string_view m = fault.message;
  const auto has = [&](std::string_view part) { return m.find(part) != std::string_view::npos; };
  if (has("no password supplied") || has("authentication failed")) return true;
  return (has("role \"") || has("database \"")) && has("\" does not exist");
}

std::unique_ptr<PgConnection> PgConnection::connect(const std::string& conninfo,
                                                    const PgConnectOptions& options) {
  const auto start = Steady::now();
  Deadline deadline = options.deadline.value_or(start + kPgDefaultConnectTimeout);
  // The connection string is expanded first; the client encoding given after
  // it overrides whatever the string says.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", nullptr};
  PGconn* c = PQconnectStartParams(keys, values, 1);
  if (c == nullptr) throw_fault("out of memory while connecting");
  std::unique_ptr<PgConnection> conn(new PgConnection(c, options.statement_timeout));
  if (PQstatus(c) == CONNECTION_BAD) throw_connect_failure(c);
  PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
  if (const auto own = connect_timeout_of(c)) deadline = std::min(deadline, start + *own);
  const milliseconds budget = std::chrono::ceil<milliseconds>(deadline - start);

  // Just after PQconnectStartParams, libpq waits to write first.
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) throw_connect_failure(c);
    const int fd = PQsocket(c);
    if (fd >= 0 && wait_socket(fd, polling == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline) == 0) {
      throw_fault(connect_timeout_text(c, budget));
    }
    polling = PQconnectPoll(c);
  }
  // Non-blocking from here on: sending never blocks, and finishing the
  // connection (its Terminate message) never waits on a silent server.
  PQsetErrorVerbosity(c, PQERRORS_DEFAULT);
  if (PQsetnonblocking(c, 1) != 0) throw_fault(clean_message(PQerrorMessage(c)));
  PQsetNoticeProcessor(c, ignore_notice, nullptr);
  const int fd = PQsocket(c);
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    conn->socket_dev_ = static_cast<uint64_t>(st.st_dev);
    conn->socket_ino_ = static_cast<uint64_t>(st.st_ino);
  }
  conn->socket_peer_ = peer_of(fd);

  const std::string expired = connect_timeout_text(c, budget);
  const Bound bound{deadline, expired};
  for (const std::string& text : options.setup) {
    const Statement stmt{text, {}, false};
    Answer answer = conn->round_trip(&stmt, bound);
    if (answer.failure) throw *answer.failure;
  }
  return conn;
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void PgConnection::abandon() noexcept {
  if (conn_ != nullptr) {
    const int fd = PQsocket(conn_);
    struct stat st {};
    // The descriptor may have been closed and its number reused since the
    // fork; only our own socket is closed. The parent keeps its copy open.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == socket_dev_ &&
        static_cast<uint64_t>(st.st_ino) == socket_ino_ && peer_of(fd) == socket_peer_) {
      ::close(fd);
    }
  }
  conn_ = nullptr;  // libpq's state stays in memory, unused
  cache_.clear();
  closing_.clear();
  set_times_.clear();
  held_.clear();
  reopen_ = nullptr;
  broken_ = true;
}

bool PgConnection::in_transaction() const noexcept {
  if (broken_ || conn_ == nullptr) return false;
  for (const Held& h : held_) {
    if (h.role == Role::Begin) return true;
  }
  const PGTransactionStatusType s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

bool PgConnection::reusable() const noexcept {
  return conn_ != nullptr && !broken_ && !retire_ && PQstatus(conn_) == CONNECTION_OK;
}

void PgConnection::throw_if_unusable() const {
  if (broken_ || conn_ == nullptr) throw_fault("connection is unusable after an earlier failure");
}

// ---- checkout ------------------------------------------------------------

void PgConnection::begin_checkout(bool probe, Reopen reopen) {
  probe_pending_ = probe;
  reopen_ = std::move(reopen);
  first_round_trip_ = true;
  setup_.clear();
  path_moved_ = false;
  retire_ = false;
}

void PgConnection::run_on_checkout(std::string_view sql) {
  throw_if_unusable();
  // Committed on this session by an earlier checkout: nothing since can
  // have undone it (only a rollback of its own transaction could).
  if (std::find(established_.begin(), established_.end(), sql) != established_.end()) return;
  setup_.emplace_back(sql);
  held_.push_back(Held{Role::Setup, Statement{std::string(sql), {}, false}});
}

void PgConnection::end_checkout() noexcept {
  held_.clear();
  setup_.clear();
  reopen_ = nullptr;
  probe_pending_ = false;
  first_round_trip_ = false;
}

void PgConnection::discard_deferred() noexcept {
  std::erase_if(held_, [](const Held& h) { return h.role == Role::Begin || h.role == Role::Write; });
}

// ---- statements ----------------------------------------------------------

void PgConnection::execute_deferred(Statement stmt) {
  throw_if_unusable();
  if (!in_transaction()) {
    execute(stmt);
    return;
  }
  (void)PgParams(stmt.binds);  // a value that cannot be bound fails here, not later
  held_.push_back(Held{Role::Write, std::move(stmt)});
}

void PgConnection::run_control_deferred(std::string_view sql) {
  throw_if_unusable();
  held_.push_back(Held{Role::Begin, Statement{std::string(sql), {}, false}});
}

PgConnection::Bound PgConnection::statement_bound() const {
  return Bound{Steady::now() + statement_timeout_, statement_timeout_text_};
}

PgConnection::Result PgConnection::run(const Statement& stmt) {
  Answer answer = round_trip(&stmt, statement_bound());
  if (answer.failure) throw *answer.failure;
  return std::move(answer.last);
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

WriteOutcome PgConnection::execute_unless_key_taken(const Statement& stmt) {
  Answer answer = round_trip(&stmt, statement_bound());
  if (!answer.failure) return WriteOutcome::Done;
  // A key taken by a statement held back before this one is that
  // statement's failure, not this one's answer.
  if (answer.failed == Role::Last && is_unique_violation(*answer.failure)) return WriteOutcome::KeyTaken;
  throw *answer.failure;
}

void PgConnection::each_row(const pg_result* r, bool first_only, RowSink sink) {
  const int rows = PQntuples(r);
  const int fields = PQnfields(r);
  if (rows <= 0 || fields < 0) return;
  std::vector<const char*> names(static_cast<size_t>(fields));
  for (int k = 0; k < fields; ++k) names[static_cast<size_t>(k)] = PQfname(r, k);
  const int last = first_only ? 1 : rows;
  for (int row = 0; row < last; ++row) {
    if (!sink(RowView::of_pg(r, row, names))) return;
  }
}

void PgConnection::query(const Statement& stmt, RowSink sink, bool first_only) {
  Result r = run(stmt);
  each_row(r.get(), first_only, sink);
}

void PgConnection::query_each(std::span<const Statement> stmts, const IndexedRowSink& sink) {
  if (stmts.empty()) return;
  throw_if_unusable();
  // The reads before the last travel as held statements whose results are
  // kept; none of them may outlive this call in held_.
  for (const Statement& stmt : stmts.first(stmts.size() - 1)) held_.push_back(Held{Role::Read, stmt});
  Answer answer;
  try {
    answer = round_trip(&stmts.back(), statement_bound());
  } catch (...) {
    std::erase_if(held_, [](const Held& h) { return h.role == Role::Read; });
    throw;
  }
  if (answer.failure) throw *answer.failure;
  for (size_t i = 0; i < stmts.size(); ++i) {
    const pg_result* r = i + 1 < stmts.size() ? answer.reads[i].get() : answer.last.get();
    auto take = [&](const RowView& row) { sink(i, row); };
    each_row(r, false, take);
  }
}

void PgConnection::run_control(std::string_view sql) {
  run(Statement{std::string(sql), {}, false});
}

// ---- round trips ---------------------------------------------------------

bool PgConnection::ends_uncommitted(const Statement* last) const {
  const bool begins = std::any_of(held_.begin(), held_.end(), [](const Held& h) { return h.role == Role::Begin; });
  return begins && (last == nullptr || last->text != "COMMIT");
}

PgConnection::Answer PgConnection::round_trip(const Statement* last, const Bound& bound) {
  throw_if_unusable();
  bool may_replace = first_round_trip_ && static_cast<bool>(reopen_);
  if (probe_pending_ && server_gone()) {
    if (!may_replace) {
      broken_ = true;
      throw_fault(clean_message(PQerrorMessage(conn_)));
    }
    replace();
    may_replace = false;
  }
  // A round trip that opens a transaction and does not commit it can be
  // sent again whole after losing the session: nothing of it was committed.
  // It needs no probe to tell how far the server got.
  const bool resendable = ends_uncommitted(last);
  const bool send_probe = probe_pending_ && !resendable;
  // A statement of the caller's own that may move the search path: the
  // next checkout sends its statements again.
  const bool path_moved =
      std::any_of(held_.begin(), held_.end(),
                  [](const Held& h) { return h.role != Role::Setup && may_change_session_path(h.stmt.text); }) ||
      (last != nullptr && may_change_session_path(last->text));
  if (path_moved) {
    established_.clear();
    path_moved_ = true;
  }
  for (;;) {
    Exchange x = exchange(last, bound, send_probe);
    // Nothing after the probe ran when the server ended the session there;
    // nothing after a refused checkout statement ran either (the server
    // skipped the rest of the round trip); nothing of a resendable round
    // trip stays when the session ended under it.
    const bool nothing_ran =
        (x.probe_failed && x.probe_ended_session) ||
        (x.answer.failure && x.answer.failed == Role::Setup && x.failure_answered) ||
        (resendable && x.answer.failure && (!x.failure_answered || x.failure_ended_session));
    if (nothing_ran && may_replace) {
      replace();
      may_replace = false;
      continue;
    }
    if (x.probe_failed) {
      if (x.probe_ended_session) {
        x.answer.failure = std::move(x.probe_error);
        x.answer.failed = Role::Probe;
      } else {
        retire_ = true;  // the server answered, and ran the rest: keep its answers
      }
    }
    held_.clear();
    probe_pending_ = false;
    first_round_trip_ = false;
    // A transaction that did not commit took the checkout's statements with
    // it; they travel again with the next round trip. One that committed
    // made them the session's own: later checkouts leave them out.
    if (!broken_ && !setup_.empty() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      if (x.answer.failure || x.rolled_back) {
        for (const std::string& text : setup_) held_.push_back(Held{Role::Setup, Statement{text, {}, false}});
      } else if (!path_moved_) {
        for (std::string& text : setup_) established_.push_back(std::move(text));
        setup_.clear();
      }
    }
    return std::move(x.answer);
  }
}

bool PgConnection::server_gone() {
  const int fd = PQsocket(conn_);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // An idle connection has nothing to read unless the server is closing it
  // (its last message, then the end of the stream) or sends a notice.
  if (n > 0 && PQconsumeInput(conn_) == 0) return true;
  return PQstatus(conn_) != CONNECTION_OK;
}

void PgConnection::replace() {
  std::unique_ptr<SqlConnection> fresh;
  try {
    fresh = reopen_();
  } catch (...) {
    broken_ = true;
    throw;
  }
  auto* pg = dynamic_cast<PgConnection*>(fresh.get());
  if (pg == nullptr || pg->conn_ == nullptr) {
    broken_ = true;
    throw_fault("the replacement connection is not a PostgreSQL connection");
  }
  PQfinish(conn_);
  // A new session has none of the old one's checkout statements: those left
  // out of this round trip go first in it.
  std::vector<Held> setup;
  for (std::string& text : established_) {
    setup.push_back(Held{Role::Setup, Statement{text, {}, false}});
    setup_.push_back(std::move(text));
  }
  established_.clear();
  held_.insert(held_.begin(), std::make_move_iterator(setup.begin()), std::make_move_iterator(setup.end()));
  conn_ = std::exchange(pg->conn_, nullptr);
  cache_ = std::move(pg->cache_);
  next_statement_ = pg->next_statement_;
  // The old session's statements went with it.
  closing_.clear();
  set_times_.clear();
  socket_dev_ = pg->socket_dev_;
  socket_ino_ = pg->socket_ino_;
  socket_peer_ = pg->socket_peer_;
  broken_ = false;
  retire_ = false;
  probe_pending_ = false;  // a new connection is not probed
}

void PgConnection::fail_send() {
  broken_ = true;
  throw_fault(clean_message(PQerrorMessage(conn_)));
}

void PgConnection::time_out(const Bound& bound) {
  broken_ = true;
  send_cancel_request(conn_, kCancelWait);
  throw_fault(std::string(bound.expired));
}

void PgConnection::send(const Statement& stmt, Role role, const PgParams& p, std::vector<Slot>& slots) {
  const int n = p.count();
  if (!stmt.cacheable) {
    if (PQsendQueryParams(conn_, stmt.text.c_str(), n, p.types.data(), p.values.data(), p.lengths.data(),
                          p.formats.data(), 1) == 0) {
      fail_send();
    }
    slots.push_back(Slot{role, false, {}});
    note_sent(nullptr);
    return;
  }
  std::string key = cache_key(stmt);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    const uint64_t number = next_statement_++;
    std::string name = fmt::format("tarvel_s{}", number);
    if (PQsendPrepare(conn_, name.c_str(), stmt.text.c_str(), n, p.types.data()) == 0) fail_send();
    // Entered now, so that the statement met again in this round trip is not
    // prepared twice; taken out again if the preparation does not succeed.
    slots.push_back(Slot{role, true, key});
    it = cache_.emplace(std::move(key), Prepared{std::move(name), number}).first;
  }
  if (PQsendQueryPrepared(conn_, it->second.name.c_str(), n, p.values.data(), p.lengths.data(),
                          p.formats.data(), 1) == 0) {
    fail_send();
  }
  slots.push_back(Slot{role, false, {}});
  note_sent(&it->second);
}

// ---- plans gone stale ----------------------------------------------------

void PgConnection::note_sent(Prepared* prepared) {
  ++sent_statements_;
  if (prepared == nullptr) return;
  // The server's generic plan may serve the runs after its custom ones.
  if (++prepared->runs > kCustomPlanRuns) sent_generic_ = true;
  if (prepared->seen_in == round_trips_) return;  // already in the set
  prepared->seen_in = round_trips_;
  // A statement's number, spread over the word (splitmix64's finaliser):
  // the sum of the distinct ones names the set whatever the order.
  uint64_t z = prepared->number + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  sent_set_ += z ^ (z >> 31);
}

void PgConnection::judge(Steady::duration elapsed) {
  if (sent_set_ == 0 || sent_statements_ == 0) return;  // nothing prepared travelled
  // Sets are as many as the shapes of the calls made; a connection that met
  // very many starts counting afresh.
  constexpr size_t kMostSets = 4096;
  if (set_times_.size() >= kMostSets && !set_times_.contains(sent_set_)) set_times_.clear();
  SetTimes& t = set_times_[sent_set_];
  const int64_t total_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const int64_t per_statement = std::max<int64_t>(total_ns / sent_statements_, 1);
  const bool slow = t.runs >= kBaselineRuns &&
                    total_ns > std::chrono::duration_cast<std::chrono::nanoseconds>(kSlowFloor).count() &&
                    per_statement / kSlowFactor > t.fastest_ns;
  if (!slow) {
    t.slow_runs = 0;
    t.fastest_ns = t.runs == 0 ? per_statement : std::min(t.fastest_ns, per_statement);
    ++t.runs;
    return;
  }
  if (++t.slow_runs < kSlowRunsToReplan || !sent_generic_) return;
  const auto now = Steady::now();
  if (last_replan_ && now - *last_replan_ < replan_interval_) return;
  // One re-plan after another: the server is slow for reasons of its own,
  // so the next waits longer; after a quiet while, the interval is back.
  if (last_replan_ && now - *last_replan_ < 2 * replan_interval_) {
    replan_interval_ = std::min(replan_interval_ * 2, std::chrono::milliseconds(kReplanIntervalMax));
  } else {
    replan_interval_ = kReplanInterval;
  }
  last_replan_ = now;
  replan();
}

void PgConnection::replan() {
  ++replans_;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.runs <= kCustomPlanRuns) {
      ++it;
      continue;
    }
    closing_.push_back(std::move(it->second.name));
    it = cache_.erase(it);
  }
  // The statements left get new numbers when they are prepared again, and
  // their sets new names: every set's times start afresh.
  set_times_.clear();
}

void PgConnection::flush_output(const Bound& bound) {
  for (;;) {
    const int f = PQflush(conn_);
    if (f == 0) return;
    if (f < 0) fail_send();
    const int fd = PQsocket(conn_);
    if (fd < 0) fail_send();
    const short ready = wait_socket(fd, POLLIN | POLLOUT, bound.deadline);
    if (ready == 0) time_out(bound);
    // Read what the server has answered meanwhile, or it may stop reading
    // while its own output is full.
    if ((ready & POLLIN) != 0 && PQconsumeInput(conn_) == 0) return;  // reading reports it
  }
}

pg_result* PgConnection::take(const Bound& bound) {
  int nulls = 0;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      const int fd = PQsocket(conn_);
      if (fd < 0 || PQstatus(conn_) == CONNECTION_BAD) break;
      if (wait_socket(fd, POLLIN, bound.deadline) == 0) time_out(bound);
      if (PQconsumeInput(conn_) == 0) break;
    }
    PGresult* r = PQgetResult(conn_);
    if (r != nullptr) return r;
    // One null ends each statement's results; a second one in a row means
    // libpq has nothing more to give (the connection is gone).
    if (PQstatus(conn_) == CONNECTION_BAD || ++nulls > 1) return nullptr;
  }
}

PgConnection::Exchange PgConnection::exchange(const Statement* last, const Bound& bound, bool send_probe) {
  // Every bind is encoded before anything is sent: a value that cannot be
  // bound fails the call with nothing on the wire.
  std::deque<PgParams> params;
  for (const Held& h : held_) params.emplace_back(h.stmt.binds);
  if (last != nullptr) params.emplace_back(last->binds);
  const PgParams no_binds(std::vector<SqlValue>{});

  const auto started = Steady::now();
  // Read before anything is sent: libpq reports a round trip under way (the
  // probe's) as active.
  const bool idle = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  if (PQenterPipelineMode(conn_) == 0) fail_send();
  ++round_trips_;
  sent_set_ = 0;
  sent_statements_ = 0;
  sent_generic_ = false;
  std::vector<Slot> slots;
  if (send_probe) {
    send(probe_statement(), Role::Probe, no_binds, slots);
    if (PQpipelineSync(conn_) == 0) fail_send();
    slots.push_back(Slot{Role::Sync, false, {}});
  }
  // Statements prepared again leave their old names in a transaction of
  // their own, between the probe and the rest, once no transaction is open:
  // nothing the caller sent depends on them, and a failure among them
  // (the server skips the rest up to their Sync) touches nothing else.
  if (!closing_.empty() && idle) {
    for (const std::string& name : closing_) {
      const std::string text = "DEALLOCATE " + name;
      if (PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 0) fail_send();
      slots.push_back(Slot{Role::Close, false, {}});
    }
    closing_.clear();
    if (PQpipelineSync(conn_) == 0) fail_send();
    slots.push_back(Slot{Role::Sync, false, {}});
  }
  size_t at = 0;
  for (const Held& h : held_) send(h.stmt, h.role, params[at++], slots);
  if (last != nullptr) send(*last, Role::Last, params[at], slots);
  if (PQpipelineSync(conn_) == 0) fail_send();
  slots.push_back(Slot{Role::Sync, false, {}});
  flush_output(bound);

  Exchange x;
  std::vector<std::string> unprepared;
  bool lost = false;
  auto note_failure = [&](Role role, const PGresult* r) {
    if (role == Role::Close) return;
    if (role == Role::Probe) {
      x.probe_failed = true;
      x.probe_ended_session = r == nullptr || !answered_by_server(r) || ends_session(r);
      x.probe_error = result_error(conn_, r);
      return;
    }
    if (x.answer.failure) return;
    x.answer.failure = result_error(conn_, r);
    x.answer.failed = role;
    x.failure_answered = answered_by_server(r);
    x.failure_ended_session = ends_session(r);
  };
  for (const Slot& s : slots) {
    if (lost) {
      if (s.prepare) unprepared.push_back(s.key);
      continue;
    }
    Result r(take(bound));
    if (!r) {
      lost = true;
      if (s.prepare) unprepared.push_back(s.key);
      if (s.role != Role::Sync)
        note_failure(s.role, nullptr);
      else if (!x.answer.failure)
        note_failure(Role::Last, nullptr);
      continue;
    }
    const ExecStatusType status = PQresultStatus(r.get());
    if (s.role == Role::Sync) {
      if (status != PGRES_PIPELINE_SYNC) {
        lost = true;  // out of step with libpq: nothing more can be trusted
        note_failure(Role::Last, r.get());
      }
      continue;
    }
    if (status == PGRES_PIPELINE_ABORTED) {  // skipped after an earlier failure
      if (s.prepare) unprepared.push_back(s.key);
      continue;
    }
    if (succeeded(r.get())) {
      if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0) x.rolled_back = true;
      if (s.role == Role::Last && !s.prepare) x.answer.last = std::move(r);
      if (s.role == Role::Read && !s.prepare) x.answer.reads.push_back(std::move(r));
      continue;
    }
    if (s.prepare) unprepared.push_back(s.key);
    note_failure(s.role, r.get());
  }
  for (const std::string& key : unprepared) cache_.erase(key);
  if (lost || PQstatus(conn_) != CONNECTION_OK || PQexitPipelineMode(conn_) == 0) broken_ = true;
  if (!broken_ && !x.answer.failure && !x.probe_failed && unprepared.empty()) judge(Steady::now() - started);
  return x;
}

}  // namespace tarvel::sql
