// Reading step-metadata texts: the map, both record forms, the value rules
// and every refusal with its positioned text.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dag/step_metadata.h"
#include "dag_test_support.h"

namespace tarvel {
namespace {

using dag_testing::error_text;

// A record with only task_name set. Every other field keeps the value a default StepMetadata has.
StepMetadata only_task(std::string task) {
  StepMetadata m;
  m.task_name = std::move(task);
  return m;
}

// The values are in positional order, the same order the 14-element array form uses, and
// timeout_ms holds the largest int64.
StepMetadata full_record() {
  return StepMetadata{"t",    "q",    "[1]", "{}", 3,   std::numeric_limits<int64_t>::max(), -7, "fo", "fi",
                      "cond", "gate", "sw",  "co", "ca"};
}

// Each text maps step names to records. A record is given either as an object keyed by field or as
// an array in field order.
TEST(StepMetadataTest, ReadsMapsOfRecordsInEitherForm) {
  struct Case {
    const char* what;
    std::string text;
    StepMetadataMap expected;
  };
  // A later entry with the same step name replaces the whole earlier record, so the first record's
  // queue does not survive.
  const std::vector<Case> cases = {
      {"empty object", " {} \n", {}},
      {"only task_name", R"({"s":{"task_name":"t"}})", {{"s", only_task("t")}}},
      {"array of one string", R"({"s":["t"]})", {{"s", only_task("t")}}},
      {"every field, any order, nulls, unlisted keys",
       R"({"":{"cache":"ca","compensate":"co","sub_workflow":"sw","gate":"gate","condition":"cond",)"
       R"("fan_in":"fi","fan_out":"fo","priority":-7,"timeout_ms":9223372036854775807,"max_retries":3,)"
       R"("kwargs_template":"{}","args_template":"[1]","queue":"q","task_name":"t","Queue":{"a":[[1,{}]]},)"
       R"("other":null},"n":{"task_name":"u","queue":null,"max_retries":null,"priority":-1}})",
       {{"", full_record()},
        {"n",
         [] {
           // Nulls and absent keys both leave a field at its default, so only task_name and
           // priority differ from a default record. "Queue" differs from "queue" only by case and
           // is ignored like any unlisted key.
           auto m = only_task("u");
           m.priority = -1;
           return m;
         }()}}},
      {"positional, full and partial",
       R"({"a":["t","q","[1]","{}",3,9223372036854775807,-7,"fo","fi","cond","gate","sw","co","ca"],)"
       R"("b":["u",null,null,null,-1]})",
       {{"a", full_record()},
        {"b",
         [] {
           // The fifth positional slot is max_retries. Null slots keep the default, and the array
           // may stop before its 14th element.
           auto m = only_task("u");
           m.max_retries = -1;
           return m;
         }()}}},
      {"later duplicate name replaces",
       R"({"s":{"task_name":"first","queue":"q"},"x":["y"],"s":["second"]})",
       {{"s", only_task("second")}, {"x", only_task("y")}}},
      {"escaped step name", R"({"a\"\u00e9\n":["t"]})", {{"a\"\xc3\xa9\n", only_task("t")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_step_metadata_map(c.text), c.expected);
  }
}

