// PgConnection: one libpq connection to a PostgreSQL server.
//
// Connecting takes a libpq connection string or URI; the client encoding is
// forced to UTF8 so that text travels as UTF-8 both ways, and server notices
// are not printed. The connection is made without blocking and must be done
// by a deadline (PgConnectOptions), its setup statements included; a
// connect_timeout in the string still applies when it ends sooner. (Host
// names are resolved before the deadline is watched.)
//
// Binds travel in the binary format with explicit types (pg_params.h); every
// result is requested in the binary format and read whole. Errors carry the
// server's primary message (without the "ERROR:  " severity prefix) and its
// SQLSTATE in StorageFault::sqlstate.
//
// Cached statements are server-side prepared statements named "tarvel_s{n}",
// keyed by text and bind types. A statement that is not cacheable runs as the
// unnamed statement, which the server replaces at the next one, so nothing of
// it is kept. A cacheable statement met for the first time is prepared in the
// same round trip that first runs it.
//
// Plans gone stale. After a few runs the server may keep one generic plan
// for a prepared statement, made with what it then knew of the tables; it
// keeps that plan until the tables' statistics or the catalog change (a
// VACUUM or ANALYZE of them, a schema made or dropped). A plan made while a table was known empty (vacuumed empty, as a
// worker's first maintenance pass leaves the jobs table) scans and sorts
// the whole table, and costs more with every row that arrives. The
// connection watches its round trips: for each set of prepared statements
// travelling together (however often each and in whatever order), the
// fastest time per statement seen. A set kSlowRunsToReplan times in a row
// more than kSlowFactor times slower per statement than its fastest, and
// past kSlowFloor for the round trip, has every statement this session
// prepared that may run under a generic plan prepared again under a new
// name (the old names are deallocated in a transaction of their own at the
// start of the next round trip that begins outside a transaction), so that
// the server plans them anew on the tables as they are. (All of them: their
// plans were made on the same tables, and a set first met once the table
// had filled took its slow time for its fastest.) Re-planning waits
// kReplanInterval after the last one, doubled while one follows another
// within twice the interval (up to kReplanIntervalMax), so that a server
// slow for every statement alike costs little.
//
// Round trips. Statements travel in libpq's pipeline mode. A call that needs
// the server's answer sends what was held back (SqlConnection), then its own
// statement, and waits once for all the answers: one round trip, counted by
// round_trips(). Answers are read in order; the first failure is the one
// reported, and the server skips the rest of that round trip. The layout:
//
//   [SELECT 1, Sync]  [DEALLOCATE ..., Sync]  checkout statements, BEGIN,
//   held writes, statement, Sync
//    \_ the probe, on the first round trip of a checkout that probes (unless
//       the round trip opens a transaction it leaves open, see below)
//                      \_ the old names of statements prepared again, when
//                         the round trip begins outside a transaction (see
//                         "Plans gone stale")
//
// The probe ends in a Sync of its own, so it is a transaction by itself and a
// transaction begun after it still starts with its own first statement (SET
// TRANSACTION ISOLATION LEVEL must come before any query). The checkout
// statements (SET search_path) belong to the operation's first transaction;
// a rollback undoes them, so after one they are held back again.
//
// The checkout statements (SET search_path) are sent once per session: after
// the transaction that carried them commits, a later checkout's identical
// statement is left out (a rollback of that transaction brings it back, and
// so does any statement of the caller's that may move the search path: SET
// or set_config of search_path, RESET, DISCARD).
//
// The checkout probe. A connection whose socket already shows the server gone
// (an idle connection closed by the server, a restart) is replaced before
// anything is sent. In the first round trip of a checkout, a probe that the
// server answered by ending the session (FATAL) or never answered, or a
// checkout statement the server refused, means that the server ran nothing
// after it: the pool's `reopen` gives a new connection and the round trip is
// sent again on it, once. (A probe refused with an ordinary error stops
// nothing, being a transaction of its own: the operation's answers stand and
// the connection is not kept.) A connection lost after the probe's answer is
// an ordinary failure: the server may have run what it had received.
// A first round trip that opens a transaction and does not commit it (BEGIN
// among the held statements, no COMMIT) goes without the probe: when the
// session is lost under it (no answer, or FATAL) nothing of it can have been
// committed, so it is sent again on a new connection, once, as after a
// failed probe.
//
// Time-outs. Each round trip as a whole must be answered within the statement
// timeout. If not, a cancel request goes to the server (the caller waits for
// it at most kCancelWait; it completes on a thread of its own), the
// connection becomes unusable (the pool closes it without waiting on it) and
// the call throws "the server did not answer within {} ms (statement
// timeout)". As with any connection lost after sending, what the server does
// with statements it had already received is unknown.
//
// Across fork(): abandon() closes the child's copy of the socket (after
// checking that the descriptor still refers to it) and leaves libpq's state
// in memory: finishing it would send a Terminate message on the parent's
// session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/sql/connection.h"

