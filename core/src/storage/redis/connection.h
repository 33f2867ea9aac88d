// One connection to a Redis server, and the replies read from it.
//
// Commands are always argument vectors: every argument travels with its
// length, so keys and values may hold any bytes (NUL included) and nothing is
// ever spliced into a command text.
//
// Errors: a server error reply, a failed exchange (the server went away mid
// command) and a reply of an unexpected type all throw QueueError Redis with
// the server's or the client's text. Once an exchange has failed the
// connection is broken and every later call throws at once.
//
// Waits are bounded (RedisTimeouts): connecting, with the AUTH and SELECT
// that follow, must finish within the connect bound, and every reply must
// arrive within the reply bound of the moment the connection began waiting
// for it (the sending of a batch is bounded the same way). A wait that runs
// out closes the connection there and then, so nothing later can read a
// stale reply from it, and throws, naming the bound: "the server did not
// answer within {} ms (reply timeout)". A server that accepts connections but
// never answers, or is stopped, fails the caller instead of holding it. (The
// lookup of a host name is the system resolver's and is not bounded here.)
//
// Signals: writing to a socket the server has closed raises SIGPIPE on
// platforms without a per-socket switch. The library installs no signal
// handlers; processes that use it ignore SIGPIPE (the Python host does so at
// start-up, and the test binaries do it in their environment).
//
// Session state: a connection knows whether a WATCH or a MULTI it sent is
// still open on it and whether replies are still owed to it, so that a pool
// (pool.h) gives back to other operations only a connection that is as clean
// as a new one (reusable(), end_watch()).
//
// Thread safety: a RedisConnection belongs to one operation on one thread.
// RedisReply and RedisCommands are plain values.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/redis/lua_script.h"
#include "storage/redis/url.h"

struct redisContext;
struct redisReply;

namespace tarvel {

class RedisPool;
class RedisReplyArena;

using RedisArgs = std::span<const std::string_view>;

// The bounds of a store's waits on its server; the PostgreSQL store's
// bounds. Tests lower them to see a silent server fail quickly.
inline constexpr std::chrono::milliseconds kRedisConnectTimeout{10000};
inline constexpr std::chrono::milliseconds kRedisReplyTimeout{30000};

struct RedisTimeouts {
  // Connecting: the connect itself, then AUTH and SELECT.
  std::chrono::milliseconds connect = kRedisConnectTimeout;
  // Each reply (and the sending of each batch).
  std::chrono::milliseconds reply = kRedisReplyTimeout;

  friend bool operator==(const RedisTimeouts&, const RedisTimeouts&) = default;
};

// What this process has sent to Redis servers so far, over every
// connection: connections opened, and exchanges (one write of one or more
// commands, a pipeline or a MULTI/EXEC batch included, and the wait for
// their replies). Read by the benchmarks; counting is a relaxed atomic
// increment per connection and per exchange.
struct RedisTraffic {
  uint64_t connections = 0;
  uint64_t exchanges = 0;
};
RedisTraffic redis_traffic() noexcept;

// A reply read from the server, copied out of the client's buffers.
class RedisReply {
 public:
  // Map: a map reply of the newer protocol, kept as its flat list of keys
  // and values (key 1, value 1, key 2, ...).
  enum class Kind : uint8_t { Nil, Integer, String, Status, Error, Array, Map };

  RedisReply() = default;
  static RedisReply from_client(const redisReply& r);
  static RedisReply make_error(std::string text);

  Kind kind() const noexcept { return kind_; }
  bool is_nil() const noexcept { return kind_ == Kind::Nil; }
  bool is_error() const noexcept { return kind_ == Kind::Error; }

  // Typed access; a reply of another kind throws QueueError Redis
  // ("unexpected reply: expected an integer, got a bulk string" and the like).
  int64_t integer() const;
  // A bulk string.
  const std::string& string() const;
  // A bulk string, or nullopt for nil.
  std::optional<std::string> string_or_nil() const;
  // A status reply ("OK", "PONG", ...).
  const std::string& status() const;
  // A bulk string or a status reply: whatever the server sent as text.
  const std::string& text() const;
  const std::vector<RedisReply>& array() const;
  // An array reply's elements as texts (as text() reads each).
  std::vector<std::string> texts() const;
  // A map reply's keys and values, alternating.
  const std::vector<RedisReply>& map_items() const;
  // The text of an error reply, with its code ("NOSCRIPT No matching ...").
  const std::string& error() const;

  // "an integer", "a bulk string", ... for error texts.
  static const char* kind_name(Kind kind) noexcept;

