// Record codecs driven by field tables: the compact object writer, the object
// and positional readers and their refusals, enumerations, defaults, nested
// records, sequences and the pretty form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "model/step_kind.h"

namespace tarvel {
namespace {

// A small record of every scalar kind, shaped like the stored documents.
enum class Status : uint8_t { Pending, Running, Complete, Failed, Dead, Cancelled };

// The fields stand in the same order as the record table below. That order sets the member order
// of the compact writer and the element order of the positional form.
struct Doc {
  std::string id;
  std::vector<uint8_t> payload;
  Status status = Status::Pending;
  int32_t priority = 0;
  int64_t created_at = 0;
  std::optional<int64_t> started_at;
  std::optional<std::vector<uint8_t>> result;
  std::optional<std::string> error;
  double rate = 0;
  bool cancel_requested = false;
  std::optional<std::string> notes;
  bool has_deps = false;
  int32_t probes = 0;
  std::optional<std::string> debounce_key;
};

// Names map to enumerators by position: "Pending" is index 0 and Status::Pending, "Dead" is index
// 4 and Status::Dead.
const JsonEnum& status_enum() {
  static const JsonEnum e("Status", {"Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"});
  return e;
}

// The table has fourteen fields. The last four carry default texts, used when the member is absent
// from an object or left off the end of an array. Optionals without a default, such as started_at,
// read as nullopt when absent, while absent plain fields are refused.
const JsonRecord<Doc>& doc_record() {
  static const JsonRecord<Doc> record("Doc",
                                      {
                                          json_field<&Doc::id>("id"),
                                          json_field<&Doc::payload>("payload"),
                                          json_field<&Doc::status>("status", status_enum()),
                                          json_field<&Doc::priority>("priority"),
                                          json_field<&Doc::created_at>("created_at"),
                                          json_field<&Doc::started_at>("started_at"),
                                          json_field<&Doc::result>("result"),
                                          json_field<&Doc::error>("error"),
                                          json_field<&Doc::rate>("rate"),
                                          json_field<&Doc::cancel_requested>("cancel_requested"),
                                          json_field<&Doc::notes>("notes").defaulted("null"),
                                          json_field<&Doc::has_deps>("has_deps").defaulted("false"),
                                          json_field<&Doc::probes>("probes").defaulted("5"),
                                          json_field<&Doc::debounce_key>("debounce_key").defaulted("null"),
                                      });
  return record;
}

// Doc has no operator==, so every field is compared by hand; rate is compared exactly, which holds
// because each expected value is written the same way.
bool same(const Doc& a, const Doc& b) {
  return a.id == b.id && a.payload == b.payload && a.status == b.status && a.priority == b.priority &&
         a.created_at == b.created_at && a.started_at == b.started_at && a.result == b.result &&
         a.error == b.error && a.rate == b.rate && a.cancel_requested == b.cancel_requested &&
         a.notes == b.notes && a.has_deps == b.has_deps && a.probes == b.probes &&
         a.debounce_key == b.debounce_key;
}

// started_at, notes and debounce_key stay empty and cancel_requested stays false, so the written
// text shows null and false for them. The error text holds quotes and a newline to exercise
// escaping.
Doc sample() {
  Doc d;
  d.id = "j1";
  d.payload = {104, 105};
  d.status = Status::Dead;
  d.priority = -3;
  d.created_at = 1700000000000;
  d.result = std::vector<uint8_t>{0, 255};
  d.error = "bad \"thing\"\n";
  d.rate = 0.8;
  d.has_deps = true;
  d.probes = 2;
  return d;
}

// The exact compact output: no whitespace, byte vectors as number arrays, the enumeration as a
// bare name, empty optionals as null, members in table order.
constexpr const char* kSampleText =
    R"({"id":"j1","payload":[104,105],"status":"Dead","priority":-3,"created_at":1700000000000,)"
    R"("started_at":null,"result":[0,255],"error":"bad \"thing\"\n","rate":0.8,)"
    R"("cancel_requested":false,"notes":null,"has_deps":true,"probes":2,"debounce_key":null})";

// A line or column of 0 means the JsonError carried none.
struct Failure {
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;
};

// Returns the message and position of the JsonError that the read throws. Other exception types
// propagate. When nothing is thrown, it records a test failure and returns an empty Failure, so
// the caller's comparisons fail too.
template <class T>
Failure failure_of(std::string_view text, const JsonRecord<T>& record) {
  try {
    read_json_record(text, record);
  } catch (const JsonError& e) {
    return {e.message(), e.line().value_or(0), e.column().value_or(0)};
  }
  ADD_FAILURE() << "no error for: " << text;
  return {};
}

TEST(JsonRecord, WritesEveryFieldInDeclarationOrderAndReadsItBack) {
  std::string out;
  // Writing the sample must give kSampleText byte for byte, and reading that text back must give
  // the sample again.
  write_json_record(out, doc_record(), sample());
  EXPECT_EQ(out, kSampleText);
  EXPECT_TRUE(same(read_json_record(out, doc_record()), sample()));

  // Members in another order, whitespace around tokens, unknown members
  // (whatever their value) are all accepted.
  Doc d = read_json_record(
      " \n{ \"topic\" : {\"deep\": [[[{}]]]}, \"status\":{\"Dead\":null},\"rate\":2,"
      "\"cancel_requested\":false,\"priority\":-3,\"created_at\":1700000000000,"
      "\"payload\":[104 , 105],\"id\":\"j1\",\"result\":[0,255],\"has_deps\":true,"
      "\"error\":\"bad \\\"thing\\\"\\n\",\"probes\":2,\"subscription_name\":null}\t",
      doc_record());
  // "rate":2 is an integer but reads as 2.0. The status arrives in the unit-object form
  // {"Dead":null}. The unknown keys topic and subscription_name are skipped, and the absent notes
  // and debounce_key take their defaults.
  Doc want = sample();
  want.rate = 2.0;
  EXPECT_TRUE(same(d, want));

  // The positional form reads like the object form.
  EXPECT_TRUE(same(read_json_record(R"(["j1",[104,105],"Dead",-3,1700000000000,null,[0,255],)"
                                    R"("bad \"thing\"\n",0.8,false,null,true,2,null])",
                                    doc_record()),
                   sample()));
}

