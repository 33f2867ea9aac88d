// Frames over a stream: the header and payload limits, ends of stream,
// passing over unknown frames, and the writers' refusals, which write
// nothing. The boundary cases run over memory and over a real pipe.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "wire_test_support.h"
#include "worker/fd_stream.h"
#include "worker/frame_codec.h"

namespace tarvel {
namespace {

using namespace wire_test;
using E = ExecutorMessage;
using S = SchedulerMessage;

// The header of a job split around its payload_len value, so a test can declare any length, the
// limit and one above it included, as plain text.
constexpr std::string_view kJobHead = R"({"type":"job","id":"j1","task_name":"t","payload_len":)";
constexpr std::string_view kJobTail = R"(,"retry_count":0,"max_retries":3,"queue":"q","timeout_ms":1})";

// The whole header line, line feed included; the payload is left to the caller, so the declared
// and the sent byte counts may differ, as the short-payload case needs.
std::string job_header(uint64_t payload_len) {
  return std::string(kJobHead) + std::to_string(payload_len) + std::string(kJobTail) + "\n";
}

// A syntactically valid header line of exactly `size` bytes before its line
// feed: a cancel padded with an unknown member.
std::string padded_cancel(size_t size) {
  const std::string head = R"({"type":"cancel","job_id":"j1","pad":")";
  // The pad takes what is left after the head and the two closing characters (quote and brace), so
  // `size` must exceed the head's length by at least two.
  std::string line = head + std::string(size - head.size() - 2, 'x') + "\"}";
  // Confirms the padding arithmetic: the line without its line feed is exactly `size` bytes, which
  // the limit cases depend on.
  EXPECT_EQ(line.size(), size);
  return line;
}

// Runs `read` over `bytes`, once from memory and once through a pipe fed by
// another thread (which also shows the reader needs no more than the bytes
// of the frames it returns).
template <class Fn>
void over_both(const std::string& bytes, Fn&& read) {
  {
    // Labels any failure in the block with the transport it came from, since each `read` body runs
    // twice.
    SCOPED_TRACE("memory");
    MemoryByteReader reader(bytes);
    // Both runs hand `read` the ByteReader interface, so one lambda body serves the memory and the
    // descriptor reader alike.
    read(static_cast<ByteReader&>(reader));
  }
  {
    SCOPED_TRACE("pipe");
    Pipe pipe;
    // The bytes are written from another thread because a payload near the limit is far more than
    // a pipe holds: written first, it would block with nobody reading.
    std::thread feeder([&] {
      FdByteWriter writer(pipe.write_end);
      try {
        writer.append(bytes);
        writer.flush_buffer();
      } catch (const IoFailure&) {
        // the reader stopped early and closed its end
      }
      // Closing the write end gives the reader its end of stream, which the empty input, the cut
      // header and the short payload cases rely on.
      pipe.close_write();
    });
    FdByteReader reader(pipe.read_end);
    read(static_cast<ByteReader&>(reader));
    // Closing the read end before joining unblocks a feeder still writing when the reader stopped
    // early (its write then fails and is caught above); without it the join could hang.
    pipe.close_read();
    feeder.join();
  }
}

// The text the failure would report, so expectations compare the message a user sees rather than
// only the error kind.
std::string error_text(const ProtocolError& e) {
  return fmt_protocol_error(e);
}

// Tells a peer that left between frames (Closed, no byte read) from one that left inside a header
// (an I/O error of kind UnexpectedEof).
TEST(FrameReader, EndsOfStreamAndHeaderLimit) {
  over_both("", [](ByteReader& r) {
    auto got = read_scheduler_frame(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ProtocolError::Kind::Closed);
    EXPECT_EQ(error_text(got.error()), "peer closed the connection");
  });
  // The executor reader is used here to show the end-of-stream rules are the same for both message
  // families.
  over_both("{", [](ByteReader& r) {
    auto got = read_executor_frame(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().io.kind, IoError::Kind::UnexpectedEof);
    EXPECT_EQ(error_text(got.error()), "protocol I/O error: peer closed mid-header");
  });
  // 65535 bytes plus the line feed: read; the next frame follows intact.
  const std::string longest = padded_cancel(65535) + "\n" + "{\"type\":\"shutdown\"}\n";
  // 65535 bytes of header plus the line feed are accepted; reading the shutdown next proves the
  // reader took exactly the first line and nothing of the second.
  over_both(longest, [](ByteReader& r) {
    auto first = read_scheduler_frame(r);
    ASSERT_TRUE(first.ok()) << error_text(first.error());
    EXPECT_EQ(first.value().message, S{S::Cancel{"j1"}});
    auto second = read_scheduler_frame(r);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value().message, S{S::Shutdown{}});
  });
  // 65536 bytes before the line feed: refused after taking exactly 65536.
  const std::string too_long = padded_cancel(65536) + "\n";
  // Here the header has 65536 bytes before its line feed, one over what the previous case allowed.
  over_both(too_long, [](ByteReader& r) {
    auto got = read_frame_header(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ProtocolError::Kind::HeaderTooLong);
    EXPECT_EQ(error_text(got.error()), "frame header exceeds 65536 bytes");
    std::string rest;
    // Only the line feed is left, so the refused read stopped after the 65536 header bytes rather
    // than discarding the rest of the line.
    r.read_until('\n', 10, rest);
    EXPECT_EQ(rest, "\n");
  });
}

