/*
 * Tests normalise_enqueue and normalise_enqueue_batch, which check an enqueue request, fill in
 * queue defaults and convert seconds to milliseconds against a given now. A single request is
 * refused at the first failing check, in a fixed order: text lengths and NUL bytes, then the
 * debounce arguments, then delay, expiry, result_ttl and timeout. The batch form checks the texts
 * of every item first and names a refused text by list and index. It then saturates out-of-range
 * times instead of refusing them, though an overflowing timeout is still refused. A normalised
 * request also carries its route: plain, unique or debounced.
 */
#include "model/enqueue_request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "common/error.h"

namespace tarvel {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// A fixed now in milliseconds, so scheduled_at and expires_at can be checked as exact sums.
constexpr int64_t kNow = 1'700'000'000'000;
// A delay of this many seconds passes the milliseconds conversion and is refused only when kNow is
// added; the next double above it is refused as too large.
constexpr double kMaxSeconds = 9223372036854776.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Refusal when some, but not all, of the three debounce arguments are set.
const std::string kTogether =
    "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together";
// Refusal when replace or a pending cap is set and none of the three debounce arguments is.
const std::string kRequireWindow =
    "debounce_replace_payload and debounce_max_pending require debounce_key, "
    "debounce_window_ms and debounce_max_wait_ms";

// Read by the expectations below as max_retries 4, timeout 30 seconds, priority 7 and namespace
// "tenant".
const EnqueueDefaults kDefaults{4, 30, 7, "tenant"};

// A valid request that each case edits; the edit runs after the base fields, so it can override
// them.
EnqueueRequest request(const std::function<void(EnqueueRequest&)>& edit = {}) {
  EnqueueRequest r;
  r.task_name = "send";
  r.payload = {1, 2};
  r.queue = "mail";
  if (edit) edit(r);
  return r;
}

// The refusal text of normalise_enqueue, or "" when it accepts.
std::string refusal(const EnqueueRequest& r, int64_t now = kNow) {
  // Any refusal must also be a Config error; a wrong kind fails the test but the text is still
  // returned.
  try {
    normalise_enqueue(r, kDefaults, now);
    return "";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.kind(), QueueErrorKind::Config) << e.what();
    return e.text();
  }
}