// Optionals without a default read as nullopt when absent. The defaulted fields take their default
// texts: probes becomes 5 and has_deps false.
TEST(JsonRecord, AbsentOptionalAndDefaultedFieldsSettle) {
  Doc d = read_json_record(R"({"id":"x","payload":[],"status":"Pending","priority":0,"created_at":5,)"
                           R"("cancel_requested":true,"rate":1,"started_at":7,"result":[]})",
                           doc_record());
  EXPECT_EQ(d.started_at, 7);
  // An empty array is a present but empty vector, which is distinct from nullopt.
  EXPECT_EQ(d.result, std::vector<uint8_t>{});  // [] is an empty result, not none
  EXPECT_EQ(d.error, std::nullopt);
  EXPECT_EQ(d.notes, std::nullopt);
  EXPECT_FALSE(d.has_deps);
  EXPECT_EQ(d.probes, 5);
  EXPECT_EQ(d.debounce_key, std::nullopt);

  // Defaulted fields at the end of the positional form may be left off.
  d = read_json_record(R"(["x",[],"Running",1,2,null,null,null,0.5,false,"n"])", doc_record());
  EXPECT_EQ(d.status, Status::Running);
  EXPECT_EQ(d.notes, "n");
  EXPECT_EQ(d.probes, 5);
  EXPECT_FALSE(d.has_deps);
}

// column is the 1-based column of the character at which the reader reports the error.
struct RefusalCase {
  std::string text;
  std::string message;
  uint64_t column;
};

// A valid Doc text with members replaced, dropped (empty value) or added.
std::string doc(std::vector<std::pair<std::string, std::string>> changes) {
  // The seven required fields, so doc({}) alone is a valid Doc text.
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", R"("x")"},    {"payload", "[1]"}, {"status", R"("Pending")"},    {"priority", "0"},
      {"created_at", "5"}, {"rate", "1.5"},    {"cancel_requested", "false"},
  };
  // A change overwrites every member with its name, or is appended when no member has that name.
  for (auto& [name, value] : changes) {
    bool replaced = false;
    for (auto& m : members) {
      if (m.first == name) {
        m.second = value;
        replaced = true;
      }
    }
    if (!replaced) members.emplace_back(name, value);
  }
  std::string text = "{";
  for (const auto& [name, value] : members) {
    // An empty value drops the member, which is how the missing-field cases are built.
    if (value.empty()) continue;
    // Once anything follows the opening brace, each further member is preceded by a comma.
    if (text.size() > 1) text += ',';
    text += '"' + name + "\":" + value;
  }
  return text + "}";
}