 private:
  [[noreturn]] void unexpected(Kind wanted) const;

  Kind kind_ = Kind::Nil;
  int64_t integer_ = 0;
  std::string str_;  // bulk string, status or error text
  std::vector<RedisReply> elements_;
};

// A reply seen where the client read it: nothing is copied, and the view,
// with every text and element seen through it, is valid only while the
// visit that handed it out runs (RedisConnection::pipeline_each). Kinds are
// those of RedisReply::from_client; a missing element is nil. For the reads
// of thousands of replies, decoded straight into their records.
class RedisReplyView {
 public:
  // The view of a reply tree of the client (tests build such trees).
  explicit RedisReplyView(const redisReply& reply) noexcept : reply_(&reply) {}

  RedisReply::Kind kind() const noexcept;
  bool is_nil() const noexcept { return kind() == RedisReply::Kind::Nil; }
  bool is_error() const noexcept { return kind() == RedisReply::Kind::Error; }
  // Whether the reply is a bulk string or a status.
  bool is_text() const noexcept;
  // The text of a bulk string, status or error reply; empty for others.
  std::string_view text() const noexcept;
  // The elements of an array or map reply (a map's keys and values
  // alternating); none for other kinds.
  size_t size() const noexcept;
  RedisReplyView operator[](size_t i) const noexcept;
  // The reply copied out, as from_client makes it (error texts, rare paths).
  RedisReply to_owned() const;

 private:
  RedisReplyView() = default;
  const redisReply* reply_ = nullptr;  // null: a missing element (nil)
};

// A batch of commands sent in one write and answered in order: a plain
// pipeline or, through RedisConnection::transaction, the body of MULTI/EXEC.
// Arguments are copied into the encoded batch as they are added.
class RedisCommands {
 public:
  void add(RedisArgs args);
  void add(std::initializer_list<std::string_view> args) { add(RedisArgs(args.begin(), args.size())); }
  // Room for `bytes` more of encoded commands: a batch of thousands is then
  // encoded without growing its buffer time after time.
  void reserve(size_t bytes) { encoded_.reserve(encoded_.size() + bytes); }
  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // The commands in the server's request encoding.
  const std::string& encoded() const noexcept { return encoded_; }
  // Whether a command of the batch opens or ends a WATCH or a MULTI.
  bool touches_session() const noexcept { return touches_session_; }

 private:
  std::string encoded_;
  size_t count_ = 0;
  bool touches_session_ = false;
};

class RedisConnection {
 public:
  // Connects, sends AUTH when the settings carry a password and SELECT when
  // the database is not 0, all within timeouts.connect; later replies are
  // bounded by timeouts.reply. On failure returns nullopt with the reason in
  // `error` (no credentials in it); a connect that ran out of time says
  // "the server did not answer within {} ms (connect timeout)".
  static std::optional<RedisConnection> try_open(const RedisSettings& settings, const RedisTimeouts& timeouts,
                                                 std::string& error);
  static std::optional<RedisConnection> try_open(const RedisSettings& settings, std::string& error) {
    return try_open(settings, RedisTimeouts{}, error);
  }

  RedisConnection(RedisConnection&& other) noexcept;
  RedisConnection& operator=(RedisConnection&& other) noexcept;
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;
  // A connection handed out by a pool goes back to it here (see pool.h);
  // any other is closed.
  ~RedisConnection();

  // Whether the connection is as a new one would be: open, not failed, no
  // reply owed to it, no MULTI open and no batch whose effect on the
  // session is unknown. A WATCH left open does not count (end_watch()).
  bool reusable() const noexcept;
  // Ends a WATCH still open on the connection (UNWATCH, bounded like any
  // reply). False when the exchange failed; never throws.
  bool end_watch() noexcept;

  // Sends one command and returns its reply, error replies included. Throws
  // only when the exchange itself fails (or runs out of time).
  RedisReply call(RedisArgs args);
  RedisReply call(std::initializer_list<std::string_view> args) {
    return call(RedisArgs(args.begin(), args.size()));
  }

  // As call(), but an error reply throws QueueError Redis with its text.
  RedisReply command(RedisArgs args);
  RedisReply command(std::initializer_list<std::string_view> args) {
    return command(RedisArgs(args.begin(), args.size()));
  }

  // Sends the batch in one write and reads one reply per command, in order.
  // Not atomic. All replies are read before the first error reply, if any,
  // is thrown; commands before and after it have taken effect.
  std::vector<RedisReply> pipeline(const RedisCommands& commands);

