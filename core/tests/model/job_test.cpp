/*
 * Tests the job model's conversions and list helpers. It checks the status, topic-mode and
 * step-kind codes and texts, and builds a Job from EnqueueOptions under a pinned clock. It also
 * covers the order of the debounce checks, newest-first keyset paging and the cursor text that
 * resumes a page. ScopedClockPin fixes what now_millis() returns, so created_at can be compared
 * exactly. The helpers full_options, job_at and ids_of build inputs and read results, and no test
 * depends on another.
 */
#include "model/job.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/error.h"
#include "common/time.h"
#include "model/enqueue_options.h"
#include "model/step_kind.h"
#include "model/topic_mode.h"

namespace tarvel {
namespace {

// Each status must agree across six conversions. Its variant name is capitalized and its host text
// is lowercase, so parsing one form never accepts the other.
TEST(JobStatusTest, NamesAndCodes) {
  // One row per status: the numeric code, the exact variant name and the host text that must map
  // to and from it.
  struct Case {
    JobStatus status;
    int32_t code;
    std::string_view variant;
    std::string_view host;
  };
  const Case cases[] = {
      {JobStatus::Pending, 0, "Pending", "pending"},
      {JobStatus::Running, 1, "Running", "running"},
      {JobStatus::Complete, 2, "Complete", "complete"},
      {JobStatus::Failed, 3, "Failed", "failed"},
      {JobStatus::Dead, 4, "Dead", "dead"},
      {JobStatus::Cancelled, 5, "Cancelled", "cancelled"},
  };
  // The loop runs every direction for each row, so a table entry that is wrong in only one
  // direction still fails.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int32_t>(c.status), c.code);
    EXPECT_EQ(job_status_variant_name(c.status), c.variant);
    EXPECT_EQ(job_status_host_text(c.status), c.host);
    EXPECT_EQ(parse_job_status_variant(c.variant), c.status);
    // job_status_from_code returns an optional, while job_status_from_stored_code always yields a
    // status; in range the two agree.
    EXPECT_EQ(job_status_from_code(c.code), c.status);
    EXPECT_EQ(job_status_from_stored_code(c.code), c.status);
  }
  // Variant names are matched exactly; host texts are not variant names.
  EXPECT_EQ(parse_job_status_variant("pending"), std::nullopt);
  // A near miss that adds a suffix to a valid name, so prefix matching would wrongly accept it.
  EXPECT_EQ(parse_job_status_variant("Completed"), std::nullopt);
  EXPECT_EQ(parse_job_status_variant(""), std::nullopt);
  // Stored codes outside 0..5 read as Pending in listings.
  for (int64_t code : {int64_t{-1}, int64_t{6}, int64_t{7}, std::numeric_limits<int64_t>::min()}) {
    // The two readers differ only here: the strict one refuses, and the stored one falls back to
    // Pending. The int64 minimum is the extreme negative case.
    EXPECT_EQ(job_status_from_code(code), std::nullopt) << code;
    EXPECT_EQ(job_status_from_stored_code(code), JobStatus::Pending) << code;
  }
}

// Topic modes display capitalized and have codes 0 and 1. Their text reader and the step-kind text
// reader each match one exact lowercase word and map every other text to a default.
TEST(JobCodesTest, TopicModeAndStepKindTexts) {
  EXPECT_EQ(fmt_topic_mode(TopicMode::Fanout), "Fanout");
  EXPECT_EQ(fmt_topic_mode(TopicMode::Log), "Log");
  EXPECT_EQ(static_cast<int32_t>(TopicMode::Fanout), 0);
  EXPECT_EQ(static_cast<int32_t>(TopicMode::Log), 1);

  struct ModeCase {
    std::string_view text;
    TopicMode mode;
  };
  // Only exactly "log" reads as Log. Case, trailing space and the empty text all read as Fanout.
  for (const auto& c : {ModeCase{"log", TopicMode::Log}, ModeCase{"fanout", TopicMode::Fanout},
                        ModeCase{"LOG", TopicMode::Fanout}, ModeCase{"log ", TopicMode::Fanout},
                        ModeCase{"", TopicMode::Fanout}}) {
    EXPECT_EQ(topic_mode_from_text(c.text), c.mode) << '"' << c.text << '"';
  }

  struct KindCase {
    std::string_view text;
    StepKind kind;
  };
  // Only exactly "sleep" reads as Sleep, and any other text, including the empty text, reads as
  // Run.
  for (const auto& c :
       {KindCase{"sleep", StepKind::Sleep}, KindCase{"run", StepKind::Run}, KindCase{"Sleep", StepKind::Run},
        KindCase{"sleep ", StepKind::Run}, KindCase{"", StepKind::Run}}) {
    EXPECT_EQ(step_kind_from_text(c.text), c.kind) << '"' << c.text << '"';
  }
  // parse_step_kind_variant is strict, unlike step_kind_from_text: "Run" capitalized is refused
  // rather than defaulted.
  EXPECT_EQ(parse_step_kind_variant("sleep"), StepKind::Sleep);
  EXPECT_EQ(parse_step_kind_variant("run"), StepKind::Run);
  EXPECT_EQ(parse_step_kind_variant("Run"), std::nullopt);
  // Step-kind variant names are lowercase, unlike JobStatus variant names.
  EXPECT_EQ(step_kind_variant_name(StepKind::Sleep), "sleep");
}

// Every field is set to a non-default value, so the whole-record comparison in the test below
// catches any field that new_job_from_options drops or swaps. The payload holds both byte
// extremes, and the priority is negative.
EnqueueOptions full_options() {
  EnqueueOptions o;
  o.task_name = "send_mail";
  o.payload = {0, 255};
  o.queue = "mail";
  o.priority = -4;
  o.scheduled_at = 5000;
  o.max_retries = 7;
  o.timeout_ms = 1234;
  o.unique_key = "u";
  o.metadata = R"({"a":1})";
  o.notes = "n";
  o.expires_at = 9000;
  o.result_ttl_ms = 60000;
  o.namespace_ = "tenant";
  o.debounce_key = "d";
  return o;
}

TEST(NewJobTest, TakesRequestFieldsAndSetsDefaults) {
  // Pinning the clock makes now_millis() return exactly this value, so created_at can be compared.
  ScopedClockPin pin(1'700'000'000'123);
  Job job = new_job_from_options(full_options(), now_millis());

  Job expected;
  // The id is generated, so it is copied from the result here and checked on its own below.
  expected.id = job.id;
  expected.queue = "mail";
  expected.task_name = "send_mail";
  expected.payload = {0, 255};
  expected.status = JobStatus::Pending;
  expected.priority = -4;
  expected.created_at = 1'700'000'000'123;
  expected.scheduled_at = 5000;  // taken as given, not recomputed
  expected.retry_count = 0;
  expected.max_retries = 7;
  expected.timeout_ms = 1234;
  expected.unique_key = "u";
  expected.metadata = R"({"a":1})";
  expected.notes = "n";
  expected.cancel_requested = false;
  expected.expires_at = 9000;
  expected.result_ttl_ms = 60000;
  expected.namespace_ = "tenant";
  expected.has_deps = false;
  expected.debounce_key = "d";
  // A single equality over the whole record covers every field at once.
  EXPECT_EQ(job, expected);

  // Canonical UUID text is 36 characters: 32 lowercase hex digits plus four hyphens.
  ASSERT_EQ(job.id.size(), 36u);
  // Index 14 is the first digit of the third group, where the version digit sits.
  EXPECT_EQ(job.id[14], '7');  // UUID version 7
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(job.id[i], '-');
  EXPECT_EQ(job.id.find_first_of("ABCDEF"), std::string::npos);
}

// has_deps is true for one or two dependencies and false for none, and ids differ between calls
// made with the same options.
TEST(NewJobTest, HasDepsExactlyWhenDependenciesGivenAndIdsDistinct) {
  EnqueueOptions none = full_options();
  EnqueueOptions one = full_options();
  one.depends_on = {"dep-1"};
  EnqueueOptions two = full_options();
  two.depends_on = {"dep-1", "dep-2"};
  // All three calls share the same options and possibly the same millisecond, so distinct ids show
  // the id is not derived from those inputs alone.
  Job a = new_job_from_options(none, now_millis());
  Job b = new_job_from_options(one, now_millis());
  Job c = new_job_from_options(two, now_millis());
  EXPECT_FALSE(a.has_deps);
  EXPECT_TRUE(b.has_deps);
  EXPECT_TRUE(c.has_deps);
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(b.id, c.id);
}

// created_at is the passed timestamp unchanged at both extremes, with nothing added to or clamped
// from it.
TEST(NewJobTest, ClockExtremesStampCreatedAt) {
  {
    ScopedClockPin pin(0);  // what a clock before 1970 reads as
    EXPECT_EQ(new_job_from_options(full_options(), now_millis()).created_at, 0);
  }
  {
    ScopedClockPin pin(std::numeric_limits<int64_t>::max());
    EXPECT_EQ(new_job_from_options(full_options(), now_millis()).created_at,
              std::numeric_limits<int64_t>::max());
  }
}

// The checks run in a fixed order: key present and non-empty, window positive, max_wait at least
// window, max_pending non-negative. Only the first failure is thrown. For example, the row with
// window -7 and max_wait -9 names the window.
TEST(DebounceValidationTest, FirstFailingCheckWins) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    int64_t window;
    int64_t max_wait;
    std::optional<int64_t> max_pending;
    std::optional<std::string> error;  // nullopt: passes
  };
  // The key error is expected whatever the other fields hold, because the key is checked first.
  const std::string key_text = "config error: enqueue_debounced requires a non-empty debounce_key";
  const Case cases[] = {
      {"absent key, everything else bad", std::nullopt, 0, -5, -1, key_text},
      {"empty key, everything else bad", std::string(), -3, -5, -1, key_text},
      {"zero window", "k", 0, 10, std::nullopt, "config error: debounce window_ms must be positive, got 0"},
      {"negative window beats bad max_wait", "k", -7, -9, -1,
       "config error: debounce window_ms must be positive, got -7"},
      {"max_wait below window", "k", 100, 99, -1,
       "config error: debounce max_wait_ms (99) must be at least window_ms (100)"},
      {"negative max_pending", "k", 100, 100, -1,
       "config error: debounce max_pending must be non-negative, got -1 \xE2\x80\x94 an uncapped "
       "queue is `None`, not a negative cap"},
      {"equal waits, zero cap", "k", 100, 100, 0, std::nullopt},
      {"no cap", "k", 1, std::numeric_limits<int64_t>::max(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnqueueOptions o;
    o.debounce_key = c.key;
    // The options are built from the row values, with the third field always false.
    DebounceOptions d{c.window, c.max_wait, false, c.max_pending};
    // A row with an error text must throw a QueueError of kind Config whose message matches
    // exactly.
    if (c.error) {
      try {
        validate_debounce_options(o, d);
        // Reached only when validation returned instead of throwing.
        ADD_FAILURE() << "expected a config error";
      } catch (const QueueError& e) {
        EXPECT_EQ(e.kind(), QueueErrorKind::Config);
        EXPECT_EQ(std::string(e.what()), *c.error);
      }
    } else {
      // On success the validated key is returned. An equal max_wait, a zero cap, and a
      // one-millisecond window with no cap all pass.
      EXPECT_EQ(validate_debounce_options(o, d), "k");
    }
  }
}

// Only created_at and id are set, since these are the two sort keys for paging.
Job job_at(int64_t created_at, std::string id) {
  Job j;
  j.created_at = created_at;
  j.id = std::move(id);
  return j;
}

// Reduces a page to its ids in order, so rows compare as plain string lists.
std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const auto& j : jobs) ids.push_back(j.id);
  return ids;
}