// Pairs a text with the message its read must fail with, and with a marker that locates the error.
struct MarkedCase {
  std::string text;
  std::string message;
  // The error stands just after the last occurrence of this text.
  std::string after;
};

TEST(JsonRecord, ObjectFormRefusals) {
  // A valid text, used where trailing input is appended.
  const std::string base = doc({});
  // Points the table bears out: 1e3 and 25e1 count as floating point although they are integral,
  // 18446744073709551616 overflows u64 and is reported as floating point, and a number for the
  // enumeration is refused as not a string or map. When both status and priority are missing,
  // status is the field named. For the map given to error, the column is the colon before the
  // value, because the container is described without being read.
  const MarkedCase cases[] = {
      {R"({"id":"x","id" :"y"})", "duplicate field `id`", R"(,"id" )"},
      {R"({"error":null,"id":"x","error":"e"})", "duplicate field `error`", R"(,"error")"},
      {doc({{"cancel_requested", ""}}), "missing field `cancel_requested`", "}"},
      {doc({{"status", ""}, {"priority", ""}}), "missing field `status`", "}"},
      {"{}", "missing field `id`", "}"},
      {doc({{"cancel_requested", "null"}}), "invalid type: null, expected a boolean", "null"},
      {doc({{"has_deps", "null"}}), "invalid type: null, expected a boolean", "null"},
      {doc({{"priority", "3.0"}}), "invalid type: floating point `3.0`, expected i32", "3.0"},
      {doc({{"priority", "1e3"}}), "invalid type: floating point `1000.0`, expected i32", "1e3"},
      {doc({{"priority", "2147483648"}}), "invalid value: integer `2147483648`, expected i32", "2147483648"},
      {doc({{"priority", "-2147483649"}}), "invalid value: integer `-2147483649`, expected i32",
       "-2147483649"},
      {doc({{"priority", R"("5")"}}), "invalid type: string \"5\", expected i32", R"("5")"},
      {doc({{"priority", "true"}}), "invalid type: boolean `true`, expected i32", "true"},
      {doc({{"created_at", "9223372036854775808"}}),
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {doc({{"created_at", "18446744073709551616"}}),
       "invalid type: floating point `1.8446744073709552e19`, expected i64", "18446744073709551616"},
      {doc({{"payload", "[1,256]"}}), "invalid value: integer `256`, expected u8", "256"},
      {doc({{"payload", "[1.0]"}}), "invalid type: floating point `1.0`, expected u8", "1.0"},
      {doc({{"payload", "[-1]"}}), "invalid value: integer `-1`, expected u8", "-1"},
      {doc({{"payload", "[2555]"}}), "invalid value: integer `2555`, expected u8", "2555"},
      {doc({{"payload", "[1,07]"}}), "invalid number", "07"},
      {doc({{"payload", "[25e1]"}}), "invalid type: floating point `250.0`, expected u8", "25e1"},
      {doc({{"payload", R"("aGk=")"}}), "invalid type: string \"aGk=\", expected a sequence", R"("aGk=")"},
      {doc({{"result", R"("aGk=")"}}), "invalid type: string \"aGk=\", expected a sequence", R"("aGk=")"},
      {doc({{"id", "null"}}), "invalid type: null, expected a string", "null"},
      // A container is described without being read.
      {doc({{"error", R"({"a":1})"}}), "invalid type: map, expected a string", R"("error":)"},
      {doc({{"rate", "null"}}), "invalid type: null, expected f64", "null"},
      {doc({{"status", R"("completed")"}}),
       "unknown variant `completed`, expected one of `Pending`, `Running`, `Complete`, "
       "`Failed`, `Dead`, `Cancelled`",
       R"("completed")"},
      {doc({{"status", "2"}}), "invalid type: integer `2`, expected string or map", "2"},
      {doc({{"status", "null"}}), "invalid type: null, expected string or map", "null"},
      {doc({{"status", R"({"Dead":1})"}}), "invalid type: integer `1`, expected unit", R"({"Dead":1)"},
      {doc({{"status", "{}"}}), "invalid value: map, expected map with a single key", "{}"},
      {doc({{"status", R"({"Dead":null,"Failed":null})"}}),
       "invalid value: map, expected map with a single key", R"({"Dead":null,"Failed")"},
      {base + " x", "trailing characters", "x"},
      {base + "{}", "trailing characters", "{"},
      {R"( "abc")", "invalid type: string \"abc\", expected struct Doc", R"("abc")"},
      {"7", "invalid type: integer `7`, expected struct Doc", "7"},
      {"null", "invalid type: null, expected struct Doc", "null"},
      // A skipped value must still be well-formed.
      {doc({{"topic", "[1,]"}}), "trailing comma", "]"},
      {doc({{"topic", R"({"a" 1})"}}), "expected `:`", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // failure_of also flags the case if the read does not throw.
    Failure f = failure_of(c.text, doc_record());
    EXPECT_EQ(f.message, c.message);
    // Every text here is on a single line.
    EXPECT_EQ(f.line, 1u);
    // Example: in the first case the marker is `,"id" ` at offset 9, of length 6, so the column is
    // 15: the blank after the second key.
    EXPECT_EQ(f.column, c.text.rfind(c.after) + c.after.size());
  }
  // Trailing space, newline, tab and carriage return are all accepted.
  EXPECT_NO_THROW(read_json_record(base + " \n\t\r", doc_record()));
  // Blanks and a newline inside the array are accepted, and the byte values run from 0 to 255.
  EXPECT_EQ(read_json_record(doc({{"payload", "[ 0 ,9,10, 99,100,255\n]"}}), doc_record()).payload,
            (std::vector<uint8_t>{0, 9, 10, 99, 100, 255}));
  // Unknown members are skipped whatever they hold.
  EXPECT_NO_THROW(read_json_record(
      doc({{"topic", R"({"x":[null,{"y":"\u00e9"}]})"}, {"subscription_name", "null"}}), doc_record()));
}

TEST(JsonRecord, PositionalFormRefusals) {
  // Column examples: 41 is the closing bracket after nine values, and 46 is the last character of
  // the unclosed list. An array of 9 is refused while one of 11 is accepted, because the tenth
  // field, cancel_requested, has no default. The message names the count given and the table's
  // full count of 14.
  const RefusalCase cases[] = {
      {R"(["x",[],"Running",1,2,null,null,null,0.5])",
       "invalid length 9, expected struct Doc with 14 elements", 41},
      {"[]", "invalid length 0, expected struct Doc with 14 elements", 2},
      {R"(["x",[],"Running",1,2,null,null,null,0.5,false,null,true,5,null,1])", "trailing characters", 65},
      {R"(["x",[],"Running",1,2,null,null,null,0.5,false,null,true,5,null,])", "trailing comma", 65},
      {R"(["x",[],"Running",1,2,null,null,null,0.5,false,])", "trailing comma", 48},
      {R"(["x",[],"Running",1,2,null,null,null,0.5,false)", "EOF while parsing a list", 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Failure f = failure_of(c.text, doc_record());
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.column, c.column);
  }

  // A defaulted field followed by a required one must be given too; the
  // length named is the number of values given, not the required field's.
  struct Gap {
    // a and b have no default, so only note, in the middle, has one.
    int32_t a = 0;
    std::optional<std::string> note;
    int32_t b = 0;
  };
  // A defaulted field may be left off only when every field after it is left off too. Here a
  // required b follows, so note can't be dropped.
  static const JsonRecord<Gap> gap("Gap", {
                                              json_field<&Gap::a>("a"),
                                              json_field<&Gap::note>("note").defaulted("null"),
                                              json_field<&Gap::b>("b"),
                                          });
  // One value is refused even though only note and b are missing.
  EXPECT_EQ(failure_of("[1]", gap).message, "invalid length 1, expected struct Gap with 3 elements");
  // Giving note without b is refused as well; the message counts 2 values.
  EXPECT_EQ(failure_of("[1,null]", gap).message, "invalid length 2, expected struct Gap with 3 elements");
  // Once all three values are given, the read succeeds.
  EXPECT_EQ(read_json_record("[1,null,2]", gap).b, 2);
}

// Free JSON values, nested records, sequences, omitted optionals and the
// pretty form, shaped like the graph text.
struct Node {
  std::string name;
  // A free JSON value. omit_when_absent makes the writer leave the member out when it is empty
  // instead of writing null.
  std::optional<JsonValue> payload;
};
struct Edge {
  std::string from;
  std::string to;
  double weight = 0;
  std::optional<std::string> label;
};
// Passing a record to json_field reads and writes each element of the vector with that record.
struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

const JsonRecord<Node>& node_record() {
  static const JsonRecord<Node> r("Node", {
                                              json_field<&Node::name>("name"),
                                              json_field<&Node::payload>("payload").omit_when_absent(),
                                          });
  return r;
}
const JsonRecord<Edge>& edge_record() {
  static const JsonRecord<Edge> r("Edge", {
                                              json_field<&Edge::from>("from"),
                                              json_field<&Edge::to>("to"),
                                              json_field<&Edge::weight>("weight"),
                                              json_field<&Edge::label>("label").omit_when_absent(),
                                          });
  return r;
}
const JsonRecord<Graph>& graph_record() {
  static const JsonRecord<Graph> r("Graph", {
                                                json_field<&Graph::nodes>("nodes", node_record()),
                                                json_field<&Graph::edges>("edges", edge_record()),
                                            });
  return r;
}

TEST(JsonRecord, PrettyNestedRecordsOmitAbsentOptionals) {
  Graph g;
  g.nodes = {{"a", std::nullopt}, {"b", std::nullopt}};
  g.edges = {{"a", "b", 1.0, std::nullopt}};
  std::string out;
  write_json_record_pretty(out, graph_record(), g);
  // The pretty form indents by two blanks per level and puts ": " after each key. An integral
  // double is written as 1.0, and empty optionals with omit_when_absent are left out. The text has
  // no trailing newline.
  EXPECT_EQ(out,
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"a\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\"\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"a\",\n"
            "      \"to\": \"b\",\n"
            "      \"weight\": 1.0\n"
            "    }\n"
            "  ]\n"
            "}");

  std::string empty;
  write_json_record_pretty(empty, graph_record(), Graph{});
  // An empty sequence is written as [] on its key's line.
  EXPECT_EQ(empty, "{\n  \"nodes\": [],\n  \"edges\": []\n}");

  // The pretty text reads back, and the omitted label reads as nullopt.
  Graph back = read_json_record(out, graph_record());
  ASSERT_EQ(back.nodes.size(), 2u);
  EXPECT_EQ(back.nodes[1].name, "b");
  ASSERT_EQ(back.edges.size(), 1u);
  EXPECT_EQ(back.edges[0].weight, 1.0);
  EXPECT_EQ(back.edges[0].label, std::nullopt);

  // Positional forms, a null payload, an integer weight, a payload tree.
  back = read_json_record(
      R"([[["a",null],{"name":"b","payload":{"k":[1,{"z":2,"y":null}]}}],[["a","b",2,"l"]]])",
      graph_record());
  // A null payload reads as nullopt.
  EXPECT_EQ(back.nodes[0].payload, std::nullopt);
  ASSERT_TRUE(back.nodes[1].payload.has_value());
  // to_json writes the object keys in sorted order, so the "z", "y" order of the input comes back
  // as "y", "z".
  EXPECT_EQ(to_json(*back.nodes[1].payload), R"({"k":[1,{"y":null,"z":2}]})");
  // The integer weight 2 reads as 2.0.
  EXPECT_EQ(back.edges[0].weight, 2.0);
  EXPECT_EQ(back.edges[0].label, "l");

  // Errors inside nested records carry columns within the whole text. Example: column 15 is the
  // closing bracket of the one-element node array ["a"].
  const RefusalCase cases[] = {
      {R"({"nodes":[["a"]],"edges":[]})", "invalid length 1, expected struct Node with 2 elements", 15},
      {R"({})", "missing field `nodes`", 2},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})", "missing field `weight`", 42},
      {R"({"nodes":[{"name":"a","name":"b"}],"edges":[]})", "duplicate field `name`", 28},
      {R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":null}]})", "invalid type: null, expected f64",
       55},
      {R"({"nodes":{},"edges":[]})", "invalid type: map, expected a sequence", 9},
      {R"({"nodes":[7],"edges":[]})", "invalid type: integer `7`, expected struct Node", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Failure f = failure_of(c.text, graph_record());
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.column, c.column);
  }
}

