/*
 * Tests the helpers that read and write reserved keys in job metadata and delivery notes. Each
 * helper treats its text as a JSON object. Input that is absent, not JSON, not an object, or
 * followed by trailing text counts as unreadable: readers then return their default, and writers
 * start from an empty object. Written objects keep unrelated keys and sort keys by byte order, so
 * "A" comes before "__origin_job_id", which comes before "a" and "z".
 */
#include "model/job_metadata.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvel {
namespace {

// Parses the metadata, applies set_origin_job_id, and writes the object back out, so each case can
// compare full text.
std::string origin_after(std::string_view metadata, std::optional<std::string> preferred,
                         std::string_view fallback) {
  JsonObject object = parse_json_object(metadata);
  set_origin_job_id(object, preferred, fallback);
  return to_json(JsonValue(std::move(object)));
}

TEST(OriginJobIdTest, SetPrefersEntryThenExistingThenFallback) {
  struct Case {
    const char* name;
    std::string_view metadata;
    std::optional<std::string> preferred;
    std::string_view fallback;
    std::string_view expected;
  };
  // Order of choice: a non-empty preferred id wins; otherwise an existing non-empty string is
  // kept; otherwise the fallback is written, even when it is empty. A non-string existing value
  // counts as missing.
  const Case cases[] = {
      {"existing kept when no preferred", R"({"__origin_job_id":"a"})", std::nullopt, "orig",
       R"({"__origin_job_id":"a"})"},
      {"empty existing falls back", R"({"__origin_job_id":""})", std::nullopt, "orig",
       R"({"__origin_job_id":"orig"})"},
      {"preferred beats existing", R"({"__origin_job_id":"a"})", "x", "orig", R"({"__origin_job_id":"x"})"},
      {"empty preferred is ignored", R"({"__origin_job_id":"a"})", "", "orig", R"({"__origin_job_id":"a"})"},
      {"non-string existing replaced", R"({"__origin_job_id":17,"b":1})", std::nullopt, "orig",
       R"({"__origin_job_id":"orig","b":1})"},
      {"empty fallback still written", R"({"z":true,"A":0})", std::nullopt, "",
       R"({"A":0,"__origin_job_id":"","z":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(origin_after(c.metadata, c.preferred, c.fallback), c.expected);
  }
}

TEST(OriginJobIdTest, OfJobReadsNonEmptyStringOrOwnId) {
  struct Case {
    std::optional<std::string> metadata;
    std::string expected;
  };
  // Only a non-empty string member of an object with nothing after it counts. Whitespace around
  // the object is allowed, and every other case yields the job's own id.
  const Case cases[] = {
      {std::nullopt, "self"},
      {R"({"__origin_job_id":"root"})", "root"},
      {R"(  {"__origin_job_id":"root"}  )", "root"},
      {R"({"__origin_job_id":""})", "self"},
      {R"({"__origin_job_id":17})", "self"},
      {R"({"__origin_job_id":"root"} x)", "self"},  // trailing text: unreadable
      {"not json", "self"},
      {R"(["__origin_job_id","root"])", "self"},
  };
  for (const auto& c : cases) {
    Job job;
    job.id = "self";
    job.metadata = c.metadata;
    EXPECT_EQ(origin_job_id_of(job), c.expected) << c.metadata.value_or("<none>");
  }
}

TEST(TopicSubscriptionTest, BothKeysAsStrings) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<TopicSubscription> expected;
  };
  // Both keys must be present and hold strings, though empty strings count. Anything else gives
  // nullopt.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"topic":"t","subscription":"s","x":1})", TopicSubscription{"t", "s"}},
      {R"( {"subscription":"","topic":""} )", TopicSubscription{"", ""}},
      {R"({"topic":"t"})", std::nullopt},
      {R"({"topic":"t","subscription":5})", std::nullopt},
      {R"({"topic":null,"subscription":"s"})", std::nullopt},
      {R"(["t","s"])", std::nullopt},
      {"plain text notes", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(topic_subscription_from_metadata(c.notes), c.expected) << c.notes.value_or("<none>");
  }
}