TEST(NormaliseEnqueueTest, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(EnqueueRequest&)> edit;
    std::string text;
  };
  // Cases with two problems expect the one checked first; the last two are accepted and give "".
  // In the expiry-plus-now case, 9223371000000000 seconds is about 9.223371e18 ms, under the int64
  // maximum of about 9.223372e18, and adding kNow of 1.7e12 carries it past.
  const Case cases[] = {
      {"key alone", [](auto& r) { r.debounce_key = "k"; }, kTogether},
      {"key and window",
       [](auto& r) {
         r.debounce_key = "k";
         r.debounce_window_ms = 10;
       },
       kTogether},
      {"key and max wait",
       [](auto& r) {
         r.debounce_key = "k";
         r.debounce_max_wait_ms = 10;
       },
       kTogether},
      {"window alone", [](auto& r) { r.debounce_window_ms = 10; }, kTogether},
      {"max wait with replace",
       [](auto& r) {
         // With any of the three debounce arguments present, the together rule is reported, not
         // the replace rule.
         r.debounce_max_wait_ms = 10;
         r.debounce_replace_payload = true;
       },
       kTogether},
      {"replace alone", [](auto& r) { r.debounce_replace_payload = true; }, kRequireWindow},
      {"cap alone", [](auto& r) { r.debounce_max_pending = 0; }, kRequireWindow},
      {"texts in argument order",
       [](auto& r) {
         r.task_name = std::string(256, 't');
         // The queue holds three bytes including a NUL; the too-long task_name is reported because
         // task_name is checked first.
         r.queue = std::string("a\0b", 3);
       },
       "task_name must be at most 255 bytes (got 256)"},
      {"texts before debounce",
       [](auto& r) {
         r.notes = std::string("a\0b", 3);
         r.debounce_key = "k";
       },
       "notes must not contain a NUL character"},
      {"a dependency id",
       [](auto& r) {
         // Each dependency id is checked against the 255-byte limit, so the second id, at 256
         // bytes, is refused.
         r.depends_on = {"a", std::string(256, 'x')};
       },
       "depends_on must be at most 255 bytes (got 256)"},
      {"debounce key", [](auto& r) { r.debounce_key = std::string(1025, 'k'); },
       "debounce_key must be at most 1024 bytes (got 1025)"},
      {"debounce before times",
       [](auto& r) {
         // A lone debounce key is reported before the negative delay.
         r.debounce_key = "k";
         r.delay_seconds = -1;
       },
       kTogether},
      {"negative delay", [](auto& r) { r.delay_seconds = -1e-9; },
       "delay_seconds must be a finite non-negative number"},
      {"NaN delay", [](auto& r) { r.delay_seconds = kNaN; },
       "delay_seconds must be a finite non-negative number"},
      {"infinite expiry", [](auto& r) { r.expires = kInf; }, "expires must be a finite non-negative number"},
      {"delay beyond milliseconds", [](auto& r) { r.delay_seconds = std::nextafter(kMaxSeconds, kInf); },
       "delay_seconds too large"},
      {"expiry beyond milliseconds", [](auto& r) { r.expires = 1e16; }, "expires too large"},
      {"delay plus now", [](auto& r) { r.delay_seconds = kMaxSeconds; },
       "delay_seconds too large, would overflow"},
      {"expiry plus now", [](auto& r) { r.expires = 9223371000000000.0; },
       "expires too large, would overflow"},
      {"delay before expiry",
       [](auto& r) {
         r.delay_seconds = -1;
         r.expires = kInf;
       },
       "delay_seconds must be a finite non-negative number"},
      {"expiry before durations",
       [](auto& r) {
         r.expires = kInf;
         // 2^62 seconds times 1000 exceeds int64, the overflow that the result_ttl cases below
         // refuse in both directions.
         r.result_ttl = int64_t{1} << 62;
       },
       "expires must be a finite non-negative number"},
      {"result_ttl up", [](auto& r) { r.result_ttl = int64_t{1} << 62; },
       "result_ttl too large, would overflow"},
      {"result_ttl down", [](auto& r) { r.result_ttl = -(int64_t{1} << 62); },
       "result_ttl too large, would overflow"},
      {"result_ttl before timeout",
       [](auto& r) {
         r.result_ttl = kMin;
         // result_ttl is checked before timeout, so the minimum ttl is the one reported.
         r.timeout = kMax;
       },
       "result_ttl too large, would overflow"},
      {"timeout", [](auto& r) { r.timeout = int64_t{1} << 62; }, "timeout too large, would overflow"},
      {"all three debounce arguments",
       [](auto& r) {
         r.debounce_key = "k";
         r.debounce_window_ms = 1;
         r.debounce_max_wait_ms = 1;
       },
       ""},
      {"zero and negative zero",
       [](auto& r) {
         r.delay_seconds = 0.0;
         // Negative zero counts as non-negative and is accepted.
         r.expires = -0.0;
       },
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(request(c.edit)), c.text) << c.what;
}

TEST(NormaliseEnqueueTest, QueueTimeoutDefaultThatOverflowsRefusesUnlessGiven) {
  // A default timeout of 2^62 seconds overflows on conversion, so a request relying on it is
  // refused, while a request giving its own timeout is not.
  const EnqueueDefaults overflowing{3, int64_t{1} << 62, 0, std::nullopt};
  try {
    normalise_enqueue(request(), overflowing, kNow);
    ADD_FAILURE() << "accepted";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.text(), "timeout too large, would overflow");
  }
  // A timeout of 1 second becomes 1000 ms.
  EXPECT_EQ(normalise_enqueue(request([](auto& r) { r.timeout = 1; }), overflowing, kNow).options.timeout_ms,
            1000);
}

