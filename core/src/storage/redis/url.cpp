#include "storage/redis/url.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "common/error.h"

namespace tarvel {
namespace {

[[noreturn]] void refuse(std::string_view description) {
  throw QueueError::config(fmt::format("Redis connection error: {}", description));
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (s.size() - i < 3 || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) {
      refuse("invalid URL: invalid percent-encoding");
    }
    out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
    i += 2;
  }
  return out;
}

// A database number: decimal digits within the server's int range.
int64_t parse_database(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) refuse("invalid URL: invalid database number");
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') refuse("invalid URL: invalid database number");
    v = v * 10 + (c - '0');
  }
  if (v > std::numeric_limits<int32_t>::max()) refuse("invalid URL: invalid database number");
  return v;
}

uint16_t parse_port(std::string_view digits) {
  if (digits.empty()) return kDefaultRedisPort;  // "host:" means the default port
  if (digits.size() > 5) refuse("invalid URL: invalid port number");
  uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') refuse("invalid URL: invalid port number");
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) refuse("invalid URL: invalid port number");
  return static_cast<uint16_t>(v);
}

// Splits "user:password" (already cut out of the authority) into settings.
void read_userinfo(std::string_view userinfo, RedisSettings& s) {
  size_t colon = userinfo.find(':');
  std::string user = percent_decode(userinfo.substr(0, colon));
  if (!user.empty()) s.username = std::move(user);
  if (colon != std::string_view::npos) {
    std::string pass = percent_decode(userinfo.substr(colon + 1));
    if (!pass.empty()) s.password = std::move(pass);
  }
}

// The URL after "scheme:" without its fragment, cut into parts.
struct UrlParts {
  bool has_authority = false;
  std::string_view authority;
  std::string_view path;
  std::string_view query;
};

UrlParts split_rest(std::string_view rest) {
  UrlParts p;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    p.has_authority = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    p.authority = rest.substr(0, slash);
    p.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else {
    p.path = rest;
  }
  return p;
}

RedisSettings parse_tcp(const UrlParts& p, std::string_view scheme) {
  if (!p.has_authority) refuse(fmt::format("invalid URL: expected '//' after '{}:'", scheme));
  RedisSettings s;
  s.transport = RedisSettings::Transport::Tcp;
  std::string_view hostport = p.authority;
  if (size_t at = hostport.rfind('@'); at != std::string_view::npos) {
    read_userinfo(hostport.substr(0, at), s);
    hostport.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) refuse("invalid URL: unterminated '[' in host");
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') refuse("invalid URL: invalid port number");
      port = after.substr(1);
    }
  } else {
    size_t colon = hostport.find(':');
    host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (host.empty()) refuse("invalid URL: missing host name");
  s.host = percent_decode(host);
  s.port = parse_port(port);
  if (!p.path.empty() && p.path != "/") s.database = parse_database(p.path.substr(1));
  return s;
}

RedisSettings parse_unix(const UrlParts& p) {
  if (p.has_authority && !p.authority.empty() && lower_ascii(p.authority) != "localhost") {
    refuse("invalid URL: a socket URL takes no host name");
  }
  RedisSettings s;
  s.transport = RedisSettings::Transport::Unix;
  s.socket_path = percent_decode(p.path);
  if (s.socket_path.empty()) refuse("invalid URL: missing socket path");
  std::string_view q = p.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (name == "db") {
      s.database = parse_database(percent_decode(value));
    } else if (name == "user") {
      std::string user = percent_decode(value);
      if (!user.empty()) s.username = std::move(user);
    } else if (name == "pass") {
      std::string pass = percent_decode(value);
      if (!pass.empty()) s.password = std::move(pass);
    }
  }
  return s;
}

}  // namespace

std::string RedisSettings::describe_address() const {
  if (transport == Transport::Unix) return fmt::format("unix:{}", socket_path);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

RedisSettings parse_redis_url(std::string_view url) {
  if (url.empty()) refuse("invalid URL: the URL is empty");
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      refuse("invalid URL: it contains a blank or a control character");
    }
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(url[0])) == 0) {
    refuse("invalid URL: no scheme (expected redis://host:port/db or unix:///path)");
  }
  std::string_view raw_scheme = url.substr(0, colon);
  for (char c : raw_scheme) {
    if (!is_scheme_char(c)) {
      refuse("invalid URL: no scheme (expected redis://host:port/db or unix:///path)");
    }
  }
  std::string scheme = lower_ascii(raw_scheme);
  UrlParts parts = split_rest(url.substr(colon + 1));
  if (scheme == "redis" || scheme == "valkey") return parse_tcp(parts, scheme);
  if (scheme == "unix" || scheme == "redis+unix" || scheme == "valkey+unix") {
    return parse_unix(parts);
  }
  if (scheme == "rediss" || scheme == "valkeys") {
    refuse(fmt::format("{}:// is a TLS address, and this client makes plain connections only", scheme));
  }
  refuse(fmt::format(
      "'{}' is not a Redis URL scheme (expected redis, valkey, unix, redis+unix or valkey+unix)", scheme));
}

}  // namespace tarvel