struct pg_conn;

namespace tarvel::sql {

struct PgParams;

// Long enough for the longest legitimate statement on a loaded server (a
// purge batch, a 5,000-row claim insert, a lock held by such a statement);
// short enough that a silent server cannot hold a caller for longer.
inline constexpr std::chrono::milliseconds kPgDefaultStatementTimeout{30000};
// The connect bound of a connection opened outside a pool (a pool gives its
// own wait instead).
inline constexpr std::chrono::milliseconds kPgDefaultConnectTimeout{10000};

// Whether a failure of PgConnection::connect is one that waiting cannot
// clear: the server refused the role or its authentication (SQLSTATE class
// 28: 28000, 28P01) or knows no such database (3D000). A failure without a
// SQLSTATE is judged by its text: libpq's own "no password supplied", or a
// server's refusal of an authentication, a role or a database. Anything
// else (refused, unreachable, silent, starting up, too many clients) may
// pass.
bool pg_connect_failure_is_final(const StorageFault& fault);

struct PgConnectOptions {
  // When connecting, setup included, must be done; unset: the default bound
  // from now.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The bound on every round trip after connecting.
  std::chrono::milliseconds statement_timeout = kPgDefaultStatementTimeout;
  // Statements run once right after connecting, within the deadline.
  std::vector<std::string> setup;
};

class PgConnection final : public SqlConnection {
 public:
  // How long a timed-out call waits for its cancel request to be delivered.
  static constexpr std::chrono::milliseconds kCancelWait{1000};

  // Throws QueueError::storage when the connection cannot be made in time:
  // libpq's text for the attempt (for a server's refusal, "connection to
  // server at ... failed: FATAL:  role \"x\" does not exist") with the
  // server's SQLSTATE when it gave one.
  static std::unique_ptr<PgConnection> connect(const std::string& conninfo,
                                               const PgConnectOptions& options = {});

  ~PgConnection() override;

  Dialect dialect() const noexcept override { return Dialect::Postgres; }
  int64_t execute(const Statement& stmt) override;
  void execute_deferred(Statement stmt) override;
  WriteOutcome execute_unless_key_taken(const Statement& stmt) override;
  void query(const Statement& stmt, RowSink sink, bool first_only = false) override;
  void query_each(std::span<const Statement> stmts, const IndexedRowSink& sink) override;
  size_t cached_statement_count() const noexcept override { return cache_.size(); }
  bool in_transaction() const noexcept override;
  void run_control(std::string_view sql) override;
  void run_control_deferred(std::string_view sql) override;
  void begin_transaction(TxBegin /*begin*/) override { run_control_deferred("BEGIN"); }
  void discard_deferred() noexcept override;
  void begin_checkout(bool probe, Reopen reopen) override;
  void run_on_checkout(std::string_view sql) override;
  void end_checkout() noexcept override;
  bool reusable() const noexcept override;
  void abandon() noexcept override;

  // Round trips made so far on this object: each time statements were sent
  // and their answers awaited, however many travelled together.
  uint64_t round_trips() const noexcept { return round_trips_; }

  // Times this connection prepared its statements again because their round
  // trips turned slow (see "Plans gone stale").
  uint64_t replans() const noexcept { return replans_; }

  // Executions after which the server may keep a generic plan (its own
  // fixed number of custom plans first is 5).
  static constexpr uint64_t kCustomPlanRuns = 5;
  // Runs of a set of statements before its fastest time is trusted.
  static constexpr uint32_t kBaselineRuns = 3;
  static constexpr int64_t kSlowFactor = 4;
  static constexpr std::chrono::microseconds kSlowFloor{1000};
  static constexpr uint32_t kSlowRunsToReplan = 3;
  static constexpr std::chrono::milliseconds kReplanInterval{1000};
  static constexpr std::chrono::milliseconds kReplanIntervalMax{32000};

  pg_conn* handle() const noexcept { return conn_; }

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  PgConnection(pg_conn* conn, std::chrono::milliseconds statement_timeout);

  struct ResultDeleter {
    void operator()(struct pg_result* r) const noexcept;
  };
  using Result = std::unique_ptr<struct pg_result, ResultDeleter>;

  // What a statement is in a round trip.
  // Read: a statement of query_each before its last one, whose result is
  // kept like the last statement's.
  // Close: the DEALLOCATE of a statement prepared again under a new name,
  // whose answer (even a failure) changes nothing.
  enum class Role : uint8_t { Probe, Close, Setup, Begin, Write, Read, Last, Sync };

