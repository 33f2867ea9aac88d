/*
 * Turns attach-address text into a connected stream socket and splits that socket into reader,
 * writer and control descriptors. parse_attach_address trims and classifies the text.
 * connect_attach_address then either connects a Unix path directly, or resolves a TCP host:port
 * with getaddrinfo and hands the list to connect_resolved. connect_resolved tries each address
 * with a non-blocking connect whose wait is bounded by a poll deadline. Each socket is created
 * close-on-exec and, where SO_NOSIGPIPE exists, without SIGPIPE; TCP sockets get no-delay and
 * keepalive only after connecting. Platform failures become TransportError Os with the errno, and
 * bad text becomes InvalidInput.
 */
#include "worker/executor/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/utf8.h"

namespace tarvel {

namespace {

// Keeps the raw errno next to its text, so callers can test os_error() instead of parsing the
// message.
[[noreturn]] void throw_os(int error) { throw TransportError(TransportError::Kind::Os, std::strerror(error), error); }

[[noreturn]] void throw_invalid(const std::string& text) {
  throw TransportError(TransportError::Kind::InvalidInput, text);
}

// The length of the white-space character at the start of `s` (Unicode
// White_Space), or 0.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  // The ASCII space and the bytes 0x09 through 0x0d are one byte long; anything else is matched
  // against the multi-byte sequences below.
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  // Each entry is a whole sequence of two or three bytes. A match returns its full length, so
  // callers strip whole characters and never part of one.
  static constexpr std::string_view kWide[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s.back());
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return 1;
  // Checks the last 2 and then the last 3 bytes from their front. Requiring the result to equal n
  // means the match ends exactly at the string's end. For example, a trailing ASCII space inside
  // the 3-byte window returns 1, not 3, so it is not taken as a 3-byte space.
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && space_at_front(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// The front is stripped first, so an all-space input is already empty when the back loop runs.
std::string_view trim(std::string_view s) {
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

void set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) throw_os(errno);
}

// Where SO_NOSIGPIPE does not exist this does nothing.
void no_sigpipe(int fd) {
#ifdef SO_NOSIGPIPE
  set_int_option(fd, SOL_SOCKET, SO_NOSIGPIPE, 1);
#else
  (void)fd;
#endif
}

// Keepalive on a TCP socket: a peer that vanished without a word is given
// up within about a minute.
void enable_keepalive(int fd) {
  // 30 s of idle time, then up to 3 probes 10 s apart: 30 + 3 × 10 = 60 s before a silent peer is
  // given up.
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
#ifdef TCP_KEEPIDLE
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, 30);
#elif defined(TCP_KEEPALIVE)
  // Some platforms name the idle time TCP_KEEPALIVE; with neither option, the system's default
  // idle time stays.
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPALIVE, 30);
#endif
#ifdef TCP_KEEPINTVL
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, 10);
#endif
#ifdef TCP_KEEPCNT
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, 3);
#endif
}

// Milliseconds left until `deadline` for poll, rounded up and capped.
int poll_millis(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so 0.4 ms left waits 1 ms instead of 0, which would report a timeout early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Capped for far deadlines, e.g. one saturated to time_point::max by deadline_after.
  return static_cast<int>(std::min<int64_t>(left.count(), std::numeric_limits<int>::max()));
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // Saturates instead of overflowing when the timeout is huge, e.g. nanoseconds::max().
  if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// Waits for a connect in progress on `fd` to finish and throws its error.
void finish_connect(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    // The remaining time is recomputed on each EINTR retry. With no deadline, -1 waits
    // indefinitely.
    const int ready = ::poll(&p, 1, deadline ? poll_millis(*deadline) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    // A timeout is raised as Os ETIMEDOUT, so connect_resolved treats it like any other failed
    // attempt.
    if (ready == 0) throw_os(ETIMEDOUT);
    break;
  }
  int error = 0;
  socklen_t len = sizeof(error);
  // Writability only means the attempt ended; SO_ERROR tells whether it failed, e.g. with
  // ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) throw_os(errno);
  if (error != 0) throw_os(error);
}

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw_os(errno);
  // Only O_NONBLOCK changes; the other status flags are kept.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, wanted) != 0) throw_os(errno);
}

