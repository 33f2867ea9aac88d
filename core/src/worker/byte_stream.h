// The two small interfaces the frame functions read from and write to, and
// their in-memory implementations (fd_stream.h has the ones over a file
// descriptor).
//
// A reader offers what the frame reader needs and nothing more: the bytes up
// to a delimiter within a budget (so a header is never held beyond its
// limit), an exact fill, and an exact drop that never holds the dropped bytes
// all at once. A writer is a buffer in front of a stream: append, push the
// buffer into the stream, flush the stream itself.
//
// Implementations throw IoFailure for every failure; the frame functions turn
// it into ProtocolError Io. None of them is safe to share between threads
// without a lock held around whole frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace tarvel {

// What went wrong on a stream, and the text ProtocolError Io quotes.
struct IoError {
  enum class Kind : uint8_t {
    UnexpectedEof,  // the stream ended inside a header or a payload
    TimedOut,       // a read deadline passed
    BrokenPipe,     // the reading side went away
    Other,          // any other operating-system error
  };
  Kind kind = Kind::Other;
  std::string text;
};

class IoFailure : public std::exception {
 public:
  explicit IoFailure(IoError error) : error_(std::move(error)) {}
  IoFailure(IoError::Kind kind, std::string text) : error_{kind, std::move(text)} {}
  const IoError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return error_.text.c_str(); }

 private:
  IoError error_;
};

// The texts of the two ends of a stream inside a frame.
inline constexpr std::string_view kClosedMidHeader = "peer closed mid-header";
inline constexpr std::string_view kFillFailed = "failed to fill whole buffer";

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Appends to `out` the bytes up to and including the first `delimiter`,
  // taking at most `budget` bytes; fewer when the stream ends first (0 at its
  // end). Later bytes stay in the reader. Returns the count taken.
  virtual size_t read_until(char delimiter, size_t budget, std::string& out) = 0;
  // Fills exactly `n` bytes; when the stream ends first, throws
  // IoFailure(UnexpectedEof, kFillFailed).
  virtual void read_exact(char* dst, size_t n) = 0;
  // Reads and drops exactly `n` bytes through a fixed-size buffer.
  virtual void discard_exact(uint64_t n);

  static constexpr size_t kDiscardChunk = 8192;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual void append(std::string_view bytes) = 0;
  // Pushes the buffered bytes into the stream.
  virtual void flush_buffer() = 0;
  // Flushes the stream itself.
  virtual void flush_stream() = 0;
};

// Reads a byte string held in memory; the string must outlive the reader.
class MemoryByteReader final : public ByteReader {
 public:
  explicit MemoryByteReader(std::string_view bytes) : bytes_(bytes) {}
  size_t read_until(char delimiter, size_t budget, std::string& out) override;
  void read_exact(char* dst, size_t n) override;
  // Bytes not read yet.
  size_t remaining() const noexcept { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Collects what is written: the buffer moves into stream() on flush_buffer().
class MemoryByteWriter final : public ByteWriter {
 public:
  void append(std::string_view bytes) override { buffer_.append(bytes); }
  void flush_buffer() override;
  void flush_stream() override { ++stream_flushes_; }

  const std::string& stream() const noexcept { return stream_; }
  const std::string& buffered() const noexcept { return buffer_; }
  size_t stream_flushes() const noexcept { return stream_flushes_; }

 private:
  std::string buffer_;
  std::string stream_;
  size_t stream_flushes_ = 0;
};

}  // namespace tarvel