// A carriage return before the line feed is accepted, text after the object is refused, an empty
// line is an unfinished value, and a type of the other family is an unknown variant listing the
// scheduler family's types.
TEST(FrameReader, HeaderLines) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: read as a cancel of j1
  };
  const std::vector<Case> cases = {
      {"{\"type\":\"cancel\",\"job_id\":\"j1\"}\r\n", ""},
      {"{\"type\":\"cancel\",\"job_id\":\"j1\"} {}\n",
       "malformed frame header: trailing characters at line 1 column 33"},
      {"\n", "malformed frame header: EOF while parsing a value at line 2 column 0"},
      {"{\"type\":\"hello\"}\n",
       "malformed frame header: unknown variant `hello`, expected one of `hello_ack`, `job`, `job_steps`, "
       "`step_ack`, `cancel`, `shutdown` at line 1 column 15"},
  };
  // These cases run from memory only: the parse is under test, not the transport.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    MemoryByteReader reader(c.bytes);
    auto got = read_scheduler_frame(reader);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << error_text(got.error());
      EXPECT_EQ(got.value().message, S{S::Cancel{"j1"}});
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, ProtocolError::Kind::MalformedHeader);
      EXPECT_EQ(error_text(got.error()), c.error);
    }
  }
  // A hello_ack is no message of the executor family.
  MemoryByteReader reader("{\"type\":\"hello_ack\",\"scheduler_id\":\"s\",\"protocol_version\":1}\n");
  auto got = read_executor_frame(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ProtocolError::Kind::MalformedHeader);
}