TEST(DlqRetryCountTest, IntegerMemberOrZero) {
  struct Case {
    std::optional<std::string> metadata;
    int64_t count;
    int32_t entry_count;
  };
  // Only JSON integers that fit in int64 are read. Floats such as 2.0, strings and null give 0,
  // and 2^63 is one past int64 max, so it also gives 0. dead_letter_retry_count_of then clamps the
  // value to 0 through INT32_MAX: for example, -1 becomes 0 and 4294967297 becomes 2147483647.
  const Case cases[] = {
      {std::nullopt, 0, 0},
      {R"({"__dlq_retry_count":2})", 2, 2},
      {R"({"__dlq_retry_count":-1})", -1, 0},
      {R"({"__dlq_retry_count":2.5})", 0, 0},
      {R"({"__dlq_retry_count":2.0})", 0, 0},
      {R"({"__dlq_retry_count":"3"})", 0, 0},
      {R"({"__dlq_retry_count":null})", 0, 0},
      {R"({"other":4})", 0, 0},
      {R"([4])", 0, 0},
      {"retry_budget_exhausted", 0, 0},
      {R"({"__dlq_retry_count":9223372036854775807})", std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int32_t>::max()},
      {R"({"__dlq_retry_count":9223372036854775808})", 0, 0},  // 2^63
      {R"({"__dlq_retry_count":-9223372036854775808})", std::numeric_limits<int64_t>::min(), 0},
      {R"({"__dlq_retry_count":4294967297})", 4294967297, std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.value_or("<none>"));
    EXPECT_EQ(dlq_retry_count_from_metadata(c.metadata), c.count);
    EXPECT_EQ(dead_letter_retry_count_of(c.metadata), c.entry_count);
  }
}

TEST(DeadLetterRetryMetadataTest, SetsCountAndOrigin) {
  struct Case {
    const char* name;
    std::optional<std::string> metadata;
    int32_t count;
    std::optional<std::string> origin;
    std::string expected;
  };
  // The new count is the passed count plus one, not the stored value plus one, so the stored 7
  // with a passed 1 gives 2. The sum stops at INT32_MAX. The origin follows the same order as
  // set_origin_job_id, so an empty origin "" falls through to "orig".
  const Case cases[] = {
      {"absent metadata", std::nullopt, 0, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"orig"})"},
      {"marker text that is not JSON", "retry_budget_exhausted", 2, "root",
       R"({"__dlq_retry_count":3,"__origin_job_id":"root"})"},
      {"host keys kept and sorted, count replaced", R"({"z":1,"__dlq_retry_count":7,"a":[1]})", 1,
       std::nullopt, R"({"__dlq_retry_count":2,"__origin_job_id":"orig","a":[1],"z":1})"},
      {"existing origin kept", R"({"__origin_job_id":"first"})", 0, std::nullopt,
       R"({"__dlq_retry_count":1,"__origin_job_id":"first"})"},
      {"count saturates", std::nullopt, std::numeric_limits<int32_t>::max(), "",
       R"({"__dlq_retry_count":2147483647,"__origin_job_id":"orig"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dead_letter_retry_metadata(c.metadata, c.count, c.origin, "orig"), c.expected);
  }
}

TEST(MetadataTextsTest, ReplayAndShedMarkers) {
  // Quotes in the id are escaped in the written text.
  EXPECT_EQ(replay_metadata("0190-ab"), R"({"replayed_from":"0190-ab"})");
  EXPECT_EQ(replay_metadata("a\"b"), R"({"replayed_from":"a\"b"})");
  EXPECT_EQ(kCodelShedMetadata.size(), 14u);
  EXPECT_EQ(kRateLimitShedMetadata.size(), 21u);
}

TEST(DeliveryNotesTest, SetsTopicAndSubscriptionInSortedObject) {
  struct Case {
    std::optional<std::string> notes;
    std::string expected;
  };
  // Notes that are not an object are replaced by a fresh object. Object notes keep their other
  // keys, and topic is overwritten. The output is written compactly, with keys sorted by byte
  // order.
  const Case cases[] = {
      {std::nullopt, R"({"subscription":"s","topic":"t"})"},
      {R"(["x"])", R"({"subscription":"s","topic":"t"})"},
      {"free text", R"({"subscription":"s","topic":"t"})"},
      {R"({ "zeta": 1, "topic": "old", "Alpha": {"k": null} })",
       R"({"Alpha":{"k":null},"subscription":"s","topic":"t","zeta":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delivery_notes(c.notes, "t", "s"), c.expected) << c.notes.value_or("<none>");
  }
}

}  // namespace
}  // namespace tarvel
