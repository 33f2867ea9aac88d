// ProtocolError: the one error of every frame read and write, in both
// directions, and the result types the frame functions return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "worker/byte_stream.h"

namespace tarvel {

struct ProtocolError {
  // In declaration order; fmt_protocol_error renders each.
  enum class Kind : uint8_t {
    Io,               // "protocol I/O error: {io.text}"
    Closed,           // "peer closed the connection"
    HeaderTooLong,    // "frame header exceeds 65536 bytes"
    PayloadTooLarge,  // "frame payload of {declared} bytes exceeds the 67108864 byte limit"
    MalformedHeader,  // "malformed frame header: {text}"
    PayloadMismatch,  // "frame declared {declared} payload bytes but {supplied} were supplied"
    VersionMismatch,  // "protocol version mismatch: we speak {ours}, peer speaks {peer}"
    UnexpectedFrame,  // "expected a {text} frame"
  };

  Kind kind = Kind::Closed;
  IoError io;        // Io
  std::string text;  // MalformedHeader: the JSON error's text; UnexpectedFrame: the tag expected
  uint64_t declared = 0;
  uint64_t supplied = 0;
  uint32_t ours = 0;
  uint32_t peer = 0;

  static ProtocolError io_error(IoError error);
  static ProtocolError closed();
  static ProtocolError header_too_long();
  static ProtocolError payload_too_large(uint64_t declared);
  static ProtocolError malformed_header(std::string json_error_text);
  static ProtocolError payload_mismatch(uint64_t declared, uint64_t supplied);
  static ProtocolError version_mismatch(uint32_t ours, uint32_t peer);
  static ProtocolError unexpected_frame(std::string expected_tag);
};

std::string fmt_protocol_error(const ProtocolError& error);

// A value or the ProtocolError that stood in its way.
template <class T>
class [[nodiscard]] ProtocolResult {
 public:
  ProtocolResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ProtocolResult(ProtocolError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const ProtocolError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ProtocolError> v_;
};

// A write's outcome: nothing on success, else the error.
using WriteResult = std::optional<ProtocolError>;

}  // namespace tarvel
