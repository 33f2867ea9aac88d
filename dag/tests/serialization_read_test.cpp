// Reading the DAG text: every refusal with its exact positioned text, the
// nesting limit inside payloads, and the accepted variations of the form.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dag/serialization.h"
#include "dag_test_support.h"

namespace tarvel {
namespace {

using dag_testing::error_text;

// An edge object up to and including its "weight": key, 51 bytes into the
// text, so the weight's value starts at column 52.
const std::string kBeforeWeight = R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":)";

// Each case pairs an input with the whole message dag_from_json must throw, position included, as
// read back through error_text. Columns count the bytes consumed on the current line, so empty
// input reports column 0. A byte that does not fit is reported at its own column after skipped
// whitespace: "{"nodes" [" names column 10, the "[" after the space. An out-of-range number is
// reported at its last digit.
TEST(SerializationReadTest, RefusalsCarryMessageAndPosition) {
  struct Case {
    std::string text;
    const char* error;
  };
  // With kBeforeWeight the weight starts at column 52. "01" is refused at 53, the digit after the
  // leading zero. In "1,"label":7" the nine bytes of ","label":" fill columns 53 to 61, so the 7
  // is refused at 62.
  const std::vector<Case> cases = {
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"nodes":)", "EOF while parsing a value at line 1 column 9"},
      {R"({"nodes":[)", "EOF while parsing a list at line 1 column 10"},
      {R"({"nodes":[])", "EOF while parsing an object at line 1 column 11"},
      {R"({"nodes":[{"name":"a)", "EOF while parsing a string at line 1 column 20"},
      {R"({"nodes" [],"edges":[]})", "expected `:` at line 1 column 10"},
      {R"({"nodes":[{"name":"a"} {"name":"b"}],"edges":[]})", "expected `,` or `]` at line 1 column 24"},
      {R"({"nodes":[] "edges":[]})", "expected `,` or `}` at line 1 column 13"},
      {R"({nodes:[],"edges":[]})", "key must be a string at line 1 column 2"},
      {R"({"nodes":[],"edges":[],})", "trailing comma at line 1 column 24"},
      {R"({"nodes":[{"name":"a"},],"edges":[]})", "trailing comma at line 1 column 24"},
      {R"({"nodes":[{"name":"a","payload":]}],"edges":[]})", "expected value at line 1 column 33"},
      {R"({"nodes":[{"name":"a","payload":nul}],"edges":[]})", "expected ident at line 1 column 36"},
      {kBeforeWeight + "01}]}", "invalid number at line 1 column 53"},
      {kBeforeWeight + "-}]}", "invalid number at line 1 column 53"},
      {R"({"nodes":[{"name":"a\x"}],"edges":[]})", "invalid escape at line 1 column 22"},
      {"{\"nodes\":[{\"name\":\"a\tb\"}],\"edges\":[]}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
      {R"({"nodes":[],"edges":[]} x)", "trailing characters at line 1 column 25"},
      {R"({"nodes":[],"edges":[]}{"nodes":[],"edges":[]})", "trailing characters at line 1 column 24"},
      {kBeforeWeight + "1e400}]}", "number out of range at line 1 column 56"},
      {"{\n  \"nodes\": [],\n  \"edges\": [\n    {\"from\": \"a\", \"to\": \"b\", \"weight\": -1e309}\n  "
       "]\n}",
       "number out of range at line 4 column 45"},
      // Records.
      {R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})", "missing field `weight` at line 1 column 42"},
      {"{}", "missing field `nodes` at line 1 column 2"},
      {R"({"edges":[]})", "missing field `nodes` at line 1 column 12"},
      {R"({"nodes":[]})", "missing field `edges` at line 1 column 12"},
      {R"({"nodes":[{"payload":1}],"edges":[]})", "missing field `name` at line 1 column 23"},
      {R"({"nodes":[{"name":"a","name":"b"}],"edges":[]})", "duplicate field `name` at line 1 column 28"},
      {R"({"nodes":[],"nodes":[],"edges":[]})", "duplicate field `nodes` at line 1 column 19"},
      // Types.
      {R"({"nodes":{},"edges":[]})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"nodes":null,"edges":[]})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"nodes":[],"edges":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 23"},
      {R"({"nodes":[{"name":5}],"edges":[]})",
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"nodes":[{"name":null}],"edges":[]})",
       "invalid type: null, expected a string at line 1 column 22"},
      {kBeforeWeight + "null}]}", "invalid type: null, expected f64 at line 1 column 55"},
      {kBeforeWeight + "\"1\"}]}", "invalid type: string \"1\", expected f64 at line 1 column 54"},
      {kBeforeWeight + "true}]}", "invalid type: boolean `true`, expected f64 at line 1 column 55"},
      {kBeforeWeight + "1,\"label\":7}]}",
       "invalid type: integer `7`, expected a string at line 1 column 62"},
      {"5", "invalid type: integer `5`, expected struct SerializableGraph at line 1 column 1"},
      {R"({"nodes":[true],"edges":[]})",
       "invalid type: boolean `true`, expected struct SerializableNode at line 1 column 14"},
      {R"({"nodes":[],"edges":[1.5]})",
       "invalid type: floating point `1.5`, expected struct SerializableEdge at line 1 column 24"},
      // Positional lengths.
      {"[]", "invalid length 0, expected struct SerializableGraph with 2 elements at line 1 column 2"},
      {"[[]]", "invalid length 1, expected struct SerializableGraph with 2 elements at line 1 column 4"},
      {R"({"nodes":[["a"]],"edges":[]})",
       "invalid length 1, expected struct SerializableNode with 2 elements at line 1 column 15"},
      {R"({"nodes":[],"edges":[["a","b",1]]})",
       "invalid length 3, expected struct SerializableEdge with 4 elements at line 1 column 32"},
      {R"({"nodes":[["a",null,1]],"edges":[]})", "trailing characters at line 1 column 21"},
      {R"({"nodes":[["a",null,]],"edges":[]})", "trailing comma at line 1 column 21"},
      {R"([[],[],[]])", "trailing characters at line 1 column 8"},
  };
  // The positional cases read each record from an array in field order. A short array fails at its
  // closing bracket and names the element count it expected. A surplus element is refused as
  // trailing characters at its first byte, as "[[],[],[]]" is at column 8.
  for (const auto& c : cases) {
    // The input goes into the failure output so a mismatching case can be found among the many.
    EXPECT_EQ(error_text([&] { dag_from_json(c.text); }), c.error) << c.text;
  }
}