// The text in the test's comment counts Graph, nodes and a node as three levels. So 3 + 124 = 127
// levels are accepted and one more is refused.
TEST(JsonRecord, NestingCountsRecordsAndPayloadsButNotSkippedValues) {
  // Graph (1), nodes (2), node (3): a payload may add 124 levels.
  auto with_payload = [](int levels) {
    return R"({"edges":[],"nodes":[{"name":"a","payload":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]}";
  };
  EXPECT_NO_THROW(read_json_record(with_payload(124), graph_record()));
  Failure f = failure_of(with_payload(125), graph_record());
  EXPECT_EQ(f.message, "recursion limit exceeded");

  // The value of an unlisted key is skipped whole, however deep.
  std::string skipped =
      R"({"edges":[],"nodes":[{"name":"a","extra":)" + std::string(300, '[') + std::string(300, ']') + "}]}";
  // The 300 levels here are accepted because a skipped value does not count toward the limit.
  EXPECT_NO_THROW(read_json_record(skipped, graph_record()));
}

TEST(JsonRecord, EnumerationsAcceptTheUnitObjectForm) {
  struct Holder {
    Status status = Status::Pending;
  };
  // Maps names to Status by position, so only Pending, Running and Complete have names.
  static const JsonEnum strict("Status", {"Pending", "Running", "Complete"});
  // The third argument accepts a map as the value of the unit-object form. Example: {"sleep":{}}
  // reads as index 1, which is Status::Running.
  static const JsonEnum lenient("StepKind", {"run", "sleep"}, true);
  static const JsonRecord<Holder> strict_record("Holder", {json_field<&Holder::status>("s", strict)});
  static const JsonRecord<Holder> lenient_record("Holder", {json_field<&Holder::status>("s", lenient)});
  // The strict form accepts only null as the value, with blanks allowed inside the braces.
  EXPECT_EQ(read_json_record(R"({"s":{ "Complete" : null }})", strict_record).status, Status::Complete);
  EXPECT_EQ(read_json_record(R"({"s":{"sleep":{}}})", lenient_record).status, Status::Running);
  EXPECT_EQ(failure_of(R"({"s":{"Complete":{}}})", strict_record).message,
            "invalid type: map, expected unit");
  // Names are matched case by case, so "pending" is unknown. Three or more names are listed as
  // "one of"; the two names of the lenient enum are listed as "`run` or `sleep`".
  EXPECT_EQ(failure_of(R"({"s":"pending"})", strict_record).message,
            "unknown variant `pending`, expected one of `Pending`, `Running`, `Complete`");
  EXPECT_EQ(failure_of(R"({"s":"walk"})", lenient_record).message,
            "unknown variant `walk`, expected `run` or `sleep`");

  std::string out;
  // The writer emits the bare name of the value.
  write_json_record(out, strict_record, Holder{Status::Running});
  EXPECT_EQ(out, R"({"s":"Running"})");
  // Status::Dead is value 4, past the three names, so writing it throws JsonError.
  EXPECT_THROW(write_json_record(out, strict_record, Holder{Status::Dead}), JsonError);
}

