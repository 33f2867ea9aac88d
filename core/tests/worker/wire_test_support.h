// Shared pieces of the wire tests: byte helpers, a pipe, and SIGPIPE ignored
// for the whole binary (the library relies on its host doing so).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "model/bytes.h"

namespace tarvel::wire_test {

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Bytes to_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline std::string to_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The text of the JsonError `fn` throws ("<none>" when it throws none).
inline std::string json_error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const JsonError& e) {
    return e.text();
  }
  return "<none>";
}

// Two ends of a pipe, closed on destruction.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

}  // namespace tarvel::wire_test
