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
#include <cstdint>
#include <optional>
#include <vector>

#include "worker/byte_stream.h"

namespace tarvel {

// A file descriptor closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

class FdByteReader final : public ByteReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit FdByteReader(int fd) : fd_(fd), buffer_(kBufferSize) {}

  // Every later read that would wait past `deadline` fails with IoError
  // TimedOut instead; nullopt waits without end.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  // Waits without a deadline until a read would not block: bytes are
  // buffered or the descriptor is readable, at its end or failed. A reader
  // that bounds each frame but not the pause between frames calls this,
  // then sets its deadline.
  void wait_for_input();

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

  // A writer over a socket sends with MSG_NOSIGNAL, so a peer that went
  // away fails the write with BrokenPipe even where SIGPIPE is not ignored.
  enum class Target : uint8_t { Stream, Socket };

  explicit FdByteWriter(int fd, Target target = Target::Stream) : fd_(fd), target_(target) {
    buffer_.reserve(kBufferSize);
  }

  // Bytes that do not fit the buffer push it out first; a run at least as
  // large as the buffer goes to the descriptor directly.
  void append(std::string_view bytes) override;
  void flush_buffer() override;
  // A descriptor keeps no buffer of ours: nothing to do.
  void flush_stream() override {}

 private:
  void write_all(std::string_view bytes);

  int fd_;
  Target target_;
  std::string buffer_;
};

}  // namespace tarvel