// The limit is kMaxPayloadBytes; the error text below shows its value, 67108864, and the value one
// over it.
TEST(FrameReader, PayloadLimitAndShortPayload) {
  // Exactly the limit is read.
  const std::string at_limit = job_header(kMaxPayloadBytes) + std::string(kMaxPayloadBytes, 'p');
  // On the pipe run this sends the full 64 MiB, which is why over_both feeds from a separate
  // thread.
  over_both(at_limit, [](ByteReader& r) {
    auto got = read_scheduler_frame(r);
    ASSERT_TRUE(got.ok()) << error_text(got.error());
    EXPECT_EQ(got.value().payload.size(), kMaxPayloadBytes);
  });
  // One byte more is refused before any payload byte is read.
  const std::string above = job_header(kMaxPayloadBytes + 1) + "next";
  // The header declares one byte over the limit and is followed by four plain bytes instead of a
  // payload.
  over_both(above, [](ByteReader& r) {
    auto got = read_scheduler_frame(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, ProtocolError::Kind::PayloadTooLarge);
    EXPECT_EQ(error_text(got.error()), "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
    char rest[4];
    // Those four bytes are still there, so the refusal came from the header alone and consumed no
    // payload byte.
    r.read_exact(rest, 4);
    EXPECT_EQ(std::string_view(rest, 4), "next");
  });
  // 10 declared, 4 sent.
  over_both(job_header(10) + "abcd", [](ByteReader& r) {
    auto got = read_scheduler_frame(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().io.kind, IoError::Kind::UnexpectedEof);
    EXPECT_EQ(error_text(got.error()), "protocol I/O error: failed to fill whole buffer");
  });
}

// The success's null result_len means no payload, while the task log's extra_len of 2 is the
// trailing "{}".
TEST(FrameReader, FramesBackToBack) {
  // A success with "result_len" null has no payload: the next byte is the
  // next header. Both frames arrive in one read.
  const std::string bytes =
      "{\"type\":\"success\",\"job_id\":\"j1\",\"result_len\":null,\"task_name\":\"t\",\"wall_time_ns\":1}\n"
      "{\"type\":\"task_log\",\"job_id\":\"j1\",\"task_name\":\"t\",\"level\":\"INFO\",\"message\":\"m\","
      "\"extra_len\":2}\n{}";
  over_both(bytes, [](ByteReader& r) {
    auto first = read_executor_frame(r);
    ASSERT_TRUE(first.ok()) << error_text(first.error());
    EXPECT_EQ(first.value().message, (E{E::Success{"j1", {}, "t", 1, {}}}));
    EXPECT_TRUE(first.value().payload.empty());
    auto second = read_executor_frame(r);
    ASSERT_TRUE(second.ok()) << error_text(second.error());
    EXPECT_EQ(to_text(second.value().payload), "{}");
    // The stream ends right after the last payload, between frames, so this is Closed rather than
    // an UnexpectedEof.
    auto end = read_executor_frame(r);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind, ProtocolError::Kind::Closed);
  });
}

// The skipping reader passes over a type it does not know by its declared length, whether it is
// given as payload_len, result_len or extra_len, in an object or a two-element array; the cancel
// of j2 that follows proves exactly that many bytes were dropped.
TEST(FrameReader, PassesOverUnknownFrames) {
  const std::string next = "{\"type\":\"cancel\",\"job_id\":\"j2\"}\n";
  struct Case {
    std::string header;
    std::string skipped;  // the type passed over, or empty
    std::string error;
  };
  // A known type with a missing member is not passed over: it is refused as a malformed header.
  const std::string malformed_job = "malformed frame header: missing field `id` at line 1 column 14";
  // When the preamble itself is refused (two length members), the error reported is the one of the
  // full message parse; a length over the limit is refused even when skipping.
  const std::vector<Case> cases = {
      {R"({"type":"lease_renew","payload_len":3})", "lease_renew", ""},
      {R"({"result_len":3,"type":"x"})", "x", ""},
      {R"({"type":"x","extra_len":3,"other":[[[]]]})", "x", ""},
      {R"(["x",3])", "x", ""},
      {R"({"type":"hello","executor_id":"e"})", "hello", ""},
      {R"({"type":"x","payload_len":3,"result_len":3})", "",
       "malformed frame header: unknown variant `x`, expected one of `hello_ack`, `job`, `job_steps`, "
       "`step_ack`, `cancel`, `shutdown` at line 1 column 11"},
      {R"({"type":"job"})", "", malformed_job},
      {R"({"type":"x","payload_len":67108865})", "",
       "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
  };
  for (const auto& c : cases) {
    // Every case but hello declares three bytes, so "abc" follows its header; hello declares no
    // length and is passed over with no payload.
    const bool payload = c.skipped != "hello";
    const std::string bytes = c.header + "\n" + (payload ? "abc" : "") + next;
    over_both(bytes, [&](ByteReader& r) {
      // Traced inside the lambda so a failure names both the transport and the header.
      SCOPED_TRACE(c.header);
      auto got = read_scheduler_frame_or_skip(r);
      if (!c.skipped.empty()) {
        ASSERT_TRUE(got.ok()) << error_text(got.error());
        ASSERT_TRUE(got.value().skipped());
        EXPECT_EQ(got.value().skipped_type, c.skipped);
        auto after = read_scheduler_frame_or_skip(r);
        ASSERT_TRUE(after.ok()) << error_text(after.error());
        EXPECT_EQ(after.value().frame->message, S{S::Cancel{"j2"}});
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(error_text(got.error()), c.error);
      }
    });
  }
  // Without pass-over an unknown type is a malformed header.
  MemoryByteReader reader(R"({"type":"lease_renew","payload_len":3})"
                          "\nabc");
  auto got = read_scheduler_frame(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ProtocolError::Kind::MalformedHeader);
}

// The preamble takes the type and one optional length from an object, in any order and ignoring
// other members however nested, or from a [type, length] array; extra_len and result_len count as
// payload_len, so two of them are a duplicate payload_len.
TEST(FramePreambleReader, Forms) {
  struct Case {
    std::string text;
    std::string type;
    std::optional<uint64_t> len;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"other":{"a":[1]},"extra_len":4,"type":"x"})", "x", 4, ""},
      {R"(["x",null])", "x", std::nullopt, ""},
      {R"({"type":"x"})", "x", std::nullopt, ""},
      {R"({"type":"x","type":"y"})", "", {}, "duplicate field `type` at line 1 column 18"},
      {R"({"type":"x","payload_len":1,"payload_len":1})",
       "",
       {},
       "duplicate field `payload_len` at line 1 column 41"},
      {R"({"type":"x","extra_len":1,"result_len":1})",
       "",
       {},
       "duplicate field `payload_len` at line 1 column 38"},
      {R"({"payload_len":1})", "", {}, "missing field `type` at line 1 column 17"},
      {R"(["x"])",
       "",
       {},
       "invalid length 1, expected struct FramePreamble with 2 elements at line 1 column 5"},
      {R"(["x",1,2])", "", {}, "trailing characters at line 1 column 8"},
      {R"("x")", "", {}, "invalid type: string \"x\", expected struct FramePreamble at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      // A null length and a missing length both come back as no length.
      const FramePreamble p = frame_preamble_from_json(c.text);
      EXPECT_EQ(p.type, c.type);
      EXPECT_EQ(p.payload_len, c.len);
    } else {
      // json_error_of gives the text of what the parse threw.
      EXPECT_EQ(json_error_of([&] { frame_preamble_from_json(c.text); }), c.error);
    }
  }
}