UniqueFd new_socket(int family) {
#ifdef SOCK_CLOEXEC
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(family, SOCK_STREAM, 0);
  // Without SOCK_CLOEXEC, the flag is set by a second call after the socket is created.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  if (fd < 0) throw_os(errno);
  // Owned before no_sigpipe, so a throw there still closes the descriptor.
  UniqueFd owned(fd);
  no_sigpipe(fd);
  return owned;
}

// One TCP attempt, bounded by `timeout`.
UniqueFd connect_one(const ResolvedAddress& a, std::chrono::nanoseconds timeout) {
  UniqueFd fd = new_socket(a.storage.ss_family);
  // Non-blocking so that connect returns at once and the wait can be bounded; blocking mode is
  // restored once connected.
  set_blocking(fd.get(), false);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
    // After EINTR the connect still proceeds in the background, so it is waited out just like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) throw_os(errno);
    finish_connect(fd.get(), deadline_after(timeout));
  }
  set_blocking(fd.get(), true);
  return fd;
}

ExecutorTransport connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An interior zero byte would silently cut the path short in sun_path.
  if (path.find('\0') != std::string::npos) {
    throw_invalid("paths must not contain interior null bytes");
  }
  // addr was zeroed, so a path of at most sizeof(sun_path) - 1 bytes keeps a terminating zero.
  if (path.size() >= sizeof(addr.sun_path)) {
    throw_invalid("path must be shorter than SUN_LEN");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd = new_socket(AF_UNIX);
  // A blocking connect interrupted by a signal keeps going, so it is awaited without a deadline.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINTR) throw_os(errno);
    finish_connect(fd.get(), std::nullopt);
  }
  return ExecutorTransport(ExecutorTransport::Kind::Unix, std::move(fd));
}

int dup_from_3(int fd) {
  // Takes the lowest free number at or above 3 and is close-on-exec from the start.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) throw_os(errno);
  return dup;
}

void set_timeout(int fd, int option, std::optional<std::chrono::nanoseconds> timeout) {
  const SocketTimeout value = socket_timeout_value(timeout);
  timeval tv{};
  // Clamps the seconds where time_t is narrower than 64 bits.
  tv.tv_sec = static_cast<time_t>(std::min<int64_t>(value.seconds, std::numeric_limits<time_t>::max()));
  tv.tv_usec = static_cast<suseconds_t>(value.micros);
  // An absent timeout gives (0, 0), which these socket options read as no timeout.
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) != 0) throw_os(errno);
}

}  // namespace

SocketTimeout socket_timeout_value(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return {};
  // Negative durations are refused the same way as zero.
  if (timeout->count() <= 0) throw_invalid("cannot set a 0 duration timeout");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
  SocketTimeout value{secs.count(), (*timeout - secs).count() / 1000};
  // 1.5 s gives (1, 500000); 999 ns truncates to (0, 0) and is lifted to 1 µs so it is not read as
  // no timeout.
  if (value.seconds == 0 && value.micros == 0) value.micros = 1;
  return value;
}

std::vector<ResolvedAddress> resolve_tcp_address(const std::string& text) {
  // Host and port: "[v6]:port", else split at the last colon.
  const size_t colon = text.rfind(':');
  std::string_view host = std::string_view(text).substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most 5 digits are checked before stoul, so it cannot throw. "65536" fails the range check,
  // while "080" passes as port 80.
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::stoul(port) <= 65535;
  if (!port_ok) throw_invalid(fmt::format("'{}' is not a valid host:port: invalid port value", text));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already known to be numeric, so the resolver is not asked to look up service
  // names.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const int rc = ::getaddrinfo(host_text.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno.
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    throw_invalid(fmt::format("'{}' is not a valid host:port: {}", text, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::vector<ResolvedAddress> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Entries too large for sockaddr_storage are skipped rather than truncated.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    addresses.push_back(a);
  }
  return addresses;
}

ExecutorTransport connect_resolved(const std::vector<ResolvedAddress>& addresses, const std::string& text,
                                   std::chrono::nanoseconds timeout) {
  std::optional<TransportError> last;
  for (const ResolvedAddress& a : addresses) {
    try {
      UniqueFd fd = connect_one(a, timeout);
      // Set after connecting. If either option throws, that address counts as failed and the next
      // one is tried, and the descriptor is closed as fd goes out of scope.
      set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
      enable_keepalive(fd.get());
      return ExecutorTransport(ExecutorTransport::Kind::Tcp, std::move(fd));
    } catch (const TransportError& e) {
      last = e;  // the next address may do better
    }
  }
  if (last) throw *last;
  // Reached only when the list is empty.
  throw_invalid(fmt::format("'{}' resolved to no address", text));
}

AttachAddress parse_attach_address(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) throw_invalid("an attach address must not be empty");
  // The path is taken verbatim after the prefix, including any inner spaces.
  if (trimmed.starts_with("unix:")) {
    const std::string_view path = trimmed.substr(5);
    if (path.empty()) throw_invalid("a unix attach address needs a socket path, e.g. unix:/run/tarvel.sock");
    return AttachAddress{AttachAddress::Kind::Unix, std::string(path)};
  }
  std::string_view rest = trimmed;
  if (rest.starts_with("tcp://")) rest.remove_prefix(6);
  std::string host_port = rest.starts_with(":") ? "127.0.0.1:" + std::string(rest.substr(1)) : std::string(rest);
  // Only the presence of a colon is checked here. "localhost" fails now, while "host:abc" passes
  // and fails later in resolve_tcp_address.
  if (host_port.find(':') == std::string::npos) {
    throw_invalid(fmt::format(
        "'{}' has no port \u2014 an attach address looks like host:port or unix:/run/tarvel.sock", trimmed));
  }
  return AttachAddress{AttachAddress::Kind::Tcp, std::move(host_port)};
}

