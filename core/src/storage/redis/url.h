// Redis server addresses: the connection settings a store is opened with, and
// the URL forms they are read from.
//
// Accepted forms (scheme names are case-insensitive):
//
//   redis://[user][:password]@host[:port][/db]      TCP; "valkey://" is the same
//   unix:///path/to/socket[?db=N&user=U&pass=P]     Unix socket; also
//                                                   "redis+unix://", "valkey+unix://"
//                                                   and the short "unix:/path"
//
// The port defaults to 6379 and the database to 0. An IPv6 host is written in
// brackets ("redis://[::1]:6379"). User name, password, socket path and query
// values are percent-decoded. A URL path of "" or "/" selects database 0;
// "/N" selects N. Query parameters of a TCP URL and unknown parameters of a
// socket URL are ignored.
//
// Refused: "rediss://" and "valkeys://" (TLS addresses; this client makes
// plain connections only), any other scheme, and malformed addresses. Every
// refusal is QueueError Config with the text "Redis connection error: " and a
// description; the description never repeats the URL, which may hold a
// password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

// Where and how to reach one Redis server. A plain value: copies are
// independent and it holds no connection.
struct RedisSettings {
  enum class Transport : uint8_t { Tcp, Unix };

  Transport transport = Transport::Tcp;
  std::string host;         // TCP only; an IPv6 address without brackets
  uint16_t port = 6379;     // TCP only
  std::string socket_path;  // Unix only
  // Authentication: AUTH is sent only when a password is given, with the
  // user name when there is one ("AUTH user password"), else "AUTH password".
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Selected with SELECT after authentication when not 0.
  int64_t database = 0;

  // "127.0.0.1:6379", "[::1]:6379" or "unix:/path" — for error texts; never
  // includes credentials.
  std::string describe_address() const;

  friend bool operator==(const RedisSettings&, const RedisSettings&) = default;
};

inline constexpr uint16_t kDefaultRedisPort = 6379;

// Reads a Redis URL. Throws QueueError Config ("Redis connection error: ...")
// for a text that is not a Redis address.
RedisSettings parse_redis_url(std::string_view url);

}  // namespace tarvel
