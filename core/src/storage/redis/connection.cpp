/*
 * Runs one Redis connection over hiredis. Commands are encoded as argument vectors and written on
 * a non-blocking socket, and replies are read under poll deadlines, then either copied into an
 * owned RedisReply or seen in place through RedisReplyView. try_open connects, makes the socket
 * non-blocking and runs AUTH and SELECT under one connect deadline. Every later exchange goes
 * through send_and_read or pipeline_each, which count owed replies in unread_ and release each
 * client reply before reading the next. Session commands are tracked so reusable() can judge the
 * connection, and a connection with a pool home is handed back to that pool by its destructor.
 */
#include "storage/redis/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "common/error.h"
#include "storage/redis/pool.h"
#include "storage/redis/reply_arena.h"

namespace tarvel {
namespace {

std::string context_error(const redisContext* ctx) {
  // hiredis returns no context at all when it cannot allocate one, so a null context is reported
  // as out of memory.
  if (ctx == nullptr) return "out of memory";
  if (ctx->errstr[0] != '\0') return ctx->errstr;
  return "connection failed";
}

timeval to_timeval(std::chrono::milliseconds d) {
  // The bound is clamped to at least 1 ms, so a zero or negative bound never reaches the client.
  // For example, 1500 ms gives {1 s, 500000 us} and 0 ms gives {0 s, 1000 us}.
  const int64_t ms = std::max<int64_t>(d.count(), 1);
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

std::string timeout_text(std::chrono::milliseconds bound, std::string_view which) {
  // For example, a bound of 30000 ms and "reply" give "the server did not answer within 30000 ms
  // (reply timeout)".
  return fmt::format("the server did not answer within {} ms ({} timeout)", bound.count(), which);
}

// "{mark}{n}\r\n", the header of a request or of one of its arguments.
void append_header(std::string& out, char mark, size_t n) {
  // 24 bytes hold the mark, up to 20 decimal digits of a 64-bit size and the two bytes of CRLF.
  // to_chars stops two bytes short of the end so that CRLF always fits after the digits.
  char text[24];
  text[0] = mark;
  char* end = std::to_chars(text + 1, text + sizeof(text) - 2, n).ptr;
  *end++ = '\r';
  *end++ = '\n';
  out.append(text, end);
}

void append_encoded(std::string& out, RedisArgs args) {
  // For example, {"GET", "k"} encodes as "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Each argument carries
  // its length, so any bytes, NUL included, pass through unchanged.
  append_header(out, '*', args.size());
  for (std::string_view a : args) {
    append_header(out, '$', a.size());
    out.append(a);
    out.append("\r\n");
  }
}

// What a command does to the session of its connection.
enum class SessionEffect : uint8_t { None, Watch, Unwatch, Multi, Ends };

SessionEffect session_effect(std::string_view name) noexcept {
  const auto is = [name](std::string_view word) {
    // Only ASCII a-z are upper-cased and the words are compared byte by byte, so "watch" and
    // "Exec" match while different lengths never do.
    return name.size() == word.size() && std::equal(name.begin(), name.end(), word.begin(), [](char a, char b) {
             return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
  };
  if (is("WATCH")) return SessionEffect::Watch;
  if (is("UNWATCH")) return SessionEffect::Unwatch;
  if (is("MULTI")) return SessionEffect::Multi;
  if (is("EXEC") || is("DISCARD")) return SessionEffect::Ends;  // both end the watches too
  return SessionEffect::None;
}

// These are process-wide counters. Relaxed increments are enough because the counters order
// nothing else; the two loads in redis_traffic are separate, so the pair read back is not one
// snapshot.
std::atomic<uint64_t> g_connections{0};
std::atomic<uint64_t> g_exchanges{0};

}  // namespace

RedisTraffic redis_traffic() noexcept {
  return RedisTraffic{g_connections.load(std::memory_order_relaxed), g_exchanges.load(std::memory_order_relaxed)};
}

// --- RedisReply ---

// The client's type code of a map reply (the newer protocol's), which the
// installed client headers may not name: its elements are keys and values,
// alternating.
constexpr int kClientMapReply = 9;

namespace {

RedisReply::Kind kind_of(const redisReply& r) noexcept {
  using Kind = RedisReply::Kind;
  switch (r.type) {
    case REDIS_REPLY_NIL:
      return Kind::Nil;
    case REDIS_REPLY_INTEGER:
      return Kind::Integer;
    case REDIS_REPLY_STRING:
      return Kind::String;
    case REDIS_REPLY_STATUS:
      return Kind::Status;
    case REDIS_REPLY_ERROR:
      return Kind::Error;
    case REDIS_REPLY_ARRAY:
      return Kind::Array;
    case kClientMapReply:
      return Kind::Map;
    default:
      // Reply types of the newer protocol, which this client never asks the
      // server for: aggregates read as arrays, scalars by what they carry.
      if (r.element != nullptr) return Kind::Array;
      // A scalar with text is read as a string and any other as an integer, so such a reply is
      // never reported as nil.
      if (r.str != nullptr) return Kind::String;
      return Kind::Integer;
  }
}

bool carries_text(RedisReply::Kind kind) noexcept {
  using Kind = RedisReply::Kind;
  return kind == Kind::String || kind == Kind::Status || kind == Kind::Error;
}

bool aggregate(RedisReply::Kind kind) noexcept {
  return kind == RedisReply::Kind::Array || kind == RedisReply::Kind::Map;
}

}  // namespace

RedisReply RedisReply::from_client(const redisReply& r) {
  RedisReply out;
  out.kind_ = kind_of(r);
  if (out.kind_ == Kind::Integer) out.integer_ = r.integer;
  if (carries_text(out.kind_)) out.str_.assign(r.str, r.len);
  // A missing element pointer becomes a default reply, which is nil. Nested aggregates are copied
  // by recursion, so the result owns everything and outlives the client's reply tree.
  if (aggregate(out.kind_) && r.element != nullptr) {
    out.elements_.reserve(r.elements);
    for (size_t i = 0; i < r.elements; ++i) {
      out.elements_.push_back(r.element[i] != nullptr ? from_client(*r.element[i]) : RedisReply());
    }
  }
  return out;
}

RedisReply RedisReply::make_error(std::string text) {
  RedisReply out;
  out.kind_ = Kind::Error;
  out.str_ = std::move(text);
  return out;
}

const char* RedisReply::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Nil:
      return "nil";
    case Kind::Integer:
      return "an integer";
    case Kind::String:
      return "a bulk string";
    case Kind::Status:
      return "a status";
    case Kind::Error:
      return "an error";
    case Kind::Array:
      return "an array";
    case Kind::Map:
      return "a map";
  }
  // This is reached only for values outside the enumerators.
  return "an unknown reply";
}

void RedisReply::unexpected(Kind wanted) const {
  // An error reply throws the server's own text rather than a type mismatch, so a caller that
  // asked integer() of an error sees what the server said.
  if (kind_ == Kind::Error) throw QueueError::redis(str_);
  throw QueueError::redis(
      fmt::format("unexpected reply: expected {}, got {}", kind_name(wanted), kind_name(kind_)));
}

int64_t RedisReply::integer() const {
  if (kind_ != Kind::Integer) unexpected(Kind::Integer);
  return integer_;
}

const std::string& RedisReply::string() const {
  if (kind_ != Kind::String) unexpected(Kind::String);
  return str_;
}

std::optional<std::string> RedisReply::string_or_nil() const {
  if (kind_ == Kind::Nil) return std::nullopt;
  // Any kind other than nil or bulk string throws through string().
  return string();
}

const std::string& RedisReply::status() const {
  if (kind_ != Kind::Status) unexpected(Kind::Status);
  return str_;
}

const std::string& RedisReply::text() const {
  // A status or a bulk string is accepted, and the mismatch text names a bulk string as the kind
  // wanted.
  if (kind_ != Kind::String && kind_ != Kind::Status) unexpected(Kind::String);
  return str_;
}

const std::vector<RedisReply>& RedisReply::array() const {
  if (kind_ != Kind::Array) unexpected(Kind::Array);
  return elements_;
}

std::vector<std::string> RedisReply::texts() const {
  std::vector<std::string> out;
  // array() throws for a non-array before anything is read, and text() throws on the first element
  // that is not a bulk string or status.
  out.reserve(array().size());
  for (const RedisReply& element : elements_) out.push_back(element.text());
  return out;
}

const std::vector<RedisReply>& RedisReply::map_items() const {
  if (kind_ != Kind::Map) unexpected(Kind::Map);
  return elements_;
}

const std::string& RedisReply::error() const {
  if (kind_ != Kind::Error) unexpected(Kind::Error);
  return str_;
}

// --- RedisReplyView ---

RedisReply::Kind RedisReplyView::kind() const noexcept {
  return reply_ == nullptr ? RedisReply::Kind::Nil : kind_of(*reply_);
}

bool RedisReplyView::is_text() const noexcept {
  const RedisReply::Kind k = kind();
  return k == RedisReply::Kind::String || k == RedisReply::Kind::Status;
}

std::string_view RedisReplyView::text() const noexcept {
  if (reply_ == nullptr || !carries_text(kind_of(*reply_))) return {};
  return std::string_view(reply_->str, reply_->len);
}

size_t RedisReplyView::size() const noexcept {
  if (reply_ == nullptr || reply_->element == nullptr || !aggregate(kind_of(*reply_))) return 0;
  return reply_->elements;
}

RedisReplyView RedisReplyView::operator[](size_t i) const noexcept {
  RedisReplyView element;
  // An index out of range yields the default view, which reads as nil, just as a null element
  // pointer does.
  if (i < size()) element.reply_ = reply_->element[i];
  return element;
}

RedisReply RedisReplyView::to_owned() const {
  return reply_ == nullptr ? RedisReply() : RedisReply::from_client(*reply_);
}

// --- RedisCommands ---

void RedisCommands::add(RedisArgs args) {
  // One session command anywhere in the batch marks the whole batch, and pipeline, transaction and
  // eval_batch then mark the connection unsure.
  if (!args.empty() && session_effect(args.front()) != SessionEffect::None) touches_session_ = true;
  append_encoded(encoded_, args);
  ++count_;
}

// --- RedisConnection ---

std::optional<RedisConnection> RedisConnection::try_open(const RedisSettings& settings,
                                                         const RedisTimeouts& timeouts, std::string& error) {
  // The deadline is taken before connecting, so the connect, AUTH and SELECT all share one connect
  // bound rather than getting one bound each.
  const Steady::time_point deadline = Steady::now() + timeouts.connect;
  const timeval tv = to_timeval(timeouts.connect);
  redisContext* ctx = settings.transport == RedisSettings::Transport::Unix
                          ? redisConnectUnixWithTimeout(settings.socket_path.c_str(), tv)
                          : redisConnectWithTimeout(settings.host.c_str(), settings.port, tv);
  if (ctx == nullptr || ctx->err != 0) {
    // The client reports its own expiry as ETIMEDOUT; the system's own TCP
    // time-out is minutes longer than any bound used here.
    const bool expired = ctx != nullptr && std::string_view(ctx->errstr) == std::strerror(ETIMEDOUT);
    error = fmt::format("could not connect to {}: {}", settings.describe_address(),
                        expired ? timeout_text(timeouts.connect, "connect") : context_error(ctx));
    if (ctx != nullptr) redisFree(ctx);
    return std::nullopt;
  }
#ifdef SO_NOSIGPIPE
  // Where the platform has a per-socket switch, a write to a closed socket
  // fails with EPIPE instead of raising SIGPIPE.
  int one = 1;
  setsockopt(ctx->fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
  // From here on the socket never blocks: every wait is a poll with a
  // deadline, and the client's non-blocking mode reads "try again later" as
  // no progress rather than as an error.
  const int flags = ::fcntl(ctx->fd, F_GETFL);
  if (flags < 0 || ::fcntl(ctx->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    error = fmt::format("could not connect to {}: {}", settings.describe_address(), std::strerror(errno));
    redisFree(ctx);
    return std::nullopt;
  }
  // Clearing the client's blocking flag makes its reads and writes return with no progress instead
  // of blocking; the waiting is done by wait_ready.
  ctx->flags &= ~REDIS_BLOCK;
  g_connections.fetch_add(1, std::memory_order_relaxed);

  // From here on, an early return destroys conn, and because it has no pool home, the destructor
  // frees the context.
  RedisConnection conn(ctx, timeouts);
  conn.connect_deadline_ = deadline;
  try {
    if (settings.password) {
      RedisReply r = settings.username ? conn.call({"AUTH", *settings.username, *settings.password})
                                       : conn.call({"AUTH", *settings.password});
      if (r.is_error()) {
        error = fmt::format("authentication with {} failed: {}", settings.describe_address(), r.error());
        return std::nullopt;
      }
    }
    if (settings.database != 0) {
      std::string db = std::to_string(settings.database);
      RedisReply r = conn.call({"SELECT", db});
      if (r.is_error()) {
        error =
            fmt::format("selecting database {} on {} failed: {}", db, settings.describe_address(), r.error());
        return std::nullopt;
      }
    }
  } catch (const QueueError& e) {
    // The exchange itself failed (the server closed the connection or did
    // not answer in time).
    error = fmt::format(
        "{}: {}", settings.describe_address(),
        e.kind() == QueueErrorKind::Redis ? std::get<RedisFault>(e.payload()).message : e.message());
    return std::nullopt;
  }
  // Clearing the connect deadline makes every later wait use the reply bound, counted from the
  // moment that wait begins.
  conn.connect_deadline_.reset();
  return conn;
}

RedisConnection::RedisConnection(redisContext* ctx, const RedisTimeouts& timeouts) noexcept
    : ctx_(ctx), timeouts_(timeouts) {
  // Without an arena the client's replies are its own allocations: slower,
  // the same otherwise.
  try {
    arena_ = std::make_unique<RedisReplyArena>();
    // The arena is dropped when the client will not take it, and replies then use the client's own
    // allocations.
    if (!redis_use_reply_arena(ctx_, arena_.get())) arena_.reset();
  } catch (...) {
    arena_.reset();
  }
}

// The arena lives on the heap, so moving the unique_ptr keeps the address the client already
// holds. Nulling other.ctx_ and moving home_ out leave the source with nothing to free and no pool
// to go back to.
RedisConnection::RedisConnection(RedisConnection&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      arena_(std::move(other.arena_)),
      timeouts_(other.timeouts_),
      connect_deadline_(other.connect_deadline_),
      home_(std::move(other.home_)),
      checked_out_by_(other.checked_out_by_),
      unread_(other.unread_),
      watching_(other.watching_),
      in_multi_(other.in_multi_),
      unsure_(other.unsure_) {}

RedisConnection& RedisConnection::operator=(RedisConnection&& other) noexcept {
  if (this != &other) {
    // Destroying the old value first returns it to its pool or frees its context before other's
    // state is moved in.
    this->~RedisConnection();
    new (this) RedisConnection(std::move(other));
  }
  return *this;
}

RedisConnection::~RedisConnection() {
  if (home_) {
    // home_ is moved out before the handover, so the connection given to put_back carries no home
    // and its destruction never loops back into the pool. The moved-from *this then has a null
    // context, so the redisFree below is skipped.
    std::shared_ptr<RedisPool> pool = std::move(home_);
    RedisPool::put_back(*pool, std::move(*this));
  }
  if (ctx_ != nullptr) redisFree(ctx_);
}

bool RedisConnection::reusable() const noexcept {
  // A WATCH left open does not count here; a pool ends it separately through end_watch.
  return ctx_ != nullptr && ctx_->err == 0 && unread_ == 0 && !in_multi_ && !unsure_;
}

bool RedisConnection::end_watch() noexcept {
  if (!watching_) return true;
  try {
    // call records UNWATCH before sending, which clears watching_. An error reply or a failed
    // exchange reports false, and nothing escapes this noexcept method.
    return !call({"UNWATCH"}).is_error();
  } catch (...) {
    return false;
  }
}

void RedisConnection::note_session_command(std::string_view name) noexcept {
  switch (session_effect(name)) {
    case SessionEffect::None:
      return;
    case SessionEffect::Watch:
      watching_ = true;
      return;
    case SessionEffect::Unwatch:
      watching_ = false;
      return;
    case SessionEffect::Multi:
      in_multi_ = true;
      return;
    case SessionEffect::Ends:
      watching_ = false;
      in_multi_ = false;
      return;
  }
}

bool RedisConnection::closed_while_idle() const noexcept {
  if (ctx_ == nullptr || ctx_->err != 0) return true;
  pollfd p{ctx_->fd, POLLIN, 0};
  // The poll has a zero timeout, so it never waits. A poll failure (n < 0) also counts as closed.
  const int n = ::poll(&p, 1, 0);
  // Readable means end of stream, an error, or bytes nobody asked for.
  return n != 0;
}

void RedisConnection::check_usable() const {
  if (ctx_ == nullptr) throw QueueError::redis("connection is closed");
  if (ctx_->err != 0) throw QueueError::redis(context_error(ctx_));
}

void RedisConnection::fail_exchange() {
  throw QueueError::redis(context_error(ctx_));
}

void RedisConnection::fail_timeout() {
  // Invariant: a connection whose wait expired is never used again. Replies
  // still on their way would otherwise be read as answers to later commands.
  redisFree(ctx_);
  ctx_ = nullptr;
  // The connect text is chosen while a connect deadline is still set, that is while AUTH or SELECT
  // run.
  throw QueueError::redis(connect_deadline_ ? timeout_text(timeouts_.connect, "connect")
                                            : timeout_text(timeouts_.reply, "reply"));
}

RedisConnection::Steady::time_point RedisConnection::next_deadline() const {
  // While connecting, every wait ends at the one fixed deadline. Afterwards each call starts a new
  // reply bound from now.
  return connect_deadline_ ? *connect_deadline_ : Steady::now() + timeouts_.reply;
}

bool RedisConnection::wait_ready(short events, Steady::time_point deadline) const {
  for (;;) {
    const auto now = Steady::now();
    if (now >= deadline) return false;
    // Rounding up means that a remainder of 0.3 ms waits 1 ms instead of polling with 0 and
    // spinning. The wait is clamped to INT_MAX because poll takes an int.
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{ctx_->fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    // An error or hang-up counts as ready: the client's read or write then
    // finds and reports it.
    if (n > 0) return true;
    // On EINTR the loop recomputes what is left of the deadline and polls again.
    if (n < 0 && errno != EINTR) return true;
  }
}

void RedisConnection::flush() {
  // One deadline covers the whole write, however many partial writes it takes.
  const Steady::time_point deadline = next_deadline();
  int done = 0;
  for (;;) {
    // redisBufferWrite sets done only once the client's output buffer is empty.
    if (redisBufferWrite(ctx_, &done) != REDIS_OK) fail_exchange();
    if (done != 0) return;
    if (!wait_ready(POLLOUT, deadline)) fail_timeout();
  }
}

redisReply* RedisConnection::read_client_reply() {
  const Steady::time_point deadline = next_deadline();
  for (;;) {
    void* raw = nullptr;
    // The reader is asked first because a read often brings several replies at once, and the later
    // ones are then already buffered with no need to wait.
    if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) fail_exchange();
    if (raw != nullptr) return static_cast<redisReply*>(raw);
    if (!wait_ready(POLLIN, deadline)) fail_timeout();
    if (redisBufferRead(ctx_) != REDIS_OK) fail_exchange();
  }
}

void RedisConnection::release_client_reply(redisReply* reply) noexcept {
  if (arena_) {
    // Resetting the arena empties every node of the last reply tree at once, so only one client
    // reply is alive at a time. That is why each reply is copied or visited before the next is
    // read.
    arena_->reset();
  } else {
    freeReplyObject(reply);
  }
}

class RedisConnection::HeldReply {
 public:
  HeldReply(RedisConnection& conn, redisReply* reply) noexcept : conn_(conn), reply_(reply) {}
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;
  ~HeldReply() { conn_.release_client_reply(reply_); }
  const redisReply& operator*() const noexcept { return *reply_; }

 private:
  RedisConnection& conn_;
  redisReply* reply_;
};

RedisReply RedisConnection::read_reply() {
  // The reply is copied out before HeldReply releases it, even when the copy throws.
  const HeldReply reply(*this, read_client_reply());
  return RedisReply::from_client(*reply);
}

std::vector<RedisReply> RedisConnection::send_and_read(const std::string& encoded, size_t replies) {
  check_usable();
  g_exchanges.fetch_add(1, std::memory_order_relaxed);
  // The owed count is raised before anything is sent. If the send or any read throws, unread_
  // stays above zero and reusable() refuses the connection.
  unread_ += replies;
  if (redisAppendFormattedCommand(ctx_, encoded.data(), encoded.size()) != REDIS_OK) {
    fail_exchange();
  }
  flush();
  std::vector<RedisReply> out;
  out.reserve(replies);
  for (size_t i = 0; i < replies; ++i) {
    // read_client_reply takes a fresh deadline for each reply, so a batch of n replies may take up
    // to n reply bounds in total.
    out.push_back(read_reply());
    --unread_;
  }
  return out;
}

RedisReply RedisConnection::call(RedisArgs args) {
  std::string encoded;
  append_encoded(encoded, args);
  // The session effect is recorded before the send, so a failed exchange leaves the tracking as if
  // the command had gone out.
  if (!args.empty()) note_session_command(args.front());
  return std::move(send_and_read(encoded, 1).front());
}

RedisReply RedisConnection::command(RedisArgs args) {
  RedisReply r = call(args);
  if (r.is_error()) throw QueueError::redis(r.error());
  return r;
}

std::vector<RedisReply> RedisConnection::pipeline(const RedisCommands& commands) {
  if (commands.empty()) return {};
  // Session effects inside a batch are not followed command by command, so such a batch makes the
  // connection count as unclean in reusable().
  if (commands.touches_session()) unsure_ = true;
  std::vector<RedisReply> replies = send_and_read(commands.encoded(), commands.size());
  for (const RedisReply& r : replies) {
    // send_and_read has already read every reply, so the connection owes nothing when the first
    // error is thrown.
    if (r.is_error()) throw QueueError::redis(r.error());
  }
  return replies;
}

void RedisConnection::pipeline_each(const RedisCommands& commands,
                                    const std::function<void(size_t, const RedisReplyView&)>& visit) {
  if (commands.empty()) return;
  if (commands.touches_session()) unsure_ = true;
  check_usable();
  g_exchanges.fetch_add(1, std::memory_order_relaxed);
  unread_ += commands.size();
  if (redisAppendFormattedCommand(ctx_, commands.encoded().data(), commands.encoded().size()) != REDIS_OK) {
    fail_exchange();
  }
  std::optional<std::string> first_error;
  std::exception_ptr visit_failure;
  // Replies are taken as they come while the batch is still being sent:
  // the server answers the first commands while it reads the last, and a
  // batch of thousands is decoded here while the server is still at work
  // on it. Each wait is bounded as a reply's is, from the last progress
  // (bytes sent or a reply read).
  int sent = 0;
  Steady::time_point deadline = next_deadline();
  for (size_t i = 0; i < commands.size(); ++i) {
    void* next = nullptr;
    for (;;) {
      if (redisGetReplyFromReader(ctx_, &next) != REDIS_OK) fail_exchange();
      if (next != nullptr) break;
      // Writing is retried until the client reports its output buffer drained. Until then, room to
      // send also wakes the wait.
      if (sent == 0) {
        if (redisBufferWrite(ctx_, &sent) != REDIS_OK) fail_exchange();
      }
      const short events = sent != 0 ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
      if (!wait_ready(events, deadline)) fail_timeout();
      // Reads nothing (and fails nothing) when only the room to send came.
      if (redisBufferRead(ctx_) != REDIS_OK) fail_exchange();
      // Any progress, whether bytes sent or read, restarts the reply bound.
      deadline = next_deadline();
    }
    deadline = next_deadline();
    const HeldReply held(*this, static_cast<redisReply*>(next));
    // Each reply is released and counted off even when it is skipped. After an error reply or a
    // visit failure the loop still reads every reply, so unread_ returns to zero.
    --unread_;
    const RedisReplyView reply(*held);
    if (first_error) continue;
    if (reply.is_error()) {
      // The error's text is kept as a string because the view dies when held is released.
      first_error.emplace(reply.text());
      continue;
    }
    if (visit_failure) continue;
    try {
      visit(i, reply);
    } catch (...) {
      // Only the first exception is kept, and no later reply is visited.
      visit_failure = std::current_exception();
    }
  }
  if (first_error) throw QueueError::redis(*first_error);
  if (visit_failure) std::rethrow_exception(visit_failure);
}

std::optional<std::vector<RedisReply>> RedisConnection::transaction(const RedisCommands& commands) {
  std::string encoded;
  static constexpr std::string_view kMulti[] = {"MULTI"};
  static constexpr std::string_view kExec[] = {"EXEC"};
  append_encoded(encoded, kMulti);
  encoded.append(commands.encoded());
  append_encoded(encoded, kExec);
  if (commands.touches_session()) unsure_ = true;
  // MULTI and EXEC add two replies. For example, two commands give four replies: MULTI's OK at
  // index 0, the queue answers at 1 and 2, and EXEC at 3.
  std::vector<RedisReply> replies = send_and_read(encoded, commands.size() + 2);
  // in_multi_ is left as it was, because MULTI here is encoded directly rather than through
  // note_session_command.
  watching_ = false;  // EXEC ends every watch, committed or refused

  // Invariant: replies = [MULTI's OK, one QUEUED or error per command, EXEC's].
  // A refused command makes EXEC answer EXECABORT; its own error says more.
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    // The loop checks every reply but the last, so a queueing error is thrown before EXEC's
    // EXECABORT is looked at.
    if (replies[i].is_error()) throw QueueError::redis(replies[i].error());
  }
  RedisReply& exec = replies.back();
  if (exec.is_nil()) return std::nullopt;  // a WATCHed key changed
  if (exec.is_error()) throw QueueError::redis(exec.error());
  // The EXEC results are copied into a new vector, and any error among them throws after the whole
  // transaction has applied.
  std::vector<RedisReply> results = exec.array();
  for (const RedisReply& r : results) {
    if (r.is_error()) throw QueueError::redis(r.error());
  }
  return results;
}

RedisReply RedisConnection::eval(const LuaScript& script, RedisArgs keys, RedisArgs args) {
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  // numkeys outlives argv, which holds a view of it, until the call below.
  std::string numkeys = std::to_string(keys.size());
  argv.push_back("EVALSHA");
  argv.push_back(script.sha1());
  argv.push_back(numkeys);
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());

  RedisReply r = call(argv);
  if (r.is_error() && r.error().starts_with("NOSCRIPT")) {
    // command throws if the load itself fails. Otherwise the call is retried exactly once, and a
    // second NOSCRIPT is thrown as an error.
    command({"SCRIPT", "LOAD", script.source()});
    r = call(argv);
  }
  if (r.is_error()) throw QueueError::redis(r.error());
  return r;
}

std::vector<RedisReply> RedisConnection::eval_batch(const LuaScript& script, const std::vector<ScriptCall>& calls) {
  return eval_batch(script, calls, RedisCommands());
}

std::vector<RedisReply> RedisConnection::eval_batch(const LuaScript& script, const std::vector<ScriptCall>& calls,
                                                    const RedisCommands& ahead) {
  std::vector<RedisReply> replies;
  if (calls.empty() && ahead.empty()) return replies;
  const auto encode = [&](const ScriptCall& c, RedisCommands& into) {
    std::vector<std::string_view> argv;
    argv.reserve(3 + c.keys.size() + c.args.size());
    // This local string is only viewed until add copies every argument into the encoded batch.
    const std::string numkeys = std::to_string(c.keys.size());
    argv.push_back("EVALSHA");
    argv.push_back(script.sha1());
    argv.push_back(numkeys);
    argv.insert(argv.end(), c.keys.begin(), c.keys.end());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    into.add(argv);
  };
  RedisCommands batch;
  for (const ScriptCall& c : calls) encode(c, batch);
  if (ahead.touches_session()) unsure_ = true;
  const size_t first = ahead.size();
  // Replies of `ahead` come first, at indices 0 to first - 1, and the call replies follow in call
  // order.
  replies = send_and_read(ahead.encoded() + batch.encoded(), first + batch.size());
  const auto unloaded = [](const RedisReply& r) { return r.is_error() && r.error().starts_with("NOSCRIPT"); };
  // Only the call replies are checked for NOSCRIPT; replies of `ahead` are never retried.
  if (std::none_of(replies.begin() + static_cast<std::ptrdiff_t>(first), replies.end(), unloaded)) return replies;
  command({"SCRIPT", "LOAD", script.source()});
  std::vector<size_t> again;
  RedisCommands retry;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!unloaded(replies[first + i])) continue;
    // For example, with two commands ahead and three calls where only call 1 got NOSCRIPT, again
    // is {3}, and second[0] replaces replies[3].
    again.push_back(first + i);
    encode(calls[i], retry);
  }
  // A call that meets NOSCRIPT again here keeps that error reply in the result, since there is no
  // third round.
  std::vector<RedisReply> second = send_and_read(retry.encoded(), retry.size());
  for (size_t j = 0; j < again.size(); ++j) replies[again[j]] = std::move(second[j]);
  return replies;
}

}  // namespace tarvel
