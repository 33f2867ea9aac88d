// Seeded random mutation of frames: golden and random valid frames, bit
// flips, insertions, deletions, truncation, splices, edited lengths and deep
// nesting, fed to every frame reader and to the snapshot-entry reader.
//
// Each read must give a frame or a ProtocolError (no other exception), must
// allocate no block above the payload limit, and every header it accepts must
// encode to a text that reads back the same. Random valid messages must
// round-trip whole.
//
// The seed is printed; TARVEL_WIRE_MUTATION_SEED replays one and
// TARVEL_WIRE_MUTATION_ROUNDS runs longer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "wire_test_support.h"
#include "worker/frame_codec.h"
#include "worker/snapshot_entry.h"

// The largest single block asked for while `g_watching`: the readers must
// never be talked into allocating beyond the frame limits.
namespace {
// Recording happens only while this is set, so the pool building and the 64 round-trip frames
// before the fuzzing loop are not counted; the test switches it on just around that loop.
std::atomic<bool> g_watching{false};
// Relaxed atomics are enough, since only the final maximum is read, once the loop has ended on the
// same thread.
std::atomic<size_t> g_largest{0};
}  // namespace

// Kept out of line: inlined into a caller, a delete that frees what this
// new took from malloc looks to the compiler like a mismatched pair.
[[gnu::noinline]] void* operator new(size_t n) {
  if (g_watching.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed compare_exchange_weak reloads `seen` with the current maximum, so the loop retries
    // only while n is still larger. For example, with seen 40, a request of 100 stores 100, while
    // a request of 30 leaves at once.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, which would look like exhaustion, so a zero-byte request asks for
  // one byte; operator new must hand back a usable non-null pointer even for size zero.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer uses it): left to the
// library, its block would come from the sanitizer's new and go back
// through the free above.
[[gnu::noinline]] void* operator new(size_t n, const std::nothrow_t&) noexcept {
  // This form does not update g_largest, and on failure it returns null instead of throwing, as
  // the nothrow contract requires.
  return std::malloc(n ? n : 1);
}
// Both deletes hand the block to free, matching the malloc in both forms of new; the sized form
// ignores its size.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace tarvel {
namespace {

using namespace wire_test;
using E = ExecutorMessage;
using S = SchedulerMessage;

// All randomness comes from one mt19937_64 seeded with the printed seed. The same seed with the
// same order of calls therefore reproduces every message, payload and mutation, and any change to
// the order of draws changes all later ones.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Returns a uniform value in [0, n). n == 0 yields 0 without drawing, because the range 0..n-1
  // would wrap round to the full 64-bit span.
  uint64_t below(uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  std::string text() {
    static const std::vector<std::string> pieces = {
        "a", "j1", "\"", "\\",  "\n", "\t", "\x01", "/", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        " ", "{",  "]",  "type"};
    std::string s;
    // Joins zero to five pieces, so the empty string comes up too. The pieces mix quotes,
    // backslashes, control characters and JSON punctuation to exercise escaping in every string
    // field.
    for (uint64_t i = below(6); i > 0; --i) s += pieces[below(pieces.size())];
    return s;
  }
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }
  std::vector<std::string> texts() {
    std::vector<std::string> v;
    // Zero to two strings, so empty lists are frequent.
    for (uint64_t i = below(3); i > 0; --i) v.push_back(text());
    return v;
  }
  template <class I>
  I integer() {
    // Each of minimum, maximum, zero and a truncated raw 64-bit draw has chance one in four, so
    // boundary values reach the encoders far more often than uniform draws would.
    switch (below(4)) {
      case 0:
        return std::numeric_limits<I>::min();
      case 1:
        return std::numeric_limits<I>::max();
      case 2:
        return I{0};
      default:
        return static_cast<I>(rng_());
    }
  }
  std::optional<int64_t> maybe_i64() { return coin() ? std::optional(integer<int64_t>()) : std::nullopt; }
  // Gives 0 to 5 for the length fields, which keeps the payloads built from them small.
  uint64_t length() { return below(6); }

  E executor_message() {
    // Cases 0 to 7 and the default (8) give each of the nine variants a one-in-nine chance.
    switch (below(9)) {
      case 0:
        return E{E::Hello{text(), text(), text(), texts(), integer<uint32_t>(), integer<uint32_t>(), texts(),
                          maybe_text()}};
      case 1:
        return E{E::Heartbeat{integer<uint32_t>()}};
      case 2:
        return E{E::Progress{text(), integer<int32_t>(), maybe_text()}};
      case 3:
        return E{E::TaskLog{text(), text(), text(), text(), coin() ? std::optional(length()) : std::nullopt,
                            maybe_text()}};
      case 4:
        return E{E::Success{text(), coin() ? std::optional(length()) : std::nullopt, text(),
                            integer<int64_t>(), maybe_text()}};
      case 5:
        return E{E::Failure{text(), text(), integer<int32_t>(), integer<int32_t>(), text(),
                            integer<int64_t>(), coin(), coin(), maybe_text()}};
      case 6:
        return E{E::Cancelled{text(), text(), integer<int64_t>(), maybe_text()}};
      case 7:
        return E{E::StepCommit{text(), integer<int32_t>(), text(), coin() ? StepKind::Run : StepKind::Sleep,
                               maybe_i64(), length(), maybe_text()}};
      default:
        return E{E::Slept{text(), text(), integer<int64_t>(), integer<int64_t>(), maybe_text()}};
    }
  }

  S scheduler_message() {
    switch (below(6)) {
      case 0:
        return S{S::HelloAck{text(), integer<uint32_t>(), texts()}};
      case 1:
        return S{S::Job{text(), text(), length(), integer<int32_t>(), integer<int32_t>(), text(),
                        integer<int64_t>(), maybe_text(), texts(), maybe_text(), maybe_text()}};
      case 2:
        return S{S::JobSteps{text(), length()}};
      case 3: {
        std::optional<StepFailureClass> failure;
        // The class is cast from 0, 1 or 2, and it is set only half the time.
        if (coin()) failure = static_cast<StepFailureClass>(below(3));
        return S{S::StepAck{text(), integer<int32_t>(), coin(), coin(), maybe_i64(), maybe_text(), failure}};
      }
      case 4:
        return S{S::Cancel{text()}};
      default:
        return S{S::Shutdown{}};
    }
  }

  std::vector<SnapshotEntry> entries() {
    std::vector<SnapshotEntry> v;
    for (uint64_t i = below(3); i > 0; --i) {
      v.push_back(SnapshotEntry{integer<int32_t>(), text(), coin() ? StepKind::Run : StepKind::Sleep,
                                coin() ? std::optional(integer<uint64_t>()) : std::nullopt, maybe_i64(),
                                integer<int64_t>()});
    }
    return v;
  }

  std::string payload(uint64_t n) {
    std::string p;
    // Each byte is drawn over all 256 values, NUL included.
    for (uint64_t i = 0; i < n; ++i) p.push_back(static_cast<char>(below(256)));
    return p;
  }

  // Applies one to three edits in sequence, each picked from seven kinds. s is taken by value, so
  // the pool entry it came from stays intact for later rounds.
  std::string mutate(std::string s, const std::vector<std::string>& pool) {
    for (uint64_t rounds = 1 + below(3); rounds > 0; --rounds) {
      // For an empty string, at is 0, which keeps insert, erase and resize in range. Otherwise it
      // is a valid index, so a truncation always removes at least one byte.
      const size_t at = s.empty() ? 0 : below(s.size());
      switch (below(7)) {
        case 0:  // bit flip
          if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << below(8)));
          break;
        case 1: {  // insertion
          static const std::string bytes = "\n\r{}[]\",:\\0-9eE.ntfu \x80\xff";
          s.insert(at, 1, bytes[below(bytes.size())]);
          break;
        }
        case 2:  // deletion
          // erase clamps the count at the string end, so asking to delete 4 bytes from the last
          // position removes one.
          s.erase(at, 1 + below(4));
          break;
        case 3:  // truncation
          s.resize(at);
          break;
        case 4: {  // splice with another input
          const std::string& other = pool[below(pool.size())];
          // Keeps s before at and appends the tail of another pool entry from a random start, so
          // the join can fall in the middle of a token.
          s = s.substr(0, at) + other.substr(other.empty() ? 0 : below(other.size()));
          break;
        }
        case 5: {  // edited length
          // Only the first "_len": key is edited. start skips the 6-character marker. Given
          // "payload_len":12, the scan stops at the comma and may produce "payload_len":-1, for
          // example.
          const size_t len = s.find("_len\":");
          if (len == std::string::npos) break;
          const size_t start = len + 6;
          size_t end = start;
          while (end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == 'l' || s[end] == 'u'))
            ++end;
          // Includes negatives, null, a float, an exponent, and values at and one past the 64-bit
          // unsigned maximum.
          static const std::vector<std::string> values = {
              "0",  "1",    "7",   "99999", "67108865", "18446744073709551615", "18446744073709551616",
              "-1", "null", "1.0", "1e2"};
          s.replace(start, end - start, values[below(values.size())]);
          break;
        }
        default: {  // deep nesting
          // Inserts 100 to 159 opening brackets of one kind, closed half the time by the same
          // number of ']'. After a '{' run, those closers do not match.
          const size_t depth = 100 + below(60);
          s.insert(at, std::string(depth, coin() ? '[' : '{') + std::string(below(2) ? depth : 0, ']'));
          break;
        }
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// The header must decode to an equal message and then re-encode to the identical text. Any header
// a reader accepts, even a mutated one, thus reaches a fixed point after one encode.
template <class Message, Message (*Decode)(std::string_view), std::string (*Encode)(const Message&)>
void check_reencodes(const Message& message) {
  const std::string header = Encode(message);
  const Message again = Decode(header);
  EXPECT_EQ(again, message) << header;
  EXPECT_EQ(Encode(again), header);
}

// Every reader over one input; at most a few frames each.
void feed(const std::string& input) {
  // Splices and appended entries can put several frames in one input; this bounds how many each
  // reader pulls.
  constexpr int kMaxFrames = 8;
  // Reader errors come back as not-ok results and snapshot JSON errors are caught inside. Any
  // std::exception reaching the outer catch is therefore a failure, and it is reported with the
  // input that caused it.
  try {
    {
      MemoryByteReader r(input);
      for (int i = 0; i < kMaxFrames; ++i) {
        auto got = read_scheduler_frame(r);
        // Each reader stops at its first error.
        if (!got.ok()) break;
        check_reencodes<S, &scheduler_message_from_json, &encode_scheduler_header>(got.value().message);
      }
    }
    {
      MemoryByteReader r(input);
      for (int i = 0; i < kMaxFrames; ++i) {
        auto got = read_scheduler_frame_or_skip(r);
        if (!got.ok()) break;
        // A skipped result carries no frame to re-encode.
        if (!got.value().skipped()) {
          check_reencodes<S, &scheduler_message_from_json, &encode_scheduler_header>(
              got.value().frame->message);
        }
      }
    }
    {
      MemoryByteReader r(input);
      for (int i = 0; i < kMaxFrames; ++i) {
        auto got = read_executor_frame(r);
        if (!got.ok()) break;
        check_reencodes<E, &executor_message_from_json, &encode_executor_header>(got.value().message);
      }
    }
    for (std::string_view text :
         {std::string_view(input), std::string_view(input).substr(0, input.find('\n'))}) {
      std::vector<SnapshotEntry> entries;
      try {
        entries = snapshot_entries_from_json(text);
      } catch (const JsonError&) {
        continue;
      }
      std::string line;
      // Accepted entries must survive a write and a read unchanged.
      write_snapshot_entries(entries, line);
      EXPECT_EQ(snapshot_entries_from_json(line), entries) << line;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what() << "\ninput: " << input;
  }
}

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  // An unset or empty variable falls back. strtoull yields 0 for non-numeric text, so a bad rounds
  // value runs no rounds.
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(WireMutation, ReadersSurviveMutatedFrames) {
  // Without an override, random_device seeds a fresh run each time. The seed is printed and
  // recorded in the test properties so a failing run can be replayed.
  const uint64_t seed = env_number("TARVEL_WIRE_MUTATION_SEED", std::random_device{}());
  const uint64_t rounds = env_number("TARVEL_WIRE_MUTATION_ROUNDS", 20000);
  std::cout << "mutation seed: " << seed << " (TARVEL_WIRE_MUTATION_SEED), rounds: " << rounds << std::endl;
  RecordProperty("seed", std::to_string(seed));
  Generator gen(seed);

  // These are hand-written object and array headers, payload bytes after the newline, a second
  // frame glued after a payload, and a snapshot line. They serve both as mutation bases and as
  // splice donors.
  std::vector<std::string> pool = {
      "{\"type\":\"heartbeat\",\"free_slots\":2}\n",
      "{\"type\":\"job\",\"id\":\"j1\",\"task_name\":\"send_mail\",\"payload_len\":12,\"retry_count\":0,"
      "\"max_retries\":3,\"queue\":\"default\",\"timeout_ms\":300000,\"namespace\":null,"
      "\"disabled_middleware\":[],\"metadata\":null,\"lease\":\"L1\"}\nhello world!",
      "{\"type\":\"step_ack\",\"job_id\":\"j1\",\"seq\":1,\"ok\":false,\"already\":false,\"failure\":{"
      "\"permanent\":"
      "{}}}\n",
      "[\"step_commit\",\"j1\",0,\"k\",{\"sleep\":null},null,2]\nab",
      "{\"type\":\"unknown\",\"result_len\":3}\nabc{\"type\":\"shutdown\"}\n",
      "[{\"seq\":0,\"step_key\":\"fetch\",\"kind\":\"run\",\"result_len\":5,\"wake_at\":null,\"created_at\":"
      "1}]\n",
  };
  // Each pass adds three entries, so the pool grows from 6 to 198 entries before mutation starts.
  for (int i = 0; i < 64; ++i) {
    // Random valid frames, which must round-trip whole.
    MemoryByteWriter writer;
    E e = gen.executor_message();
    // The payload is sized to the length the message declares, since the frame carries exactly
    // that many bytes.
    const std::string ep = gen.payload(declared_payload_len(e));
    // The writer returns an optional error; an empty result means the frame was written.
    ASSERT_FALSE(write_executor_frame(writer, e, as_bytes(ep)).has_value());
    S s = gen.scheduler_message();
    const std::string sp = gen.payload(declared_payload_len(s));
    MemoryByteWriter swriter;
    ASSERT_FALSE(write_scheduler_frame(swriter, s, as_bytes(sp)).has_value());
    MemoryByteReader er(writer.stream());
    auto eback = read_executor_frame(er);
    ASSERT_TRUE(eback.ok()) << fmt_protocol_error(eback.error()) << "\n" << writer.stream();
    EXPECT_EQ(eback.value().message, e);
    EXPECT_EQ(to_text(eback.value().payload), ep);
    MemoryByteReader sr(swriter.stream());
    auto sback = read_scheduler_frame(sr);
    ASSERT_TRUE(sback.ok()) << fmt_protocol_error(sback.error()) << "\n" << swriter.stream();
    EXPECT_EQ(sback.value().message, s);
    EXPECT_EQ(to_text(sback.value().payload), sp);
    std::string line;
    write_snapshot_entries(gen.entries(), line);
    pool.push_back(writer.stream());
    pool.push_back(swriter.stream());
    // The trailing newline lets feed's first-line slice isolate the snapshot text.
    pool.push_back(line + "\n");
  }

  // Measurement covers everything in the loop, including mutate's own strings.
  g_largest = 0;
  g_watching = true;
  // The loop stops at the first failure, so the printed seed and the logged input point straight
  // at it.
  for (uint64_t round = 0; round < rounds && !HasFailure(); ++round) {
    std::string input = gen.mutate(pool[gen.below(pool.size())], pool);
    // One input in four gets a whole pool entry appended, so readers meet a clean frame after a
    // damaged one.
    if (gen.below(4) == 0) input += pool[gen.below(pool.size())];
    feed(input);
  }
  g_watching = false;
  // The largest single block requested during all rounds must not exceed the payload limit.
  EXPECT_LE(g_largest.load(), kMaxPayloadBytes);
}

}  // namespace
}  // namespace tarvel