  struct Held {
    Role role;
    Statement stmt;
  };

  // The outcome of one round trip: the last statement's result when it
  // succeeded, else the first failure in sending order and whose it was.
  struct Answer {
    Result last;
    std::vector<Result> reads;  // the Read statements' results, in order
    std::optional<QueueError> failure;
    Role failed = Role::Last;
  };

  // Which bound a round trip runs under, for the text of its time-out.
  struct Bound {
    Deadline deadline;
    std::string_view expired;  // the failure text when the deadline passes
  };

  struct Slot;
  struct Exchange;

  // Sends the held statements and `last`, waits for every answer and sorts
  // them out, replacing the connection once where the checkout allows it.
  Answer round_trip(const Statement* last, const Bound& bound);
  // One attempt of round_trip; the checkout probe first with `send_probe`.
  Exchange exchange(const Statement* last, const Bound& bound, bool send_probe);
  // Whether the held statements and `last` open a transaction and leave it
  // open (no COMMIT among them).
  bool ends_uncommitted(const Statement* last) const;
  Bound statement_bound() const;
  // Runs the statement and returns its successful result; throws on failure.
  Result run(const Statement& stmt);
  // Hands every row of a result to `sink`, the first only with `first_only`.
  static void each_row(const struct pg_result* r, bool first_only, RowSink sink);

  void send(const Statement& stmt, Role role, const PgParams& params, std::vector<Slot>& slots);
  void flush_output(const Bound& bound);
  struct pg_result* take(const Bound& bound);
  // Whether the socket already tells that the server closed the session.
  bool server_gone();
  void replace();
  [[noreturn]] void time_out(const Bound& bound);
  [[noreturn]] void fail_send();
  void throw_if_unusable() const;

  pg_conn* conn_;  // null once abandoned or moved into a replacement
  std::chrono::milliseconds statement_timeout_;
  std::string statement_timeout_text_;  // what a round trip past it fails with
  // A statement prepared on this session.
  struct Prepared {
    std::string name;
    uint64_t number = 0;  // the n of its name "tarvel_s{n}"
    uint64_t runs = 0;    // executions sent since it was prepared
    uint64_t seen_in = 0;  // the last round trip it travelled in
  };
  // How fast the round trips of one set of prepared statements have been.
  struct SetTimes {
    int64_t fastest_ns = 0;  // per statement of the round trip
    uint32_t runs = 0;
    uint32_t slow_runs = 0;  // in a row
  };

  // Counts the statement in the round trip being sent: its share of the
  // round trip's time, and, when prepared, its place in the set.
  void note_sent(Prepared* prepared);
  // Judges a round trip that succeeded by its time; re-plans when its set
  // has turned slow.
  void judge(std::chrono::steady_clock::duration elapsed);
  // Prepares every statement that may run a generic plan again under a new
  // name, and deallocates the old ones with the next round trip.
  void replan();

  // Cache key (text, NUL, bind OIDs) to the server-side statement.
  std::unordered_map<std::string, Prepared> cache_;
  uint64_t next_statement_ = 0;
  uint64_t round_trips_ = 0;

  // The round trip being sent: its set of prepared statements (an order-free
  // sum of one mix per distinct statement), how many statements in all, and
  // whether one of them may run a generic plan.
  uint64_t sent_set_ = 0;
  uint32_t sent_statements_ = 0;
  bool sent_generic_ = false;
  std::unordered_map<uint64_t, SetTimes> set_times_;
  // Names to deallocate: statements prepared again under new names.
  std::vector<std::string> closing_;
  uint64_t replans_ = 0;
  std::optional<Deadline> last_replan_;
  std::chrono::milliseconds replan_interval_ = kReplanInterval;

  // Statements waiting for the next round trip, in sending order.
  std::vector<Held> held_;
  // This checkout's own statements, held back again after a rollback.
  std::vector<std::string> setup_;
  // Checkout statements a committed transaction (or implicit one) ran on
  // this session: a later checkout's identical statement is left out.
  std::vector<std::string> established_;
  // This checkout sent a statement that may move the search path: its own
  // checkout statements do not become the session's.
  bool path_moved_ = false;
  SqlConnection::Reopen reopen_;
  bool probe_pending_ = false;
  bool first_round_trip_ = false;
  // No further use: a time-out, a lost connection, a failed send.
  bool broken_ = false;
  // Usable to the end of this checkout, but not to be kept (probe refused).
  bool retire_ = false;

  // What the socket was when the connection was made: abandon() closes the
  // descriptor only while it still refers to that socket.
  uint64_t socket_dev_ = 0;
  uint64_t socket_ino_ = 0;
  std::string socket_peer_;
};

}  // namespace tarvel::sql
