/*
 * Checks parse_redis_url against tables of addresses. Each accepted address must compare equal to
 * settings built by the two helpers below. Each refused address must throw a Config QueueError
 * whose message is a fixed prefix followed by the table's text. Two further tests check that a
 * refusal never echoes the password, and that describe_address shows only the host and port or the
 * socket path.
 */
#include "storage/redis/url.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace tarvel {
namespace {

using Transport = RedisSettings::Transport;

// Expected TCP settings. The database is 0 and there are no credentials unless they are given.
RedisSettings tcp(std::string host, uint16_t port, int64_t db = 0,
                  std::optional<std::string> user = std::nullopt,
                  std::optional<std::string> pass = std::nullopt) {
  RedisSettings s;
  s.transport = Transport::Tcp;
  s.host = std::move(host);
  s.port = port;
  s.database = db;
  s.username = std::move(user);
  s.password = std::move(pass);
  return s;
}

// Expected socket settings. Host and port keep their defaults, so a socket URL must leave them
// untouched.
RedisSettings unix_socket(std::string path, int64_t db = 0, std::optional<std::string> user = std::nullopt,
                          std::optional<std::string> pass = std::nullopt) {
  RedisSettings s;
  s.transport = Transport::Unix;
  s.socket_path = std::move(path);
  s.database = db;
  s.username = std::move(user);
  s.password = std::move(pass);
  return s;
}

TEST(RedisUrl, AcceptedForms) {
  struct Case {
    const char* url;
    RedisSettings want;
  };
  // The port defaults to 6379 when absent or empty after ':'. The scheme is case-insensitive, the
  // host keeps its case, and query and fragment are ignored on TCP. An empty user or password
  // becomes nullopt. In "a%40b:p%3Aw@d@h" the last '@' splits off "h", giving user "a@b" and
  // password "p:w@d". Socket URLs take db, user and pass from the query, skip other keys, and
  // accept the host "localhost".
  const Case cases[] = {
      {"redis://127.0.0.1:6380/", tcp("127.0.0.1", 6380)},
      {"redis://localhost", tcp("localhost", 6379)},
      {"redis://localhost:", tcp("localhost", 6379)},
      {"REDIS://Host:1/", tcp("Host", 1)},
      {"valkey://cache.internal:7000/3", tcp("cache.internal", 7000, 3)},
      {"redis://h/15", tcp("h", 6379, 15)},
      {"redis://h/2147483647", tcp("h", 6379, 2147483647)},
      {"redis://h:6379/0?protocol=resp2#frag", tcp("h", 6379)},
      {"redis://:s3cret@h", tcp("h", 6379, 0, std::nullopt, "s3cret")},
      {"redis://alice:s3cret@h:6390/1", tcp("h", 6390, 1, "alice", "s3cret")},
      {"redis://alice@h", tcp("h", 6379, 0, "alice")},
      {"redis://alice:@h", tcp("h", 6379, 0, "alice")},
      // Percent-escapes in credentials; the last '@' ends them.
      {"redis://a%40b:p%3Aw@d@h", tcp("h", 6379, 0, "a@b", "p:w@d")},
      {"redis://[::1]:7001/4", tcp("::1", 7001, 4)},
      {"redis://[::1]", tcp("::1", 6379)},
      {"unix:///tmp/redis.sock", unix_socket("/tmp/redis.sock")},
      {"unix:/tmp/redis.sock", unix_socket("/tmp/redis.sock")},
      {"redis+unix:///var/run/r%20s.sock?db=5", unix_socket("/var/run/r s.sock", 5)},
      {"valkey+unix://localhost/s.sock?user=bob&pass=pw&other=1", unix_socket("/s.sock", 0, "bob", "pw")},
  };
  for (const Case& c : cases) {
    // Labels every failure with the URL that caused it.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_redis_url(c.url), c.want);
  }
}

TEST(RedisUrl, RefusedFormsAreConfigErrorsWithTheirTexts) {
  struct Case {
    const char* url;
    const char* description;
  };
  // Bounds: port 1 to 65535 and database 0 to 2147483647. A lone '-', a second path segment or a
  // trailing text after ']' is refused.
  const Case cases[] = {
      {"", "invalid URL: the URL is empty"},
      {"localhost:6379",
       "'localhost' is not a Redis URL scheme (expected redis, valkey, unix, "
       "redis+unix or valkey+unix)"},
      {"127.0.0.1:6379", "invalid URL: no scheme (expected redis://host:port/db or unix:///path)"},
      {"://h", "invalid URL: no scheme (expected redis://host:port/db or unix:///path)"},
      {"re dis://h", "invalid URL: it contains a blank or a control character"},
      {"redis://h\n", "invalid URL: it contains a blank or a control character"},
      {"postgres://u@h/db",
       "'postgres' is not a Redis URL scheme (expected redis, valkey, unix, "
       "redis+unix or valkey+unix)"},
      {"rediss://h:6380", "rediss:// is a TLS address, and this client makes plain connections only"},
      {"valkeys://h", "valkeys:// is a TLS address, and this client makes plain connections only"},
      {"redis:h", "invalid URL: expected '//' after 'redis:'"},
      {"redis://", "invalid URL: missing host name"},
      {"redis://:pw@:6379", "invalid URL: missing host name"},
      {"redis://h:0", "invalid URL: invalid port number"},
      {"redis://h:65536", "invalid URL: invalid port number"},
      {"redis://h:63x9", "invalid URL: invalid port number"},
      {"redis://[::1", "invalid URL: unterminated '[' in host"},
      {"redis://[::1]x", "invalid URL: invalid port number"},
      {"redis://h/abc", "invalid URL: invalid database number"},
      {"redis://h/-1", "invalid URL: invalid database number"},
      {"redis://h/1/2", "invalid URL: invalid database number"},
      {"redis://h/2147483648", "invalid URL: invalid database number"},
      {"redis://u:%zz@h", "invalid URL: invalid percent-encoding"},
      {"redis://u:%4@h", "invalid URL: invalid percent-encoding"},
      {"unix://", "invalid URL: missing socket path"},
      {"unix://host/tmp/s.sock", "invalid URL: a socket URL takes no host name"},
      {"unix:///s.sock?db=x", "invalid URL: invalid database number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      parse_redis_url(c.url);
      // Reached only if parsing did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Config);
      // Every refusal text follows the same two prefixes.
      EXPECT_EQ(e.message(), std::string("config error: Redis connection error: ") + c.description);
    }
  }
}

TEST(RedisUrl, RefusalsNeverRepeatThePassword) {
  // Each URL is refused at a different stage after its password: bad port, bad database, TLS
  // scheme and missing host.
  for (const char* url :
       {"redis://u:hunter2@h:99999", "redis://u:hunter2@h/x", "rediss://u:hunter2@h", "redis://u:hunter2@"}) {
    try {
      parse_redis_url(url);
      ADD_FAILURE() << url << " accepted";
    } catch (const QueueError& e) {
      EXPECT_EQ(e.message().find("hunter2"), std::string::npos) << e.message();
    }
  }
}

TEST(RedisUrl, DescribeAddressCarriesNoCredentials) {
  // Credentials and database are dropped, an IPv6 host is bracketed again, and a socket is shown
  // as "unix:" followed by its path.
  EXPECT_EQ(parse_redis_url("redis://u:pw@h:7/1").describe_address(), "h:7");
  EXPECT_EQ(parse_redis_url("redis://[::1]:7").describe_address(), "[::1]:7");
  EXPECT_EQ(parse_redis_url("unix:///tmp/s.sock?pass=pw").describe_address(), "unix:/tmp/s.sock");
}

}  // namespace
}  // namespace tarvel
