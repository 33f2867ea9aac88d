// Frames: how every message between a process that hands out jobs and one
// that runs them travels, in both directions.
//
// Layout (no frame count, no checksum, no other framing):
//
//   header   one JSON value on one line, written compact as an object whose
//            first member is "type" (the message's tag), ended by one line
//            feed (0x0A). A JSON writer escapes line feeds inside strings, so
//            the first line feed ends the header.
//   payload  exactly as many raw bytes as the header declares (see the
//            message families), starting right after the line feed; none
//            when it declares 0.
//   The next frame's header starts right after the payload.
//
// Limits, both held by readers and writers:
//   - a header takes at most kMaxHeaderBytes (65536) bytes, its line feed
//     included: 65535 bytes plus the line feed are read, 65536 bytes without
//     one are refused (HeaderTooLong);
//   - a payload is at most kMaxPayloadBytes (64 MiB) (PayloadTooLarge).
//
// Reading a frame:
//   1. Take bytes up to and including the first line feed, at most 65536.
//      No byte at all: Closed. No line feed within 65536 bytes:
//      HeaderTooLong. The stream ended first: Io "peer closed mid-header".
//   2. Decode the whole line as one document of the family: one JSON value,
//      then only space, tab, line feed or carriage return; nesting of 128
//      levels refused. Any refusal: MalformedHeader with the reader's error.
//   3. A declared count above the limit: PayloadTooLarge, nothing more read.
//      Otherwise fill a buffer of exactly that many bytes (allocated only
//      after the check); the stream ending first: Io "failed to fill whole
//      buffer".
//   The scheduler family's reader may pass a frame over: when its header
//   names no scheduler-message type but reads as a FramePreamble (a "type"
//   text and an optional length under "payload_len", "result_len" or
//   "extra_len"), the declared bytes are read and dropped in fixed-size
//   chunks and the type is returned as Skipped.
//
// Writing a frame: the declared count must equal the payload's size
// (PayloadMismatch); the header is encoded into its own buffer (a text that is
// not valid UTF-8 is MalformedHeader); a header above 65535 bytes is
// HeaderTooLong and a payload above 64 MiB PayloadTooLarge. Any of these
// writes nothing, so the stream stays at a frame boundary. Then header, line
// feed and payload are appended, the buffer flushed into the stream and the
// stream flushed; a failure there is Io, and bytes handed over stay written.
//
// After any error but Skipped the stream is not resynchronised: callers stop
// reading it. The functions keep no state; frames are written whole by one
// thread at a time (callers hold the connection's writer lock).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "model/bytes.h"
#include "worker/byte_stream.h"
#include "worker/executor_message.h"
#include "worker/protocol.h"
#include "worker/protocol_error.h"
#include "worker/scheduler_message.h"

namespace tarvel {

struct ExecutorFrame {
  ExecutorMessage message;
  Bytes payload;
};

struct SchedulerFrame {
  SchedulerMessage message;
  Bytes payload;
};

// A frame read, or the type of one passed over.
struct FrameOrSkipped {
  std::optional<SchedulerFrame> frame;
  std::string skipped_type;  // set when frame is empty
  bool skipped() const noexcept { return !frame.has_value(); }
};

// The least of a header: enough to pass over a frame of an unknown type.
struct FramePreamble {
  std::string type;
  std::optional<uint64_t> payload_len;
};

const JsonRecord<FramePreamble>& frame_preamble_json_record();
// Throws JsonError.
FramePreamble frame_preamble_from_json(std::string_view bytes);

// The next header line, line feed included.
ProtocolResult<std::string> read_frame_header(ByteReader& reader);
ProtocolResult<SchedulerFrame> read_scheduler_frame(ByteReader& reader);
ProtocolResult<FrameOrSkipped> read_scheduler_frame_or_skip(ByteReader& reader);
ProtocolResult<ExecutorFrame> read_executor_frame(ByteReader& reader);

WriteResult write_executor_frame(ByteWriter& writer, const ExecutorMessage& message,
                                 std::span<const uint8_t> payload);
WriteResult write_scheduler_frame(ByteWriter& writer, const SchedulerMessage& message,
                                  std::span<const uint8_t> payload);
inline WriteResult write_executor_frame(ByteWriter& writer, const ExecutorMessage& message) {
  return write_executor_frame(writer, message, {});
}
inline WriteResult write_scheduler_frame(ByteWriter& writer, const SchedulerMessage& message) {
  return write_scheduler_frame(writer, message, {});
}

// For senders of long texts (a traceback, a log line, an error): shortens
// `text`, a text member of `message`, so that the message's header fits
// `budget` bytes. The kept part ends at a UTF-8 character boundary and is
// followed by " [truncated N bytes]", N counting the bytes cut. Returns
// whether the header fits now (false only when the other members alone
// exceed the budget).
bool fit_header_budget(ExecutorMessage& message, std::string& text, size_t budget = kHeaderTextBudget);
bool fit_header_budget(SchedulerMessage& message, std::string& text, size_t budget = kHeaderTextBudget);
// Cuts `text` to at most `max_bytes` (but never below its marker) as above;
// a text within `max_bytes` is left as it is.
void truncate_text(std::string& text, size_t max_bytes);

}  // namespace tarvel
