// A Lua script run on the Redis server by its SHA-1 digest.
//
// The digest is computed once, when the script object is made; scripts are
// meant to live in function-local or namespace-scope constants. The server
// learns a script's text only on demand: RedisConnection::eval sends EVALSHA
// and, when the server answers NOSCRIPT (a fresh or restarted server, or
// after SCRIPT FLUSH), loads the text with SCRIPT LOAD and sends EVALSHA once
// more.
//
// The store's scripts and the rules they are written to live in scripts.h.
//
// Immutable after construction; safe to share across threads.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

class LuaScript {
 public:
  explicit LuaScript(std::string source);

  const std::string& source() const noexcept { return source_; }
  // 40 lower-case hex digits, as the server names the script.
  const std::string& sha1() const noexcept { return sha1_; }

 private:
  std::string source_;
  std::string sha1_;
};

// SHA-1 of the bytes in lower-case hex (the digest form Redis uses for
// scripts).
std::string sha1_hex(std::string_view data);

}  // namespace tarvel
