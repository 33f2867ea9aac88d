/*
 * Implements the descriptor-backed reader and writer and the holder that closes a descriptor. The
 * reader keeps buffer_[begin_, end_) as bytes read but not yet taken and refills it with a single
 * read; when a deadline is set, it polls first so the wait is bounded. The writer gathers small
 * appends in buffer_ and pushes them out with write_all, which loops over partial writes. Every OS
 * failure other than EINTR becomes an IoFailure through throw_os_error.
 */
#include "worker/fd_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarvel {

namespace {

// EAGAIN and EWOULDBLOCK map to TimedOut, EPIPE maps to BrokenPipe, and any other errno maps to
// Other.
[[noreturn]] void throw_os_error(int error) {
  const auto kind = error == EPIPE                                 ? IoError::Kind::BrokenPipe
                    : error == EAGAIN || error == EWOULDBLOCK ? IoError::Kind::TimedOut
                                                              : IoError::Kind::Other;
  throw IoFailure(kind, std::strerror(error));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The self-move check keeps reset from closing the descriptor that is about to be taken.
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t FdByteReader::read_some(char* dst, size_t n) {
  for (;;) {
    if (deadline_) {
      // Rounding up matters: with 0.4 ms left, poll waits 1 ms instead of 0, so it does not give
      // up before the deadline.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      // Past the deadline, poll still checks once without waiting; the clamp keeps the count
      // within poll's int timeout.
      const int wait = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno);
      }
      if (ready == 0) throw IoFailure(IoError::Kind::TimedOut, "timed out waiting for the peer");
    }
    const ssize_t got = ::read(fd_, dst, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    throw_os_error(errno);
  }
}

void FdByteReader::wait_for_input() {
  if (begin_ != end_) return;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of -1 waits without end. A hangup or error also wakes poll, and the next read
    // reports it.
    const int ready = ::poll(&p, 1, -1);
    if (ready >= 0) return;
    if (errno != EINTR) throw_os_error(errno);
  }
}

bool FdByteReader::refill() {
  // Read first: a read that fails (a deadline, an error) leaves the reader
  // empty rather than holding the previous buffer again.
  const size_t got = read_some(buffer_.data(), buffer_.size());
  begin_ = 0;
  end_ = got;
  return got > 0;
}

size_t FdByteReader::read_until(char delimiter, size_t budget, std::string& out) {
  size_t taken = 0;
  while (taken < budget) {
    // End of stream stops the loop early; fewer than budget bytes with no delimiter at the end
    // tell the caller so.
    if (begin_ == end_ && !refill()) break;
    const size_t span = std::min(budget - taken, end_ - begin_);
    const char* start = buffer_.data() + begin_;
    const void* found = std::memchr(start, delimiter, span);
    // The delimiter is taken too: with "ab\ncd" buffered, "ab\n" goes to out and "cd" stays for
    // the next call.
    const size_t n = found ? static_cast<size_t>(static_cast<const char*>(found) - start) + 1 : span;
    out.append(start, n);
    begin_ += n;
    taken += n;
    if (found) break;
  }
  return taken;
}

void FdByteReader::read_exact(char* dst, size_t n) {
  const size_t buffered = std::min(n, end_ - begin_);
  if (buffered > 0) std::memcpy(dst, buffer_.data() + begin_, buffered);
  begin_ += buffered;
  size_t done = buffered;
  while (done < n) {
    const size_t left = n - done;
    // For example, when 20000 bytes are asked for with 100 buffered, the 100 are copied and the
    // rest is read straight into dst.
    if (left >= buffer_.size()) {
      // Large remainders go straight into the caller's buffer.
      const size_t got = read_some(dst + done, left);
      if (got == 0) throw IoFailure(IoError::Kind::UnexpectedEof, std::string(kFillFailed));
      done += got;
      continue;
    }
    if (!refill()) throw IoFailure(IoError::Kind::UnexpectedEof, std::string(kFillFailed));
    const size_t take = std::min(left, end_ - begin_);
    std::memcpy(dst + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
}

void FdByteWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef MSG_NOSIGNAL
    const ssize_t wrote = target_ == Target::Socket ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                                    : ::write(fd_, bytes.data(), bytes.size());
#else
    const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());  // the socket carries SO_NOSIGPIPE
#endif
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
}

void FdByteWriter::append(std::string_view bytes) {
  // Flushing before the direct write keeps byte order: 100 buffered bytes and then a 9000-byte run
  // are written in that order.
  if (buffer_.size() + bytes.size() > kBufferSize) flush_buffer();
  if (bytes.size() >= kBufferSize) {
    write_all(bytes);
    return;
  }
  buffer_.append(bytes);
}

void FdByteWriter::flush_buffer() {
  // After a failure the stream stands at an unknown place: drop the rest.
  try {
    write_all(buffer_);
  } catch (...) {
    buffer_.clear();
    throw;
  }
  buffer_.clear();
}

}  // namespace tarvel