// The order is created_at descending, then id descending byte-wise. With no cursor, x (time 20)
// comes first, then the time-10 ids \xC3, b, ab, a, then z (time 5).
TEST(PageJobsTest, NewestFirstWithCursorAndLimit) {
  // Ids compare byte-wise: "b" > "a", "ab" > "a" (a proper prefix sorts
  // first), "\xC3" (a UTF-8 lead byte) above every ASCII id.
  std::vector<Job> jobs = {job_at(10, "a"),    job_at(20, "x"), job_at(10, "ab"),
                           job_at(10, "\xC3"), job_at(5, "z"),  job_at(10, "b")};
  using V = std::vector<std::string>;
  // A row gives an optional cursor (time, id), a limit and the expected ids.
  struct Case {
    const char* name;
    std::optional<KeysetCursor> cursor;
    int64_t limit;
    V expected;
  };
  // A cursor returns only jobs strictly after it in this order. From (10,"b") that means the
  // smaller ids at the same time (ab, a) and then earlier times (z). No id sorts below "", so
  // (10,"") leaves only z. A limit of zero or below returns nothing.
  const Case cases[] = {
      {"no cursor", std::nullopt, 100, V{"x", "\xC3", "b", "ab", "a", "z"}},
      {"limit cuts", std::nullopt, 2, V{"x", "\xC3"}},
      {"limit zero", std::nullopt, 0, V{}},
      {"negative limit", std::nullopt, -3, V{}},
      {"cursor at a job excludes it", KeysetCursor{10, "b"}, 100, V{"ab", "a", "z"}},
      {"cursor between ids", KeysetCursor{10, "aa"}, 100, V{"a", "z"}},
      {"cursor time only later", KeysetCursor{15, ""}, 100, V{"\xC3", "b", "ab", "a", "z"}},
      {"cursor with empty id at equal time", KeysetCursor{10, ""}, 100, V{"z"}},
      {"cursor past the end", KeysetCursor{5, "z"}, 100, V{}},
      {"cursor and limit", KeysetCursor{20, "x"}, 2, V{"\xC3", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids_of(page_jobs_after_cursor(jobs, c.cursor, c.limit)), c.expected);
  }
  // An empty job list yields an empty page whatever the limit.
  EXPECT_TRUE(page_jobs_after_cursor({}, std::nullopt, 10).empty());
}

// Cursor text is "<millis>:<id>", split at the first colon, so "+5:a:b" keeps "a:b" as the id. The
// number may carry one leading '+' and may be "-0". Negatives, fractions, out-of-range values,
// spaces, a sign with no digits and an empty part are refused.
TEST(PageCursorTest, DecodesWhatItWritesAndRefusesTheRestWithTheWholeText) {
  const struct {
    std::string text;
    std::optional<KeysetCursor> expected;
  } cases[] = {
      {"123:abc", KeysetCursor{123, "abc"}},
      {"+5:a:b", KeysetCursor{5, "a:b"}},
      {"-0:x", KeysetCursor{0, "x"}},
      {"9223372036854775807:z", KeysetCursor{INT64_MAX, "z"}},
      {page_cursor_text(1700000000000, "id-1"), KeysetCursor{1700000000000, "id-1"}},
      {":abc", std::nullopt},
      {"12:", std::nullopt},
      {"-1:abc", std::nullopt},
      {"1.5:abc", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999999999999:abc", std::nullopt},
      {"+:abc", std::nullopt},
      {"-:abc", std::nullopt},
      {"+-1:abc", std::nullopt},
      {" 1:abc", std::nullopt},
      {"1 :abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.expected) {
      EXPECT_EQ(decode_page_cursor(c.text), *c.expected);
      continue;
    }
    // Every refusal throws a QueueError whose message appends the whole input text after the fixed
    // prefix.
    try {
      decode_page_cursor(c.text);
      ADD_FAILURE() << "decoded";
    } catch (const QueueError& e) {
      // The kind that displays its text alone, with nothing before it.
      EXPECT_EQ(std::string(e.what()), "invalid cursor: " + c.text);
      EXPECT_EQ(e.kind(), QueueErrorKind::StepUnavailable);
    }
  }
}

}  // namespace
}  // namespace tarvel
