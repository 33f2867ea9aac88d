/*
 * Checks the pure retention helpers behind the scheduler's pass, each called directly with pinned
 * instants and no store. The helpers read per-table windows given in seconds, resolve them against
 * a legacy result TTL or the defaults, turn windows into cutoffs, and write and re-read the
 * published document. They also build the texts of the first-pass notice. Only the re-read test
 * installs a log sink, and it removes the sink before checking.
 */
#include "scheduler/retention.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "common/error.h"
#include "common/log.h"
#include "support/captured_log.h"

namespace tarvel {
namespace {

// Seconds become milliseconds, so 3 gives 3000, and a 0 stays as a window that is on. An empty map
// leaves every window off. RetentionConfig's positional order is archived_jobs, dead_letter,
// task_logs, task_metrics, job_errors.
TEST(RetentionWindows, ReadSecondsPerTableAsMilliseconds) {
  EXPECT_EQ(parse_retention_windows({}), RetentionConfig{});
  const RetentionConfig all = parse_retention_windows(
      {{"archived_jobs", 1}, {"dead_letter", 2}, {"task_logs", 3}, {"task_metrics", 0}, {"job_errors", 5}});
  EXPECT_EQ(all, (RetentionConfig{1000, 2000, 3000, 0, 5000}));
  EXPECT_EQ(parse_retention_windows({{"task_logs", 7}}).task_logs, 7000);
}

TEST(RetentionWindows, RefusalsInMapOrderValueBeforeName) {
  // This is the smallest count of seconds whose product with 1000 no longer fits in int64_t.
  const int64_t too_large = std::numeric_limits<int64_t>::max() / 1000 + 1;
  const struct {
    std::map<std::string, int64_t> windows;
    const char* text;
  } cases[] = {
      {{{"archived_jobs", -1}}, "retention windows must be non-negative"},
      {{{"archived_jobs", too_large}}, "retention window too large, would overflow"},
      {{{"jobs", 1}}, "unknown retention table 'jobs'"},
      // A negative value under an unknown name reports the value.
      {{{"nope", -1}}, "retention windows must be non-negative"},
      // Entries are judged in name order: "archived_jobs" < "zzz".
      {{{"zzz", 1}, {"archived_jobs", -5}}, "retention windows must be non-negative"},
  };
  for (const auto& c : cases) {
    try {
      parse_retention_windows(c.windows);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const QueueError& e) {
      EXPECT_EQ(e.kind(), QueueErrorKind::Config);
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

constexpr int64_t kDay = 86400000;
// 2023-11-14T22:13:20Z
constexpr int64_t kNow = 1'700'000'000'000;

// An explicit configuration wins over result_ttl, which otherwise sets all five windows alike.
// Only when neither is given do the defaults apply and count as defaulted. A negative result_ttl
// turns every window off, while a negative entry in a configuration turns off only its own.
TEST(RetentionWindows, ResolveFromConfigurationLegacyTtlOrDefaults) {
  const RetentionConfig defaults{7 * kDay, 30 * kDay, 3 * kDay, 7 * kDay, 7 * kDay};
  const RetentionConfig off{};
  RetentionConfig logs_only;
  logs_only.task_logs = 0;
  RetentionConfig negative;
  negative.dead_letter = -5;
  negative.job_errors = 9;
  RetentionConfig errors_only;
  errors_only.job_errors = 9;
  const struct {
    const char* name;
    std::optional<RetentionConfig> config;
    std::optional<int64_t> legacy;
    RetentionConfig windows;
    bool enabled;
    bool defaulted;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, defaults, true, true},
      {"empty configuration", off, std::nullopt, off, false, false},
      {"task_logs 0", logs_only, std::nullopt, logs_only, true, false},
      {"configuration ignores result_ttl", logs_only, 5000, logs_only, true, false},
      {"result_ttl 0", std::nullopt, 0, RetentionConfig{0, 0, 0, 0, 0}, true, false},
      {"result_ttl", std::nullopt, 60000, RetentionConfig{60000, 60000, 60000, 60000, 60000}, true, false},
      {"negative result_ttl", std::nullopt, -1, off, false, false},
      {"negative window", negative, std::nullopt, errors_only, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RetentionConfig w = resolve_retention_windows(c.config, c.legacy);
    EXPECT_EQ(w, c.windows);
    EXPECT_EQ(any_retention_window_on(w), c.enabled);
    EXPECT_EQ(retention_defaulted(c.config, c.legacy), c.defaulted);
  }
}

// A cutoff is now minus the window: -10 - 1000 gives -1010, and -10 - INT64_MAX would pass
// INT64_MIN, so it is clamped there. A 0 window cuts at now itself, and windows that are off have
// no cutoff.
TEST(RetentionWindows, CutoffsSaturate) {
  RetentionConfig w;
  w.archived_jobs = 1000;
  w.dead_letter = INT64_MAX;
  w.task_logs = 0;
  const RetentionCutoffs c = retention_cutoffs(w, -10);
  EXPECT_EQ(c, (RetentionCutoffs{-1010, INT64_MIN, -10, std::nullopt, std::nullopt}));
}

// Keys keep a fixed order, 7 days is written as 604800000, and windows that are off are written as
// null. The quote and backslash in a namespace are escaped. An absent namespace and "default"
// share one key.
TEST(EffectiveRetention, WrittenCompactInFieldOrder) {
  const RetentionConfig defaults = resolve_retention_windows(std::nullopt, std::nullopt);
  EXPECT_EQ(effective_retention_to_json(EffectiveRetention{true, true, "default", kNow, defaults}),
            R"({"enabled":true,"defaulted":true,"namespace":"default","reported_at":1700000000000,)"
            R"("windows":{"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":2592000000,)"
            R"("task_logs_ttl_ms":259200000,"task_metrics_ttl_ms":604800000,)"
            R"("job_errors_ttl_ms":604800000}})");
  RetentionConfig logs;
  logs.task_logs = 0;
  EXPECT_EQ(effective_retention_to_json(EffectiveRetention{true, false, "a\"b\\", -1, logs}),
            R"({"enabled":true,"defaulted":false,"namespace":"a\"b\\","reported_at":-1,)"
            R"("windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":0,)"
            R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
  EXPECT_EQ(effective_retention_key(std::nullopt), "retention:effective:default");
  EXPECT_EQ(effective_retention_key("default"), "retention:effective:default");
  EXPECT_EQ(effective_retention_key("ns"), "retention:effective:ns");
}

// An accepted document comes back in canonical form. A refused one gives nullopt and exactly one
// warning. It is refused for: no reported_at, a fractional reported_at, trailing text, "enabled"
// twice, a number as a flag, a window key twice, or an array.
TEST(EffectiveRetention, ReadBackByTheReadingRules) {
  const std::string windows = R"("windows":{"task_logs_ttl_ms":5})";
  const std::string head = R"({"enabled":true,"defaulted":false,"namespace":"ns",)";
  const std::string written =
      R"({"enabled":true,"defaulted":false,"namespace":"ns","reported_at":7,)"
      R"("windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":5,)"
      R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})";
  const struct {
    std::string stored;
    std::optional<std::string> read;
  } cases[] = {
      // Missing window keys are off; other keys, inside and out, dropped;
      // the keys in any order; white space around the document.
      {R"( {"extra":[1,{}],"reported_at":7,"namespace":"ns","defaulted":false,"enabled":true,)" +
           windows.substr(0, windows.size() - 1) + R"(,"x":1}} )",
       written},
      {head + windows + "}", std::nullopt},
      {head + R"("reported_at":1.5,)" + windows + "}", std::nullopt},
      {head + R"("reported_at":7,)" + windows + "} x", std::nullopt},
      {R"({"enabled":true,)" + head.substr(1) + R"("reported_at":7,)" + windows + "}", std::nullopt},
      {R"({"enabled":1,"defaulted":false,"namespace":"ns","reported_at":7,)" + windows + "}", std::nullopt},
      {head + R"("reported_at":7,"windows":{"task_logs_ttl_ms":5,"task_logs_ttl_ms":5}})", std::nullopt},
      {R"([true,false,"ns",7,{}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto log = std::make_shared<testing::CapturedLog>();
    set_log_sink(log);
    const std::optional<std::string> read = reread_effective_retention("ns", c.stored);
    set_log_sink(nullptr);
    EXPECT_EQ(read, c.read);
    const std::vector<std::string> lines = log->leveled_lines();
    if (c.read) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("2 tarvel_core::scheduler::retention published retention document for ns is "
                               "unparseable: ",
                               0),
                0u)
          << lines[0];
    }
  }
}

// A duration uses the largest of d, h, m, s and ms that divides it exactly, so 25 hours reads 25h
// and 0 reads 0d. An instant is UTC, shows milliseconds only when non-zero (padded to three
// digits) and counts correctly before 1970. Values beyond the calendar are written as raw
// milliseconds.
TEST(RetentionNotice, DurationAndInstantTexts) {
  const struct {
    int64_t window;
    const char* text;
  } durations[] = {
      {kDay, "1d"},       {2 * kDay, "2d"},      {25 * 3600000, "25h"},   {3600000, "1h"},
      {60000, "1m"},      {61000, "61s"},        {1000, "1s"},            {1, "1ms"},
      {90061001, "90061001ms"}, {0, "0d"},
  };
  for (const auto& d : durations) EXPECT_EQ(retention_duration_text(d.window), d.text) << d.window;

  const struct {
    int64_t at;
    const char* text;
  } instants[] = {
      {kNow, "2023-11-14T22:13:20+00:00"},
      {kNow + 123, "2023-11-14T22:13:20.123+00:00"},
      {kNow + 7, "2023-11-14T22:13:20.007+00:00"},
      {0, "1970-01-01T00:00:00+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {INT64_MIN, "-9223372036854775808ms"},
      {INT64_MAX, "9223372036854775807ms"},
  };
  for (const auto& i : instants) EXPECT_EQ(retention_instant_text(i.at), i.text) << i.at;
}

// Windows are listed as archived_jobs, dead_letter, task_metrics, job_errors, task_logs, which is
// not RetentionConfig's order. Each is shown with its cutoff, so 7d before kNow gives
// 2023-11-07T22:13:20.
TEST(RetentionNotice, DefaultWindowsInNoticeOrder) {
  EXPECT_EQ(default_retention_notice("default", resolve_retention_windows(std::nullopt, std::nullopt), kNow),
            "retention is ON by default for namespace 'default': history is auto-deleted on the recommended "
            "windows below. Set explicit windows, or pass an empty retention config to disable.\n"
            "  archived_jobs: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)\n"
            "  dead_letter: delete after 30d (cutoff 2023-10-15T22:13:20+00:00)\n"
            "  task_metrics: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)\n"
            "  job_errors: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)\n"
            "  task_logs: delete after 3d (cutoff 2023-11-11T22:13:20+00:00)");
  // Only the windows that are on; a cutoff far out of the calendar in ms.
  RetentionConfig w;
  // kNow - INT64_MAX is -9223370336854775807, which fits in int64_t but lies outside the calendar,
  // so it is shown in milliseconds.
  w.job_errors = INT64_MAX;
  w.task_logs = 1500;
  EXPECT_EQ(default_retention_notice("ns", w, kNow),
            "retention is ON by default for namespace 'ns': history is auto-deleted on the recommended "
            "windows below. Set explicit windows, or pass an empty retention config to disable.\n"
            "  job_errors: delete after 9223372036854775807ms (cutoff -9223370336854775807ms)\n"
            "  task_logs: delete after 1500ms (cutoff 2023-11-14T22:13:18.500+00:00)");
}

}  // namespace
}  // namespace tarvel
