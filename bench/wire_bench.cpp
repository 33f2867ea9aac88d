// Throughput of the frame codec, through memory and through a pipe: job
// frames per second with a 1 KiB payload, and MiB/s with a 16 MiB payload.
// Usage: wire_bench [--frames N] [--large L]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "worker/fd_stream.h"
#include "worker/frame_codec.h"

namespace {

using namespace tarvel;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The id's last group is `i` zero-padded to 12 digits, so for any `i` below 10^12 every id, and
// thus the header, has the same length.
SchedulerMessage job_message(uint64_t i, uint64_t payload_len) {
  SchedulerMessage::Job job;
  job.id = fmt::format("0190f3a2-7c1e-7b6a-9f00-{:012}", i);
  job.task_name = "send_mail";
  job.payload_len = payload_len;
  job.max_retries = 3;
  job.queue = "default";
  job.timeout_ms = 300000;
  job.metadata = R"({"tenant":"acme"})";
  job.lease = "L1";
  return SchedulerMessage{job};
}

// Exits rather than returning, so a codec failure ends the run instead of being timed as a frame.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "wire_bench: {}\n", what);
  std::exit(1);
}

// A WriteResult that tests true carries the failure.
void write_or_die(ByteWriter& w, const SchedulerMessage& m, const Bytes& payload) {
  if (WriteResult r = write_scheduler_frame(w, m, payload)) die(fmt_protocol_error(*r));
}

// Writes `count` frames into memory, then reads them back, in batches.
void through_memory(uint64_t count, uint64_t payload_size, double& write_s, double& read_s) {
  const Bytes payload(payload_size, 'p');
  // Frames go in batches of at most about 64 MiB, with 256 bytes allowed per frame for its header.
  // A 1 KiB payload gives 67108864 / 1280 = 52428 frames, so 200000 frames make three full batches
  // and one of 42716. A 16 MiB payload gives 3 frames per batch. The max with 1 keeps the batch at
  // one frame when a payload exceeds 64 MiB and the quotient is 0.
  const uint64_t batch = std::max<uint64_t>(1, std::min<uint64_t>(count, (64u << 20) / (payload_size + 256)));
  write_s = read_s = 0;
  for (uint64_t done = 0; done < count; done += batch) {
    const uint64_t n = std::min(batch, count - done);
    MemoryByteWriter writer;
    // One message per batch: every frame in a batch is the same, with its id taken from the
    // batch's first index.
    const SchedulerMessage message = job_message(done, payload_size);
    auto start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) write_or_die(writer, message, payload);
    write_s += seconds_since(start);
    // The reader walks the bytes this batch's writer buffered, and only the reads are timed.
    MemoryByteReader reader(writer.stream());
    start = Clock::now();
    for (uint64_t i = 0; i < n; ++i) {
      auto got = read_scheduler_frame(reader);
      if (!got.ok()) die(fmt_protocol_error(got.error()));
    }
    read_s += seconds_since(start);
  }
}

// One thread writes `count` frames into a pipe, this one reads them.
double through_pipe(uint64_t count, uint64_t payload_size) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const Bytes payload(payload_size, 'p');
  // The clock starts before the writer thread exists and stops once the last frame is read. The
  // figure therefore covers writing and reading together, as the pipe's buffer makes each side
  // wait for the other.
  const auto start = Clock::now();
  std::thread writer_thread([&] {
    FdByteWriter writer(fds[1]);
    const SchedulerMessage message = job_message(0, payload_size);
    for (uint64_t i = 0; i < count; ++i) write_or_die(writer, message, payload);
    ::close(fds[1]);
  });
  FdByteReader reader(fds[0]);
  for (uint64_t i = 0; i < count; ++i) {
    auto got = read_scheduler_frame(reader);
    if (!got.ok()) die(fmt_protocol_error(got.error()));
  }
  const double s = seconds_since(start);
  writer_thread.join();
  ::close(fds[0]);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  uint64_t frames = 200000;
  uint64_t large = 32;
  // Flags are read in pairs. An unknown flag is skipped, and so is a last flag with no value after
  // it.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--large") == 0) large = std::strtoull(argv[i + 1], nullptr, 10);
  }
  constexpr uint64_t kSmall = 1024;
  constexpr uint64_t kLarge = 16u << 20;
  const double mib = static_cast<double>(kLarge) / (1 << 20);

  fmt::print("wire codec: job frames (header {} bytes)\n",
             encode_scheduler_header(job_message(0, kSmall)).size());
  double w = 0, r = 0;
  through_memory(frames, kSmall, w, r);
  fmt::print("  memory, 1 KiB payload:  write {:>10.0f} frames/s   read {:>10.0f} frames/s  ({} frames)\n",
             frames / w, frames / r, frames);
  const double p = through_pipe(frames, kSmall);
  fmt::print("  pipe,   1 KiB payload:  {:>10.0f} frames/s written and read  ({} frames)\n", frames / p,
             frames);
  // `w` and `r` are reset inside through_memory, so the 1 KiB timings do not carry over.
  through_memory(large, kLarge, w, r);
  fmt::print("  memory, 16 MiB payload: write {:>8.0f} MiB/s   read {:>8.0f} MiB/s  ({} frames)\n",
             large * mib / w, large * mib / r, large);
  const double lp = through_pipe(large, kLarge);
  fmt::print("  pipe,   16 MiB payload: {:>8.0f} MiB/s written and read  ({} frames)\n", large * mib / lp,
             large);
  return 0;
}