TEST(FrameReader, PassOverDropsTheLargestPayloadWithoutHoldingIt) {
  // The whole 64 MiB passes through the reader's fixed chunk; a pipe holds
  // far less at a time, so this also shows it is streamed.
  const std::string bytes = "{\"type\":\"blob\",\"payload_len\":67108864}\n" +
                            std::string(kMaxPayloadBytes, 'b') + "{\"type\":\"shutdown\"}\n";
  over_both(bytes, [](ByteReader& r) {
    // The declared 67108864 bytes are exactly the limit, so passing over is allowed rather than
    // refused as too large.
    auto got = read_scheduler_frame_or_skip(r);
    ASSERT_TRUE(got.ok()) << error_text(got.error());
    EXPECT_EQ(got.value().skipped_type, "blob");
    auto next = read_scheduler_frame_or_skip(r);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.value().frame->message, S{S::Shutdown{}});
  });
}

// The write end stays open and nothing is written, so without the deadline the read would wait
// forever; a deadline of now makes it time out at once.
TEST(FrameReader, ReadDeadline) {
  Pipe pipe;
  FdByteReader reader(pipe.read_end);
  reader.set_deadline(std::chrono::steady_clock::now());
  auto got = read_executor_frame(reader);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().io.kind, IoError::Kind::TimedOut);
  EXPECT_EQ(error_text(got.error()), "protocol I/O error: timed out waiting for the peer");
}

