/*
 * Implements the default exact drop for any reader, plus the in-memory reader and writer. The
 * reader advances a position over the viewed bytes. The writer moves its buffer into the collected
 * stream on each buffer flush.
 */
#include "worker/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace tarvel {

void ByteReader::discard_exact(uint64_t n) {
  char chunk[kDiscardChunk];
  while (n > 0) {
    // Drops in pieces of at most kDiscardChunk bytes; a stream that ends early throws from
    // read_exact.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof chunk));
    read_exact(chunk, take);
    n -= take;
  }
}

size_t MemoryByteReader::read_until(char delimiter, size_t budget, std::string& out) {
  const size_t span = std::min(budget, remaining());
  const char* start = bytes_.data() + pos_;
  const void* found = span > 0 ? std::memchr(start, delimiter, span) : nullptr;
  // A delimiter at offset k takes k+1 bytes, delimiter included; with none found the whole span
  // goes, e.g. budget 4 over "abcdef" takes "abcd".
  const size_t taken = found ? static_cast<size_t>(static_cast<const char*>(found) - start) + 1 : span;
  out.append(start, taken);
  pos_ += taken;
  return taken;
}

void MemoryByteReader::read_exact(char* dst, size_t n) {
  if (n > remaining()) {
    // The reader is left at the end, so later reads see an empty stream.
    pos_ = bytes_.size();
    throw IoFailure(IoError::Kind::UnexpectedEof, std::string(kFillFailed));
  }
  if (n > 0) std::memcpy(dst, bytes_.data() + pos_, n);
  pos_ += n;
}

void MemoryByteWriter::flush_buffer() {
  stream_.append(buffer_);
  buffer_.clear();
}

}  // namespace tarvel
