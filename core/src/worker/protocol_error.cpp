/*
 * Builds each ProtocolError kind through a factory that sets only the fields its message uses, and
 * renders any error as a one-line message. Fields a kind does not use keep their zero or empty
 * defaults.
 */
#include "worker/protocol_error.h"

#include <fmt/format.h>

#include "worker/protocol.h"

namespace tarvel {

ProtocolError ProtocolError::io_error(IoError error) {
  ProtocolError e;
  e.kind = Kind::Io;
  e.io = std::move(error);
  return e;
}
ProtocolError ProtocolError::closed() {
  // Relies on the default kind being Closed, so a value-initialised error is this one.
  return ProtocolError{};
}
ProtocolError ProtocolError::header_too_long() {
  ProtocolError e;
  e.kind = Kind::HeaderTooLong;
  return e;
}
ProtocolError ProtocolError::payload_too_large(uint64_t declared) {
  ProtocolError e;
  e.kind = Kind::PayloadTooLarge;
  e.declared = declared;
  return e;
}
ProtocolError ProtocolError::malformed_header(std::string json_error_text) {
  ProtocolError e;
  e.kind = Kind::MalformedHeader;
  e.text = std::move(json_error_text);
  return e;
}
ProtocolError ProtocolError::payload_mismatch(uint64_t declared, uint64_t supplied) {
  ProtocolError e;
  e.kind = Kind::PayloadMismatch;
  // Both sizes are kept so that the message can show how far the supplied payload fell short of,
  // or went past, the declared one.
  e.declared = declared;
  e.supplied = supplied;
  return e;
}
ProtocolError ProtocolError::version_mismatch(uint32_t ours, uint32_t peer) {
  ProtocolError e;
  e.kind = Kind::VersionMismatch;
  e.ours = ours;
  e.peer = peer;
  return e;
}
ProtocolError ProtocolError::unexpected_frame(std::string expected_tag) {
  ProtocolError e;
  e.kind = Kind::UnexpectedFrame;
  e.text = std::move(expected_tag);
  return e;
}

std::string fmt_protocol_error(const ProtocolError& e) {
  using K = ProtocolError::Kind;
  switch (e.kind) {
    case K::Io:
      return fmt::format("protocol I/O error: {}", e.io.text);
    case K::Closed:
      return "peer closed the connection";
    case K::HeaderTooLong:
      // The limits are printed from the protocol.h constants, so changing a limit changes the
      // message with it.
      return fmt::format("frame header exceeds {} bytes", kMaxHeaderBytes);
    case K::PayloadTooLarge:
      return fmt::format("frame payload of {} bytes exceeds the {} byte limit", e.declared, kMaxPayloadBytes);
    case K::MalformedHeader:
      return fmt::format("malformed frame header: {}", e.text);
    case K::PayloadMismatch:
      return fmt::format("frame declared {} payload bytes but {} were supplied", e.declared, e.supplied);
    case K::VersionMismatch:
      return fmt::format("protocol version mismatch: we speak {}, peer speaks {}", e.ours, e.peer);
    case K::UnexpectedFrame:
      return fmt::format("expected a {} frame", e.text);
  }
  // Reached only by a kind value outside the enumerators, such as one produced by an out-of-range
  // cast.
  return "unknown protocol error";
}

}  // namespace tarvel