TEST(FrameReader, AReadThatTimedOutLeavesNothingBehind) {
  // A full buffer once read must not be read again after a timed-out refill.
  Pipe pipe;
  FdByteReader reader(pipe.read_end);
  const std::string first = "{\"type\":\"shutdown\"}\n";
  ASSERT_EQ(::write(pipe.write_end, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // This read fills the reader's buffer with exactly the shutdown frame.
  ASSERT_TRUE(read_scheduler_frame(reader).ok());
  reader.set_deadline(std::chrono::steady_clock::now());
  // The refill after the deadline times out; the buffer must not still hold the shutdown
  // afterwards.
  ASSERT_FALSE(read_scheduler_frame(reader).ok());
  const std::string second = "{\"type\":\"cancel\",\"job_id\":\"j2\"}\n";
  ASSERT_EQ(::write(pipe.write_end, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  reader.set_deadline(std::nullopt);
  // With the deadline lifted, the next frame is the cancel of j2, not a second copy of the
  // shutdown.
  auto got = read_scheduler_frame(reader);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().message, (S{S::Cancel{"j2"}}));
}

// A handler installed without SA_RESTART makes a blocked read or write fail
// with EINTR; the descriptor streams must carry on. The blocked thread cannot
// finish until this one feeds or drains the pipe, so it is signalled until
// the handler has run a few times (or it gave up, which fails the test).
TEST(FdStreams, SignalsDoNotBreakBlockedReadsOrWrites) {
  // Static so the captureless handler, which must convert to a plain function pointer, can reach
  // the counter.
  static std::atomic<int> delivered{0};
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = [](int) { delivered.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // Signals the blocked thread every 2 ms until the handler has run five more times or the thread
  // has finished, so a thread that finished early or gave up does not keep it looping.
  auto interrupt = [](std::thread& t, const std::atomic<bool>& finished) {
    const int target = delivered.load() + 5;
    while (delivered.load() < target && !finished.load()) {
      ::pthread_kill(t.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // A job declaring `size` payload bytes, for frames whose payload size the case picks.
  auto job = [](size_t size) { return S{S::Job{"j1", "t", size, 0, 3, "q", 1, {}, {}, {}, {}}}; };
  auto expect_frame = [](const ProtocolResult<SchedulerFrame>& got, const S& message,
                         const std::string& payload) {
    ASSERT_TRUE(got.ok()) << error_text(got.error());
    EXPECT_EQ(got.value().message, message);
    EXPECT_EQ(to_text(got.value().payload), payload);
  };

  // A reader blocked on an empty pipe, with and without a deadline; the
  // frame then fits the pipe, so writing it never waits.
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "read with a deadline" : "read without a deadline");
    const std::string payload(1024, 'p');
    const S message = job(payload.size());
    Pipe pipe;
    std::atomic<bool> finished{false};
    std::optional<ProtocolResult<SchedulerFrame>> got;
    std::thread reader_thread([&] {
      FdByteReader reader(pipe.read_end);
      // The deadline is five minutes off, so only a mishandled interruption could end this read
      // before the frame arrives.
      if (deadline) reader.set_deadline(std::chrono::steady_clock::now() + std::chrono::minutes(5));
      got.emplace(read_scheduler_frame(reader));
      finished = true;
    });
    // The signals come before anything is written, while the reader waits on the empty pipe.
    interrupt(reader_thread, finished);
    FdByteWriter writer(pipe.write_end);
    EXPECT_FALSE(write_scheduler_frame(writer, message, as_bytes(payload)).has_value());
    reader_thread.join();
    ASSERT_TRUE(got.has_value());
    expect_frame(*got, message, payload);
  }

  // A writer blocked on a full pipe; it closes its end when done, so a
  // writer that gave up ends the read here too.
  const std::string payload(1 << 20, 'p');
  const S message = job(payload.size());
  Pipe pipe;
  std::atomic<bool> finished{false};
  WriteResult written;
  std::thread writer_thread([&] {
    FdByteWriter writer(pipe.write_end);
    written = write_scheduler_frame(writer, message, as_bytes(payload));
    finished = true;
    // Closing after the write, failed or not, ends the read below, so a writer that gave up fails
    // the test instead of hanging it.
    pipe.close_write();
  });
  interrupt(writer_thread, finished);
  FdByteReader reader(pipe.read_end);
  expect_frame(read_scheduler_frame(reader), message, payload);
  writer_thread.join();
  // An empty WriteResult is success; a value holds the error.
  EXPECT_FALSE(written.has_value()) << fmt_protocol_error(*written);

  // Restores the handler that was there before, so later tests see the original signal
  // disposition.
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
}

// Each writer compares the payload length the message declares (the job's 3, the step commit's 5,
// zero for messages without a payload) with the bytes supplied, and refuses header text that is
// not valid UTF-8; a refusal leaves both the stream and the writer's buffer empty.
TEST(FrameWriter, PayloadMismatchAndUnwritableTextWriteNothing) {
  struct Case {
    std::function<WriteResult(ByteWriter&)> write;
    std::string error;
  };
  S::Job job{"j1", "t", 3, 0, 3, "q", 1, {}, {}, {}, {}};
  const std::vector<Case> cases = {
      {[&](ByteWriter& w) { return write_scheduler_frame(w, S{job}, as_bytes("ab")); },
       "frame declared 3 payload bytes but 2 were supplied"},
      {[](ByteWriter& w) { return write_scheduler_frame(w, S{S::Cancel{"j1"}}, as_bytes("x")); },
       "frame declared 0 payload bytes but 1 were supplied"},
      {[](ByteWriter& w) {
         return write_executor_frame(w, E{E::StepCommit{"j", 0, "k", StepKind::Run, {}, 5, {}}},
                                     as_bytes("abcd"));
       },
       "frame declared 5 payload bytes but 4 were supplied"},
      {[](ByteWriter& w) { return write_executor_frame(w, E{E::Heartbeat{1}}, as_bytes("x")); },
       "frame declared 0 payload bytes but 1 were supplied"},
      {[](ByteWriter& w) {
         return write_executor_frame(w, E{E::Progress{"j\xff", 1, {}}});
       },
       "malformed frame header: invalid UTF-8 in string"},
  };
  for (const auto& c : cases) {
    MemoryByteWriter writer;
    WriteResult result = c.write(writer);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(error_text(*result), c.error);
    EXPECT_TRUE(writer.stream().empty());
    EXPECT_TRUE(writer.buffered().empty());
  }
}

TEST(FrameWriter, LimitsRefuseBeforeWritingAndTheStreamStaysUsable) {
  // Header sizes are steered through the length of an error text.
  const E::Failure base{"j1", "", 0, 0, "t", 0, false, false, {}};
  // The header size with an empty error text; each plain 'e' added then grows the header by one
  // byte, so failure_of_size(65535) gives a header of exactly 65535 bytes.
  const size_t overhead = encode_executor_header(E{base}).size();
  auto failure_of_size = [&](size_t header_size) {
    E::Failure f = base;
    f.error.assign(header_size - overhead, 'e');
    return E{f};
  };
  Pipe pipe;
  FdByteWriter writer(pipe.write_end);
  std::thread reader_thread;
  std::vector<std::string> read_back;
  // Reads frames until the first error, which is the end of stream once the write end is closed,
  // recording each as type and payload size.
  reader_thread = std::thread([&] {
    FdByteReader reader(pipe.read_end);
    for (;;) {
      auto got = read_executor_frame(reader);
      if (!got.ok()) break;
      read_back.push_back(std::string(executor_message_type(got.value().message)) + ":" +
                          std::to_string(got.value().payload.size()));
    }
  });
  WriteResult longest = write_executor_frame(writer, failure_of_size(65535));
  EXPECT_FALSE(longest.has_value());
  WriteResult too_long = write_executor_frame(writer, failure_of_size(65536));
  ASSERT_TRUE(too_long.has_value());
  EXPECT_EQ(too_long->kind, ProtocolError::Kind::HeaderTooLong);
  // One byte over the limit; the accepted frame below takes its first kMaxPayloadBytes bytes.
  const std::string big(kMaxPayloadBytes + 1, 'r');
  EXPECT_FALSE(write_executor_frame(writer, E{E::Success{"j1", kMaxPayloadBytes, "t", 0, {}}},
                                    as_bytes(std::string_view(big).substr(0, kMaxPayloadBytes)))
                   .has_value());
  WriteResult too_large =
      write_executor_frame(writer, E{E::Success{"j1", kMaxPayloadBytes + 1, "t", 0, {}}}, as_bytes(big));
  ASSERT_TRUE(too_large.has_value());
  EXPECT_EQ(error_text(*too_large), "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
  // A frame written after both refusals must still arrive whole, so the refusals left the stream
  // aligned.
  EXPECT_FALSE(write_executor_frame(writer, E{E::Heartbeat{7}}).has_value());
  pipe.close_write();
  reader_thread.join();
  // Only the three accepted frames arrive: the two refused ones put no byte on the pipe.
  EXPECT_EQ(read_back, (std::vector<std::string>{"failure:0", "success:67108864", "heartbeat:0"}));
}

// With the read end already closed, the write fails as BrokenPipe, carrying the system's text in
// the message.
TEST(FrameWriter, BrokenPipeIsAnIoError) {
  Pipe pipe;
  pipe.close_read();
  FdByteWriter writer(pipe.write_end);
  WriteResult result = write_scheduler_frame(writer, S{S::Shutdown{}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->io.kind, IoError::Kind::BrokenPipe);
  EXPECT_EQ(error_text(*result), "protocol I/O error: Broken pipe");
}

// The handshake errors have texts of their own, built from the two versions or the expected frame
// type.
TEST(ProtocolErrorText, HandshakeVariants) {
  EXPECT_EQ(fmt_protocol_error(ProtocolError::version_mismatch(1, 2)),
            "protocol version mismatch: we speak 1, peer speaks 2");
  EXPECT_EQ(fmt_protocol_error(ProtocolError::unexpected_frame("hello_ack")), "expected a hello_ack frame");
}

// fit_header_budget cuts the given text member until the encoded header fits kHeaderTextBudget,
// ending the text with a marker that counts the bytes cut.
TEST(HeaderBudget, TruncatesAtACharacterBoundaryToFit) {
  // A traceback of multi-byte characters and escapes far beyond the limit.
  std::string traceback;
  while (traceback.size() < 200000) traceback += "\xe2\x82\xac\n\"x";
  E message{E::Failure{"j1", traceback, 1, 3, "t", 5, true, false, "L1"}};
  auto& failure = std::get<E::Failure>(message.value);
  const size_t before = failure.error.size();
  ASSERT_TRUE(fit_header_budget(message, failure.error));
  const std::string header = encode_executor_header(message);
  EXPECT_LE(header.size(), kHeaderTextBudget);
  // The header lands within 100 bytes under the budget, so the cut removes little more than it
  // must.
  EXPECT_GT(header.size(), kHeaderTextBudget - 100);
  const std::string marker = " [truncated ";
  const size_t at = failure.error.rfind(marker);
  ASSERT_NE(at, std::string::npos);
  // The marker counts the original bytes removed: everything from the cut position `at` to the
  // original end.
  EXPECT_EQ(failure.error.substr(at), " [truncated " + std::to_string(before - at) + " bytes]");
  // The text before the marker is the original's prefix, unchanged.
  EXPECT_EQ(failure.error.substr(0, at), traceback.substr(0, at));
  // Still valid UTF-8: it reads back through a frame.
  MemoryByteWriter writer;
  // The cut text must still encode and read back equal, which needs it to be valid UTF-8.
  ASSERT_FALSE(write_executor_frame(writer, message).has_value());
  MemoryByteReader reader(writer.stream());
  auto got = read_executor_frame(reader);
  ASSERT_TRUE(got.ok()) << error_text(got.error());
  EXPECT_EQ(got.value().message, message);

  // Cut points inside a character back off to its start.
  for (size_t max = 25; max < 35; ++max) {
    // Thirty single-byte characters followed by two multi-byte ones, cut to each maximum from 25
    // to 34 bytes.
    std::string text = std::string(10, 'a') + std::string(20, 'a') + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80";
    truncate_text(text, max);
    // The result, marker included, never exceeds the maximum asked for.
    EXPECT_LE(text.size(), max);
    const std::string kept = text.substr(0, text.find(" [truncated"));
    EXPECT_EQ(json_error_of([&] {
                std::string out;
                write_json_string(out, kept);
              }),
              "<none>");
  }
  // A header that fits is left alone; one whose other members exceed the
  // budget cannot be fitted.
  std::string small = "short";
  E fits{E::Progress{"j", 1, {}}};
  // A header already within the budget succeeds with the text untouched.
  EXPECT_TRUE(fit_header_budget(fits, small));
  EXPECT_EQ(small, "short");
  // The first member alone is 70000 bytes, more than the whole budget, so no cut of the message
  // can fit the header and fit_header_budget returns false.
  E::TaskLog log{std::string(70000, 'j'), "t", "INFO", "m", {}, {}};
  E hopeless{log};
  EXPECT_FALSE(fit_header_budget(hopeless, std::get<E::TaskLog>(hopeless.value).message));
}

}  // namespace
}  // namespace tarvel