TEST(NormaliseEnqueueTest, DefaultsAndConversions) {
  // With nothing given, kDefaults fills priority, retries, timeout and namespace, scheduled_at is
  // now, and expiry and result_ttl stay unset.
  NormalisedEnqueue plain = normalise_enqueue(request(), kDefaults, kNow);
  const EnqueueOptions& o = plain.options;
  EXPECT_EQ(o.task_name, "send");
  EXPECT_EQ(o.payload, (Bytes{1, 2}));
  EXPECT_EQ(o.queue, "mail");
  EXPECT_EQ(o.priority, 7);
  EXPECT_EQ(o.max_retries, 4);
  EXPECT_EQ(o.timeout_ms, 30'000);
  EXPECT_EQ(o.scheduled_at, kNow);
  EXPECT_EQ(o.expires_at, std::nullopt);
  EXPECT_EQ(o.result_ttl_ms, std::nullopt);
  EXPECT_EQ(o.namespace_, "tenant");
  EXPECT_EQ(plain.route, EnqueueRoute::Plain);
  EXPECT_EQ(plain.debounce, std::nullopt);

  // Given values win, negative numbers pass, fractions of a millisecond are
  // truncated, and a far delay is stored as the sum rather than wrapped.
  const EnqueueOptions given = normalise_enqueue(request([](auto& r) {
                                                   r.priority = -2;
                                                   r.max_retries = -1;
                                                   // Negative integer durations are converted as they
                                                   // are, -1 s to -1000 ms, unlike negative delays,
                                                   // which are refused.
                                                   r.timeout = -1;
                                                   r.result_ttl = -5;
                                                   // 1.0009 s is 1000.9 ms, truncated to 1000; an
                                                   // expiry of 10.5 s becomes 10500 ms after now.
                                                   r.delay_seconds = 1.0009;
                                                   r.expires = 10.5;
                                                   r.depends_on = {"a"};
                                                 }),
                                                 kDefaults, kNow)
                                   .options;
  EXPECT_EQ(given.priority, -2);
  EXPECT_EQ(given.max_retries, -1);
  EXPECT_EQ(given.timeout_ms, -1000);
  EXPECT_EQ(given.result_ttl_ms, -5000);
  EXPECT_EQ(given.scheduled_at, kNow + 1000);
  EXPECT_EQ(given.expires_at, kNow + 10'500);
  EXPECT_EQ(given.depends_on, std::vector<std::string>{"a"});
  // With now 0, 9.2e15 s is 9.2e18 ms, just under the int64 maximum, and is kept exactly.
  EXPECT_EQ(normalise_enqueue(request([](auto& r) { r.delay_seconds = 9.2e15; }), kDefaults, 0)
                .options.scheduled_at,
            int64_t{9'200'000'000'000'000'000});
}

TEST(NormaliseEnqueueTest, RouteAndDebounceWindow) {
  // A unique key alone chooses the Unique route.
  EXPECT_EQ(normalise_enqueue(request([](auto& r) { r.unique_key = "u"; }), kDefaults, kNow).route,
            EnqueueRoute::Unique);
  // The debounced route wins over a unique key.
  const NormalisedEnqueue debounced = normalise_enqueue(request([](auto& r) {
                                                          r.unique_key = "u";
                                                          r.debounce_key = "k";
                                                          r.debounce_window_ms = 60'000;
                                                          r.debounce_max_wait_ms = 120'000;
                                                          r.debounce_replace_payload = true;
                                                          r.debounce_max_pending = 0;
                                                        }),
                                                        kDefaults, kNow);
  EXPECT_EQ(debounced.route, EnqueueRoute::Debounced);
  EXPECT_EQ(debounced.options.debounce_key, "k");
  EXPECT_EQ(debounced.options.unique_key, "u");
  // DebounceOptions holds the window, the max wait, the replace flag and the pending cap; a cap of
  // 0 is kept as given.
  EXPECT_EQ(debounced.debounce, (DebounceOptions{60'000, 120'000, true, 0}));
}

TEST(NormaliseEnqueueBatchTest, SaturatesWhereASingleEnqueueRefuses) {
  auto item = [](const std::function<void(BatchEnqueueItem&)>& edit) {
    BatchEnqueueItem i;
    i.task_name = "t";
    edit(i);
    return i;
  };
  std::vector<BatchEnqueueItem> items;
  // A negative delay and a NaN delay both fall back to now, and an infinite expiry leaves
  // expires_at unset.
  items.push_back(item([](auto& i) {
    i.queue = "q1";
    i.delay_seconds = -5;
    i.expires = kInf;
  }));
  items.push_back(item([](auto& i) {
    i.max_retries = 9;
    i.delay_seconds = kNaN;
    i.expires = 1;
    i.result_ttl = int64_t{1} << 62;
  }));
  items.push_back(item([](auto& i) {
    i.priority = 3;
    i.timeout = 5;
    // 1e300 seconds saturates to the int64 maximum for both times, and a result_ttl of plus or
    // minus 2^62 seconds saturates to the maximum or the minimum.
    i.delay_seconds = 1e300;
    i.expires = 1e300;
    i.result_ttl = -(int64_t{1} << 62);
  }));
  // An unset queue becomes "default", and unset priority, retries and timeout come from kDefaults.
  const std::vector<EnqueueOptions> batch = normalise_enqueue_batch(std::move(items), kDefaults, kNow);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].queue, "q1");
  EXPECT_EQ(batch[1].queue, "default");
  EXPECT_EQ(batch[0].scheduled_at, kNow);
  EXPECT_EQ(batch[0].expires_at, std::nullopt);
  EXPECT_EQ(batch[1].scheduled_at, kNow);
  EXPECT_EQ(batch[1].expires_at, kNow + 1000);
  EXPECT_EQ(batch[1].result_ttl_ms, kMax);
  EXPECT_EQ(batch[2].scheduled_at, kMax);
  EXPECT_EQ(batch[2].expires_at, kMax);
  EXPECT_EQ(batch[2].result_ttl_ms, kMin);
  EXPECT_EQ((std::vector<int32_t>{batch[0].priority, batch[1].priority, batch[2].priority}),
            (std::vector<int32_t>{7, 7, 3}));
  EXPECT_EQ(batch[1].max_retries, 9);
  EXPECT_EQ(batch[0].max_retries, 4);
  EXPECT_EQ(batch[2].timeout_ms, 5000);
  EXPECT_EQ(batch[0].timeout_ms, 30'000);
  for (const EnqueueOptions& o : batch) EXPECT_EQ(o.namespace_, "tenant");

  // An overflowing timeout is still refused in a batch, even after a valid item.
  std::vector<BatchEnqueueItem> refused;
  refused.push_back(item([](auto&) {}));
  refused.push_back(item([](auto& i) { i.timeout = int64_t{1} << 62; }));
  try {
    normalise_enqueue_batch(std::move(refused), kDefaults, kNow);
    ADD_FAILURE() << "accepted";
  } catch (const QueueError& e) {
    EXPECT_EQ(e.text(), "timeout too large, would overflow");
  }
}

TEST(NormaliseEnqueueBatchTest, TextsAreCheckedFirstAndNamedByListAndPosition) {
  const auto refusal_of = [](std::vector<BatchEnqueueItem> items) -> std::string {
    try {
      normalise_enqueue_batch(std::move(items), kDefaults, kNow);
      return "";
    } catch (const QueueError& e) {
      return e.text();
    }
  };
  std::vector<BatchEnqueueItem> items(3);
  for (BatchEnqueueItem& i : items) i.task_name = "t";
  items[0].timeout = int64_t{1} << 62;  // refused too, but after every text
  // 1024 bytes is exactly the limit and passes, as do the 255-byte queue and the 100000-byte
  // metadata.
  items[1].unique_key = std::string(1024, 'k');
  items[2].queue = std::string(255, 'q');
  items[2].metadata = std::string(100000, 'm');
  // With no text refused, the timeout of item 0 is what gets reported.
  EXPECT_EQ(refusal_of(items), "timeout too large, would overflow");
  items[2].unique_key = std::string(1025, 'k');
  // Batch refusals name the plural list and the item index.
  EXPECT_EQ(refusal_of(items), "unique_keys[2] must be at most 1024 bytes (got 1025)");
  items[1].notes = std::string("\0", 1);
  // The NUL in item 1's notes is reported before the too-long unique key of item 2.
  EXPECT_EQ(refusal_of(items), "notes_list[1] must not contain a NUL character");
  items[1].task_name = std::string(256, 't');
  // Item 1's task_name is reported ahead of its notes.
  EXPECT_EQ(refusal_of(items), "task_names[1] must be at most 255 bytes (got 256)");
}

}  // namespace
}  // namespace tarvel