  // As pipeline(), but each reply is handed to `visit` (with its index) as
  // it is read, seen in place rather than copied, and replies are read
  // while the batch is still being sent (waits bounded as a reply's, from
  // the last bytes sent or reply read). Every reply is read,
  // whatever happens; what throws is what pipeline() followed by a loop
  // over its replies would throw: the first error reply, if any (it and
  // the replies after it are not visited), else the first exception of
  // `visit` (no reply is visited after it).
  void pipeline_each(const RedisCommands& commands,
                     const std::function<void(size_t, const RedisReplyView&)>& visit);

  // Sends MULTI, the batch and EXEC in one write. Returns the replies of the
  // batch, or nullopt when EXEC was refused because a WATCHed key changed
  // (nothing was applied). A command the server refuses to queue aborts the
  // whole transaction and throws; an error reply from a command inside EXEC
  // throws too (the other commands of the transaction did take effect).
  std::optional<std::vector<RedisReply>> transaction(const RedisCommands& commands);

  // EVALSHA with the script's digest, the key count, the keys and the
  // arguments; on NOSCRIPT loads the script and tries once more. An error
  // raised by the script throws QueueError Redis with its text.
  RedisReply eval(const LuaScript& script, RedisArgs keys, RedisArgs args);
  RedisReply eval(const LuaScript& script, std::initializer_list<std::string_view> keys,
                  std::initializer_list<std::string_view> args) {
    return eval(script, RedisArgs(keys.begin(), keys.size()), RedisArgs(args.begin(), args.size()));
  }

  // One run of a script: its keys and its arguments.
  struct ScriptCall {
    std::vector<std::string_view> keys;
    std::vector<std::string_view> args;
  };
  // Runs the script once per call, all in one pipeline (a second one for
  // the calls that found the script not loaded, after SCRIPT LOAD). Not
  // atomic across calls. Returns one reply per call, in order, error
  // replies included: the caller sees which runs took effect before it
  // throws. Throws only when an exchange fails.
  std::vector<RedisReply> eval_batch(const LuaScript& script, const std::vector<ScriptCall>& calls);
  // As above, with the commands of `ahead` sent first in the same write:
  // their replies come first, error replies included, then one per call.
  std::vector<RedisReply> eval_batch(const LuaScript& script, const std::vector<ScriptCall>& calls,
                                     const RedisCommands& ahead);

 private:
  using Steady = std::chrono::steady_clock;

  friend class RedisPool;

  RedisConnection(redisContext* ctx, const RedisTimeouts& timeouts) noexcept;
  // Follows the session commands (WATCH, UNWATCH, MULTI, EXEC, DISCARD)
  // about to be sent as one command.
  void note_session_command(std::string_view name) noexcept;
  // With nothing read nor written: whether the server closed the connection
  // (or sent something no command asked for) while it sat idle.
  bool closed_while_idle() const noexcept;
  void check_usable() const;
  [[noreturn]] void fail_exchange();
  // Closes the connection and throws the expiry of the wait it was in.
  [[noreturn]] void fail_timeout();
  // The end of the next wait: the connect deadline while connecting, else
  // the reply bound from now.
  Steady::time_point next_deadline() const;
  // Waits until the socket is ready for `events`; false when the deadline
  // passed first.
  bool wait_ready(short events, Steady::time_point deadline) const;
  void flush();
  RedisReply read_reply();
  // The next reply tree of the client, valid until release_client_reply().
  redisReply* read_client_reply();
  // Ends the use of the reply read last (its tree is freed or its arena
  // emptied).
  void release_client_reply(redisReply* reply) noexcept;
  // Holds the reply read last and ends its use however its scope is left.
  class HeldReply;
  std::vector<RedisReply> send_and_read(const std::string& encoded, size_t replies);

  redisContext* ctx_ = nullptr;
  // Where the client builds its reply trees, when it builds them in an
  // arena (reply_arena.h); null when it builds them with its own
  // allocations.
  std::unique_ptr<RedisReplyArena> arena_;
  RedisTimeouts timeouts_;
  // Set while connecting: AUTH and SELECT share the connect bound.
  std::optional<Steady::time_point> connect_deadline_;
  // The pool the connection is checked out of, if any, and the process
  // that checked it out.
  std::shared_ptr<RedisPool> home_;
  pid_t checked_out_by_ = 0;
  // Session state (see reusable()).
  size_t unread_ = 0;
  bool watching_ = false;
  bool in_multi_ = false;
  bool unsure_ = false;
};

}  // namespace tarvel
