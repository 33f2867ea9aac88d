// Attach addresses and the connection an executor holds to its scheduler.
//
// An attach address is "unix:{path}" or a TCP "host:port", optionally
// prefixed "tcp://" (only that prefix: "tcp:host:1" stays as it is); a bare
// ":port" means 127.0.0.1. Parsing opens nothing; connecting resolves a TCP
// text with the platform resolver ("[v6]:port" included) and tries every
// address it returns in turn, each attempt bounded by the connect timeout.
// This side only ever connects.
//
// A connected transport is split into a buffered reader, a writer and the
// control operations (timeouts, shutdown), each over its own duplicate of
// the socket (close-on-exec, numbered from 3 up), so that a shutdown from
// any thread ends a read blocked on another. Writes never raise SIGPIPE
// (MSG_NOSIGNAL; SO_NOSIGPIPE where that is the means). TCP connections get
// TCP_NODELAY and keepalive (idle 30 s, probes every 10 s, 3 probes), so a
// peer that vanished without closing ends a waiting read within about a
// minute.
//
// Errors are TransportError: InvalidInput for a text that is no address
// (the messages below), Os for what the platform refused (its own text).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "worker/fd_stream.h"

namespace tarvel {

class TransportError : public std::runtime_error {
 public:
  enum class Kind : uint8_t { InvalidInput, Os };
  TransportError(Kind kind, const std::string& text, int os_error = 0)
      : std::runtime_error(text), kind_(kind), os_error_(os_error) {}
  Kind kind() const noexcept { return kind_; }
  // errno of an Os error, else 0.
  int os_error() const noexcept { return os_error_; }

 private:
  Kind kind_;
  int os_error_;
};

struct AttachAddress {
  enum class Kind : uint8_t { Tcp, Unix };
  Kind kind = Kind::Tcp;
  std::string text;  // Tcp: "host:port" as handed to the resolver; Unix: the path
  bool operator==(const AttachAddress&) const = default;
};

// Throws TransportError InvalidInput:
//   "an attach address must not be empty"
//   "a unix attach address needs a socket path, e.g. unix:/run/tarvel.sock"
//   "'{}' has no port — an attach address looks like host:port or unix:/run/tarvel.sock"
AttachAddress parse_attach_address(std::string_view text);

// "unix:{path}" or "tcp://{host:port}".
std::string attach_endpoint_display(const AttachAddress& address);

// The three control operations of a split connection, over a descriptor of
// their own (closed when the last holder lets go). Any thread may call
// them at any time.
class SocketControl {
 public:
  explicit SocketControl(UniqueFd fd) : fd_(std::move(fd)) {}
  // Absent: no timeout. Zero is refused ("cannot set a 0 duration
  // timeout") and changes nothing; below 1 µs counts as 1 µs. Throw
  // TransportError.
  void set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) const;
  void set_write_timeout(std::optional<std::chrono::nanoseconds> timeout) const;
  // Shuts both directions down: a blocked read returns the end of the
  // stream, later writes fail. Returns whether the platform agreed.
  bool shutdown_socket() const noexcept;
  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct SplitConnection {
  UniqueFd reader_fd;
  std::unique_ptr<FdByteReader> reader;  // over reader_fd
  UniqueFd writer_fd;                    // the transport's own descriptor
  std::shared_ptr<SocketControl> control;
};

class ExecutorTransport {
 public:
  enum class Kind : uint8_t { Tcp, Unix };
  ExecutorTransport(Kind kind, UniqueFd fd) : kind_(kind), fd_(std::move(fd)) {}

  Kind kind() const noexcept { return kind_; }
  int fd() const noexcept { return fd_.get(); }
  // "unix:{peer path}" ("unix:unnamed" when it has none) or
  // "tcp:{peer address}" ("tcp:unknown" when it cannot be read).
  std::string peer_label() const;
  // Consumes the transport. Throws TransportError Os (every descriptor
  // closed).
  SplitConnection split() &&;

 private:
  Kind kind_;
  UniqueFd fd_;
};

// Throws TransportError: InvalidInput "'{}' is not a valid host:port: {}"
// and "'{}' resolved to no address"; Os for a failed connect (the last
// address's), a timed-out attempt included.
ExecutorTransport connect_attach_address(const AttachAddress& address, std::chrono::nanoseconds connect_timeout);

// The two steps of a TCP connect. A socket address as the resolver gave it.
struct ResolvedAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
// The addresses of a "host:port" text, in the resolver's order ("[v6]:port"
// included). Throws TransportError InvalidInput "'{}' is not a valid
// host:port: {}".
std::vector<ResolvedAddress> resolve_tcp_address(const std::string& text);
// Tries each address in turn, each attempt bounded by `timeout`; the first
// that connects wins (TCP_NODELAY and keepalive set). Throws the last
// attempt's TransportError, or InvalidInput "'{text}' resolved to no
// address" for an empty list.
ExecutorTransport connect_resolved(const std::vector<ResolvedAddress>& addresses, const std::string& text,
                                   std::chrono::nanoseconds timeout);

// A socket timeout as the platform option takes it: whole seconds and
// microseconds, (0, 0) for none; below 1 µs counts as 1 µs. Throws
// TransportError InvalidInput "cannot set a 0 duration timeout" for zero.
struct SocketTimeout {
  int64_t seconds = 0;
  int64_t micros = 0;
  bool operator==(const SocketTimeout&) const = default;
};
SocketTimeout socket_timeout_value(std::optional<std::chrono::nanoseconds> timeout);

}  // namespace tarvel