TEST(JsonRecord, IntegerRangesPerType) {
  struct Ints {
    int64_t i64 = 0;
    uint64_t u64 = 0;
    uint32_t u32 = 0;
  };
  static const JsonRecord<Ints> record("Ints", {
                                                   json_field<&Ints::i64>("i64"),
                                                   json_field<&Ints::u64>("u64"),
                                                   json_field<&Ints::u32>("u32"),
                                               });
  // Each type's extreme values, read from the positional form, are accepted.
  Ints v = read_json_record(R"([-9223372036854775808,18446744073709551615,4294967295])", record);
  EXPECT_EQ(v.i64, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(v.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(v.u32, 4294967295u);
  std::string out;
  // The extremes are written back unchanged as integers.
  write_json_record(out, record, v);
  EXPECT_EQ(out, R"({"i64":-9223372036854775808,"u64":18446744073709551615,"u32":4294967295})");

  // -1 is refused for u64, even though the i64 before it holds the largest i64.
  EXPECT_EQ(failure_of("[9223372036854775807,-1,0]", record).message,
            "invalid value: integer `-1`, expected u64");
  // 2^32 is refused for u32, one past its largest value.
  EXPECT_EQ(failure_of("[0,0,4294967296]", record).message,
            "invalid value: integer `4294967296`, expected u32");
  // -0.0 is refused for i64 as floating point, although its value is zero.
  EXPECT_EQ(failure_of("[-0.0,0,0]", record).message, "invalid type: floating point `-0.0`, expected i64");
}

}  // namespace
}  // namespace tarvel
