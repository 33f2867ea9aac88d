// Byte streams over a file descriptor (a socket, a pipe end, a child's
// standard input or output), each with an 8192-byte buffer.
//
// Reads and writes are retried when a signal interrupts them. A write to a
// pipe or socket whose reader is gone fails with IoError BrokenPipe; that
// needs SIGPIPE ignored, which this library never arranges itself: the host
// process ignores it, and so must any other program that uses these (the
// test binaries included). Neither class owns or closes its descriptor.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "worker/byte_stream.h"

namespace tarvel {

class FdByteReader final : public ByteReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit FdByteReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

  // Every later read that would wait past `deadline` fails with IoError
  // TimedOut instead; nullopt waits without end.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  size_t read_until(char delimiter, size_t budget, std::string& out) override;
  void read_exact(char* dst, size_t n) override;

 private:
  // One read of at most `n` bytes into `dst` (0 at the end of the stream).
  size_t read_some(char* dst, size_t n);
  // Refills the empty buffer; false at the end of the stream.
  bool refill();

  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;  // buffer_[begin_, end_) is read but not yet taken
  size_t end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class FdByteWriter final : public ByteWriter {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit FdByteWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

  // Bytes that do not fit the buffer push it out first; a run at least as
  // large as the buffer goes to the descriptor directly.
  void append(std::string_view bytes) override;
  void flush_buffer() override;
  // A descriptor keeps no buffer of ours: nothing to do.
  void flush_stream() override {}

 private:
  void write_all(std::string_view bytes);

  int fd_;
  std::string buffer_;
};

}  // namespace tarvel