// The top level must be an object, and "[]" is refused at column 0. A record of the wrong type is
// reported at the end of the value read, as the 5 in "{"s":5}" is at column 6.
TEST(StepMetadataTest, RefusalsCarryMessageAndPosition) {
  // A duplicate field is refused even when both values are null. A fifteenth positional element is
  // refused at its first byte: "t" ends at column 9, thirteen ",null" bring the text to 74, then
  // come the comma and the "n" at 76.
  struct Case {
    std::string text;
    const char* error;
  };
  // Integer fields take only integer tokens, so 3.0 and 1e2 are refused as floating point, the
  // latter shown as 100.0. 2147483648 is one past the i32 maximum and is refused at its last
  // digit, 36 + 10 = 46.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"s" {}})", "expected `:` at line 1 column 6"},
      {R"({"s")", "EOF while parsing an object at line 1 column 4"},
      {R"({"s":["t"],})", "trailing comma at line 1 column 12"},
      {R"({"s":["t"])", "EOF while parsing an object at line 1 column 10"},
      {R"({"s":5})", "invalid type: integer `5`, expected struct StepMetadata at line 1 column 6"},
      {R"({"s":{}})", "missing field `task_name` at line 1 column 7"},
      {R"({"s":{"task_name":null}})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"s":{"task_name":"t","queue":"a","queue":"b"}})", "duplicate field `queue` at line 1 column 41"},
      {R"({"s":{"task_name":"t","queue":null,"queue":null}})", "duplicate field `queue` at line 1 column 42"},
      {R"({"s":{"task_name":"t","queue":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"s":{"task_name":"t","max_retries":3.0}})",
       "invalid type: floating point `3.0`, expected i32 at line 1 column 39"},
      {R"({"s":{"task_name":"t","max_retries":1e2}})",
       "invalid type: floating point `100.0`, expected i32 at line 1 column 39"},
      {R"({"s":{"task_name":"t","max_retries":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 46"},
      {R"({"s":{"task_name":"t","max_retries":-2147483649}})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 47"},
      {R"({"s":{"task_name":"t","priority":"5"}})",
       "invalid type: string \"5\", expected i32 at line 1 column 36"},
      {R"({"s":{"task_name":"t","priority":[5]}})",
       "invalid type: sequence, expected i32 at line 1 column 33"},
      {R"({"s":{"task_name":"t","timeout_ms":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 54"},
      {R"({"s":{"task_name":"t","timeout_ms":false}})",
       "invalid type: boolean `false`, expected i64 at line 1 column 40"},
      {R"({"s":[]})", "invalid length 0, expected struct StepMetadata with 14 elements at line 1 column 7"},
      {R"({"s":[null]})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"s":["t",null,null,null,null,null,null,null,null,null,null,null,null,null,null]})",
       "trailing characters at line 1 column 76"},
      {R"({"s":{"task_name":"t","x":[1,]}})", "trailing comma at line 1 column 30"},
      // A failure after good entries keeps nothing.
      {R"({"a":["t"],"b":["t", 1]})", "invalid type: integer `1`, expected a string at line 1 column 22"},
  };
  // When a whole text fails, even after good entries, the call throws and returns no map.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { parse_step_metadata_map(c.text); }), c.error) << c.text;
  }
}

// All 14 keys map to their own field. Matching is exact, with no case folding, no trimming and no
// prefix match.
TEST(StepMetadataTest, MatchesFieldKeysExactly) {
  const std::vector<std::pair<const char*, StepMetadataField>> keys = {
      {"task_name", StepMetadataField::TaskName},
      {"queue", StepMetadataField::Queue},
      {"args_template", StepMetadataField::ArgsTemplate},
      {"kwargs_template", StepMetadataField::KwargsTemplate},
      {"max_retries", StepMetadataField::MaxRetries},
      {"timeout_ms", StepMetadataField::TimeoutMs},
      {"priority", StepMetadataField::Priority},
      {"fan_out", StepMetadataField::FanOut},
      {"fan_in", StepMetadataField::FanIn},
      {"condition", StepMetadataField::Condition},
      {"gate", StepMetadataField::Gate},
      {"sub_workflow", StepMetadataField::SubWorkflow},
      {"compensate", StepMetadataField::Compensate},
      {"cache", StepMetadataField::Cache},
  };
  for (const auto& [key, field] : keys) EXPECT_EQ(match_step_metadata_field(key), field) << key;
  for (const char* key : {"", "Task_name", "task_name ", "caches", "fan"}) {
    EXPECT_EQ(match_step_metadata_field(key), std::nullopt) << key;
  }
}

}  // namespace
}  // namespace tarvel
