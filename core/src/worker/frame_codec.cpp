#include "worker/frame_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tarvel {

namespace {

// One document of a family from a header line.
template <class Message, Message (*Decode)(std::string_view)>
ProtocolResult<Message> decode_header(std::string_view line) {
  try {
    return Decode(line);
  } catch (const JsonError& e) {
    return ProtocolError::malformed_header(e.text());
  }
}

// The declared payload, after the limit check.
ProtocolResult<Bytes> read_payload(ByteReader& reader, uint64_t declared) {
  if (declared > kMaxPayloadBytes) return ProtocolError::payload_too_large(declared);
  try {
    Bytes payload(static_cast<size_t>(declared));
    if (declared > 0) reader.read_exact(reinterpret_cast<char*>(payload.data()), payload.size());
    return payload;
  } catch (const IoFailure& e) {
    return ProtocolError::io_error(e.error());
  }
}

template <class Frame, class Message, Message (*Decode)(std::string_view)>
ProtocolResult<Frame> read_frame(ByteReader& reader) {
  ProtocolResult<std::string> header = read_frame_header(reader);
  if (!header) return header.error();
  ProtocolResult<Message> message = decode_header<Message, Decode>(header.value());
  if (!message) return message.error();
  ProtocolResult<Bytes> payload = read_payload(reader, declared_payload_len(message.value()));
  if (!payload) return payload.error();
  return Frame{std::move(message.value()), std::move(payload.value())};
}

template <class Message>
WriteResult write_frame(ByteWriter& writer, const Message& message, std::span<const uint8_t> payload,
                        std::string (*encode)(const Message&)) {
  const uint64_t declared = declared_payload_len(message);
  if (declared != payload.size()) return ProtocolError::payload_mismatch(declared, payload.size());
  std::string header;
  try {
    header = encode(message);
  } catch (const JsonError& e) {
    return ProtocolError::malformed_header(e.text());
  }
  // The peer refuses these and stops reading the stream: refuse them here,
  // before a byte is written, so the stream stays at a frame boundary.
  if (header.size() + 1 > kMaxHeaderBytes) return ProtocolError::header_too_long();
  if (payload.size() > kMaxPayloadBytes) return ProtocolError::payload_too_large(payload.size());
  try {
    header.push_back('\n');
    writer.append(header);
    writer.append(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    writer.flush_buffer();
    writer.flush_stream();
  } catch (const IoFailure& e) {
    return ProtocolError::io_error(e.error());
  }
  return std::nullopt;
}

std::string truncation_marker(size_t cut) {
  return fmt::format(" [truncated {} bytes]", cut);
}

// How many bytes a text byte takes inside a JSON string as written.
size_t escaped_size(unsigned char c) {
  if (c == '"' || c == '\\') return 2;
  if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
  return c < 0x20 ? 6 : 1;
}

// Keeps the first `keep` bytes, backed off to a character start, and marks
// what was cut.
void cut_text(std::string& text, size_t keep) {
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const size_t cut = text.size() - keep;
  text.resize(keep);
  text += truncation_marker(cut);
}

template <class Message>
bool fit_budget(Message& message, std::string& text, size_t budget, std::string (*encode)(const Message&)) {
  size_t header_size = 0;
  try {
    header_size = encode(message).size();
  } catch (const JsonError&) {
    return false;
  }
  if (header_size <= budget) return true;
  size_t text_size = 0;
  for (char c : text) text_size += escaped_size(static_cast<unsigned char>(c));
  // What the other members take, and what is left for the kept text beside
  // the marker (ASCII, written as it stands).
  const size_t others = header_size - text_size;
  const size_t room = others + truncation_marker(text.size()).size();
  const size_t allowed = budget > room ? budget - room : 0;
  size_t keep = 0;
  for (size_t used = 0; keep < text.size(); ++keep) {
    used += escaped_size(static_cast<unsigned char>(text[keep]));
    if (used > allowed) break;
  }
  cut_text(text, keep);
  return room <= budget;
}

}  // namespace

const JsonRecord<FramePreamble>& frame_preamble_json_record() {
  static const JsonRecord<FramePreamble> record(
      "FramePreamble",
      {
          json_field<&FramePreamble::type>("type"),
          json_field<&FramePreamble::payload_len>("payload_len").also_named("result_len", "extra_len"),
      });
  return record;
}

FramePreamble frame_preamble_from_json(std::string_view bytes) {
  return read_json_record(bytes, frame_preamble_json_record());
}

ProtocolResult<std::string> read_frame_header(ByteReader& reader) {
  std::string line;
  try {
    reader.read_until('\n', kMaxHeaderBytes, line);
  } catch (const IoFailure& e) {
    return ProtocolError::io_error(e.error());
  }
  if (line.empty()) return ProtocolError::closed();
  if (line.back() == '\n') return line;
  if (line.size() >= kMaxHeaderBytes) return ProtocolError::header_too_long();
  return ProtocolError::io_error({IoError::Kind::UnexpectedEof, std::string(kClosedMidHeader)});
}

ProtocolResult<SchedulerFrame> read_scheduler_frame(ByteReader& reader) {
  return read_frame<SchedulerFrame, SchedulerMessage, &scheduler_message_from_json>(reader);
}

ProtocolResult<ExecutorFrame> read_executor_frame(ByteReader& reader) {
  return read_frame<ExecutorFrame, ExecutorMessage, &executor_message_from_json>(reader);
}

ProtocolResult<FrameOrSkipped> read_scheduler_frame_or_skip(ByteReader& reader) {
  ProtocolResult<std::string> header = read_frame_header(reader);
  if (!header) return header.error();
  ProtocolResult<SchedulerMessage> message =
      decode_header<SchedulerMessage, &scheduler_message_from_json>(header.value());
  if (message) {
    ProtocolResult<Bytes> payload = read_payload(reader, declared_payload_len(message.value()));
    if (!payload) return payload.error();
    return FrameOrSkipped{SchedulerFrame{std::move(message.value()), std::move(payload.value())}, {}};
  }
  // A header that names one of our types but does not decode stays an
  // error: passing over it would lose a job or an answer silently.
  std::optional<FramePreamble> preamble;
  try {
    preamble = frame_preamble_from_json(header.value());
  } catch (const JsonError&) {
    return message.error();
  }
  if (scheduler_message_json_table().find(preamble->type) >= 0) return message.error();
  const uint64_t declared = preamble->payload_len.value_or(0);
  if (declared > kMaxPayloadBytes) return ProtocolError::payload_too_large(declared);
  try {
    reader.discard_exact(declared);
  } catch (const IoFailure& e) {
    return ProtocolError::io_error(e.error());
  }
  return FrameOrSkipped{std::nullopt, std::move(preamble->type)};
}

WriteResult write_executor_frame(ByteWriter& writer, const ExecutorMessage& message,
                                 std::span<const uint8_t> payload) {
  return write_frame(writer, message, payload, &encode_executor_header);
}

WriteResult write_scheduler_frame(ByteWriter& writer, const SchedulerMessage& message,
                                  std::span<const uint8_t> payload) {
  return write_frame(writer, message, payload, &encode_scheduler_header);
}

void truncate_text(std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return;
  // The marker's length with the largest count it can carry bounds the room
  // it needs; the count actually written is never longer.
  const size_t room = truncation_marker(text.size()).size();
  cut_text(text, max_bytes > room ? max_bytes - room : 0);
}

bool fit_header_budget(ExecutorMessage& message, std::string& text, size_t budget) {
  return fit_budget(message, text, budget, &encode_executor_header);
}

bool fit_header_budget(SchedulerMessage& message, std::string& text, size_t budget) {
  return fit_budget(message, text, budget, &encode_scheduler_header);
}

}  // namespace tarvel