// Opens `depth` arrays and closes them again.
std::string nested_arrays(int depth) {
  // For example, nested_arrays(2) gives "[[]]" and a depth of zero gives an empty string.
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

// One limit covers the arrays and objects of values that are kept. Skipped values are stepped over
// without adding to it, and positional records count as levels like objects do.
TEST(SerializationReadTest, NestingLimitCountsPayloadsButNotSkippedValues) {
  // The graph object, "nodes" and the node object take three levels.
  auto with_payload = [](int depth) {
    return R"({"nodes":[{"name":"a","payload":)" + nested_arrays(depth) + R"(}],"edges":[]})";
  };
  // 3 + 124 = 127 levels is the deepest text that still reads, so the payload must come back
  // present.
  const SerializableGraph g = dag_from_json(with_payload(124));
  ASSERT_TRUE(g.nodes.at(0).payload.has_value());
  // The 128th "[" stands 32 + 125 bytes in.
  EXPECT_EQ(error_text([&] { dag_from_json(with_payload(125)); }),
            "recursion limit exceeded at line 1 column 157");
  // Skipped values are checked for form but not counted.
  const std::string skipped = R"({"nodes":[{"name":"a","extra":)" + nested_arrays(5000) + R"(}],"edges":[]})";
  // The 5000 levels under the unknown key "extra" are read through, and the node comes back with
  // no payload because that key's value is not kept.
  EXPECT_EQ(dag_from_json(skipped).nodes.at(0), (SerializableNode{"a", std::nullopt}));
  // The prefix through ""extra":" is 30 bytes, followed by 5000 unmatched "[" and a "}". The
  // refusal lands on the "}" at 30 + 5000 + 1 = 5031, which shows the skipped value is still
  // checked.
  const std::string broken = R"({"nodes":[{"name":"a","extra":)" + std::string(5000, '[') + "}";
  EXPECT_EQ(error_text([&] { dag_from_json(broken); }), "expected value at line 1 column 5031");
  // Positional records count their arrays as levels too.
  EXPECT_EQ(dag_from_json(R"([[["a",)" + nested_arrays(124) + "]],[]]").nodes.at(0).name, "a");
  // The prefix "[[["a"," is 7 bytes and opens three levels, so the 125th payload bracket is the
  // 128th level at column 7 + 125 = 132.
  EXPECT_EQ(error_text([&] { dag_from_json(R"([[["a",)" + nested_arrays(125) + "]],[]]"); }),
            "recursion limit exceeded at line 1 column 132");
}

// Three texts of different shape must all read to the same records. A repeated name and an edge to
// an unlisted node are kept exactly as read.
TEST(SerializationReadTest, AcceptedVariations) {
  const SerializableGraph expected{
      {{"a", std::nullopt}, {"b", parse_json_value(R"({"k":[1,"x"]})")}, {"a", std::nullopt}},
      {{"a", "b", 2.0, std::nullopt}, {"b", "missing", 0.5, "l"}},
  };
  const std::vector<std::string> texts = {
      // Keys in any order, extra keys of any shape, null payload and label,
      // an integer weight, whitespace around and between tokens.
      " \r\n\t{ \"x\" : {\"deep\":[[{}]]},\n \"edges\" : [ "
      "{\"weight\":2,\"label\":null,\"to\":\"b\",\"from\":\"a\"},"
      "{\"label\":\"l\",\"weight\":5e-1,\"from\":\"b\",\"to\":\"missing\",\"more\":[null]}],"
      "\"nodes\":[{\"name\":\"a\",\"payload\":null},{\"payload\":{\"k\":[1,\"x\"]},\"name\":\"b\"},"
      "{\"name\":\"\\u0061\"}]} \n",
      // The positional records.
      R"([[["a",null],["b",{"k":[1,"x"]}],["a",null]],[["a","b",2,null],["b","missing",0.5,"l"]]])",
      // Mixed.
      R"({"nodes":[["a",null],{"name":"b","payload":{"k":[1,"x"]}},["a",null]],)"
      R"("edges":[["a","b",2.0,null],{"from":"b","to":"missing","weight":0.5,"label":"l"}]})",
  };
  for (const auto& text : texts) {
    // Equality covers payload values, so the nested object must read back equal to its parsed form
    // in every layout.
    EXPECT_EQ(dag_from_json(text), expected) << text;
  }
  // Repeated names and dangling edges are the build's to refuse.
  EXPECT_EQ(error_text([&] { dag_from_serializable(dag_from_json(texts[1])); }), "Duplicate node: a");
}

// The record readers take a reader already positioned inside an outer array. Each reads only its
// own element, so the next element can follow. The graph element is read as a nested record.
TEST(SerializationReadTest, RecordReadersStartAtTheReadersPosition) {
  JsonReader reader(R"( [{"name":"n"}, ["a","b",1,"l"], {"nodes":[],"edges":[]}] )");
  reader.begin_array();
  ASSERT_TRUE(reader.next_element());
  // The node object has no payload key, so the payload reads as nullopt.
  EXPECT_EQ(read_serializable_node(reader), (SerializableNode{"n", std::nullopt}));
  ASSERT_TRUE(reader.next_element());
  // This edge is in positional form (from, to, weight, label), and the integer 1 reads as the
  // weight 1.0.
  EXPECT_EQ(read_serializable_edge(reader), (SerializableEdge{"a", "b", 1.0, "l"}));
  ASSERT_TRUE(reader.next_element());
  // An empty graph object compares equal to a default-built graph.
  EXPECT_EQ(read_serializable_graph(reader), SerializableGraph{});
  // next_element reports no fourth element, and finish closes the read after the last one.
  EXPECT_FALSE(reader.next_element());
  reader.finish();
}

}  // namespace
}  // namespace tarvel