std::string attach_endpoint_display(const AttachAddress& address) {
  return address.kind == AttachAddress::Kind::Unix ? "unix:" + address.text : "tcp://" + address.text;
}

ExecutorTransport connect_attach_address(const AttachAddress& address, std::chrono::nanoseconds connect_timeout) {
  if (address.kind == AttachAddress::Kind::Unix) return connect_unix(address.text);
  return connect_resolved(resolve_tcp_address(address.text), address.text, connect_timeout);
}

std::string ExecutorTransport::peer_label() const {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  const bool read = ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &len) == 0;
  if (kind_ == Kind::Unix) {
    // Used when getpeername fails or reports a family other than Unix.
    if (!read || storage.ss_family != AF_UNIX) return "unix:unnamed";
    const auto* un = reinterpret_cast<const sockaddr_un*>(&storage);
    const size_t offset = offsetof(sockaddr_un, sun_path);
    // Used when there is no path, or when the path starts with a zero byte.
    if (len <= offset || un->sun_path[0] == '\0') return "unix:unnamed";
    const size_t max = len - offset;
    // The path need not be zero-terminated within len, so the scan is bounded by len minus the
    // path's offset.
    const size_t n = ::strnlen(un->sun_path, max);
    return "unix:" + utf8_replacing_invalid(std::string_view(un->sun_path, n));
  }
  if (!read) return "tcp:unknown";
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    // Ports are in network byte order and are converted by ntohs.
    return fmt::format("tcp:{}:{}", text, ntohs(in->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    // A nonzero IPv6 scope id is printed after '%' inside the brackets.
    if (in6->sin6_scope_id != 0) return fmt::format("tcp:[{}%{}]:{}", text, in6->sin6_scope_id, ntohs(in6->sin6_port));
    return fmt::format("tcp:[{}]:{}", text, ntohs(in6->sin6_port));
  }
  return "tcp:unknown";
}

SplitConnection ExecutorTransport::split() && {
  // Moved out first, so the transport is left empty whether or not a later dup throws.
  UniqueFd own = std::move(fd_);
  UniqueFd reader(dup_from_3(own.get()));
  UniqueFd control(dup_from_3(own.get()));
  SplitConnection c;
  // The reader gets the raw number, so c.reader_fd must stay alive as long as c.reader.
  c.reader = std::make_unique<FdByteReader>(reader.get());
  c.reader_fd = std::move(reader);
  c.writer_fd = std::move(own);
  c.control = std::make_shared<SocketControl>(std::move(control));
  return c;
}

void SocketControl::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) const {
  // Socket options belong to the socket and not to one descriptor, so setting them here affects
  // reads and writes through the reader and writer duplicates.
  set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

void SocketControl::set_write_timeout(std::optional<std::chrono::nanoseconds> timeout) const {
  set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

// Unlike closing one duplicate, which leaves the socket open through the others, shutdown acts on
// the socket shared by all three.
bool SocketControl::shutdown_socket() const noexcept { return ::shutdown(fd_.get(), SHUT_RDWR) == 0; }

}  // namespace tarvel
