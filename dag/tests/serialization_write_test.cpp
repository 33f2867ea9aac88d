// Writing the DAG text: the exact pretty layout, the float layout of
// weights, escapes, optional members left out, and records with payloads
// that write, read and write again to the same bytes.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dag/serialization.h"
#include "dag_test_support.h"

namespace tarvel {
namespace {

using dag_testing::error_text;
using dag_testing::expect_round_trip;
using dag_testing::make_dag;

// dag_to_json indents by two spaces and writes ": " after each key. An empty array is written as
// "[]", a node's payload and an edge's label are left out when absent, and the text ends without a
// newline.
TEST(SerializationWriteTest, ExactPrettyText) {
  EXPECT_EQ(dag_to_json(dag_new()),
            "{\n"
            "  \"nodes\": [],\n"
            "  \"edges\": []\n"
            "}");
  Dag dag = make_dag({"a", "b"}, {{"a", "b"}});
  // Edges given to make_dag without a weight are written with the weight 1.0.
  EXPECT_EQ(dag_to_json(dag),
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
  expect_round_trip(dag_new());
  expect_round_trip(dag);
}

// The text follows the order in which nodes and edges were added. The same graph built in another
// order gives different text, and reading it back keeps the first-added node and edge first.
TEST(SerializationWriteTest, InsertionOrderNotNameOrder) {
  Dag one = make_dag({"b", "a", "c"}, {{"b", "c"}, {"a", "c"}});
  Dag two = make_dag({"a", "b", "c"}, {{"a", "c"}, {"b", "c"}});
  const std::string text = dag_to_json(one);
  // Writing the same Dag twice gives the same bytes.
  EXPECT_EQ(dag_to_json(one), text);
  EXPECT_NE(dag_to_json(two), text);
  const SerializableGraph g = dag_from_json(text);
  ASSERT_EQ(g.nodes.size(), 3u);
  EXPECT_EQ(g.nodes[0].name, "b");
  EXPECT_EQ(g.edges[0].from, "b");
  expect_round_trip(one);
}

// Each weight is written in the shortest form that reads back to the same double. An integral
// value keeps ".0" and is written out in full up to 1e15, while 1e16 switches to exponent form
// with no "+" or zero padding. 0.00001 is still written positionally, but 1e-7 is not.
TEST(SerializationWriteTest, WeightLayout) {
  struct Case {
    double weight;
    const char* text;
  };
  const std::vector<Case> cases = {
      {1.0, "1.0"},         {2500.0, "2500.0"},
      {0.5, "0.5"},         {0.001, "0.001"},
      {12.34, "12.34"},     {-2.5, "-2.5"},
      {1e16, "1e16"},       {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},   {1.2345e20, "1.2345e20"},
      {0.0, "0.0"},         {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Dag dag = make_dag({"a", "b"});
    dag_add_edge(dag, "a", "b", c.weight);
    const std::string text = dag_to_json(dag);
    // The newline after the value checks that nothing follows it, because the weight is the last
    // member written for an edge with no label.
    EXPECT_NE(text.find(std::string("\"weight\": ") + c.text + "\n"), std::string::npos) << text;
    // Exact equality: the text must read back to the very same double, including the largest
    // finite one.
    EXPECT_EQ(dag_from_json(text).edges.at(0).weight, c.weight);
    expect_round_trip(dag);
  }
  // Not finite: written as null, which the reader refuses.
  for (double w : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    Dag dag = make_dag({"a", "b"});
    dag_add_edge(dag, "a", "b", w);
    const std::string text = dag_to_json(dag);
    EXPECT_NE(text.find("\"weight\": null\n"), std::string::npos) << text;
    EXPECT_EQ(error_text([&] { dag_from_json(text); }),
              "invalid type: null, expected f64 at line 14 column 20");
  }
}

TEST(SerializationWriteTest, EscapedNamesAndLabelsReadBackEqual) {
  const std::string name = "q\"b\\s\nl\x01\x1f/\xc3\xa9\t";
  Dag dag = make_dag({name, "b"});
  // The label carries the three control characters the name lacks, so between them all five
  // single-letter control escapes are covered.
  dag_add_edge(dag, name, "b", std::nullopt, "lab\rel\b\f");
  const std::string text = dag_to_json(dag);
  EXPECT_NE(text.find(R"("name": "q\"b\\s\nl\u0001\u001f/)"
                      "\xc3\xa9"
                      R"(\t")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("label": "lab\rel\b\f")"), std::string::npos) << text;
  const SerializableGraph g = dag_from_json(text);
  EXPECT_EQ(g.nodes[0].name, name);
  EXPECT_EQ(g.edges[0].label, "lab\rel\b\f");
  expect_round_trip(dag);
}

// A name that is not valid UTF-8 cannot be written. The failure surfaces as a GraphError of kind
// Graph with the writer's message inside, and ADD_FAILURE marks the case where nothing is thrown.
TEST(SerializationWriteTest, UnwritableNameIsAGraphError) {
  Dag dag = make_dag({"ok", "bad\xff"});
  try {
    dag_to_json(dag);
    ADD_FAILURE() << "written";
  } catch (const GraphError& e) {
    EXPECT_EQ(e.kind(), GraphError::Kind::Graph);
    EXPECT_STREQ(e.what(), "Graph error: JSON serialization failed: invalid UTF-8 in string");
  }
}

// Records with payloads of every shape: written, read and written again, the
// bytes do not move, and the compact form reads back to the same records.
TEST(SerializationWriteTest, PayloadRecordsAreByteStable) {
  // The payloads cover nested and empty objects and arrays, every scalar kind, a negative zero,
  // the smallest subnormal, and the unsigned 64-bit maximum and signed 64-bit minimum integers.
  SerializableGraph g;
  g.nodes = {
      {"plain", std::nullopt},
      {"nested",
       parse_json_value(R"({"z":{"b":[1,[2,{}],[]],"a":null},"A":true,"":false,"é":"\u0007\"\\"})")},
      {"floats",
       parse_json_value("[0.0,-0.0,1.0,2500.0,2.5,12.34,0.5,0.001,1e16,1e-7,1.5e-7,1.2345e20,-1e300,"
                        "5e-324,18446744073709551615,-9223372036854775808]")},
      {"scalar", JsonValue("tab\there")},
  };
  g.edges = {{"plain", "nested", 0.25, "l\u00e9"}, {"nested", "floats", 3.0, std::nullopt}};
  std::string first;
  // write_serializable_graph appends to "first". Writing what was read must give the same bytes
  // again.
  write_serializable_graph(g, first);
  const SerializableGraph read = dag_from_json(first);
  EXPECT_EQ(read, g);
  std::string second;
  write_serializable_graph(read, second);
  EXPECT_EQ(second, first);
  // Members of payload objects come out in byte order of their names.
  EXPECT_LT(first.find("\"\": false"), first.find("\"A\": true"));
  EXPECT_LT(first.find("\"A\": true"), first.find("\"z\": {"));
  EXPECT_LT(first.find("\"z\": {"), first.find("\"\xc3\xa9\""));

  std::string compact;
  // The graph is written through the record table in the compact form, which must read back to the
  // same records.
  write_json_record(compact, serializable_graph_record(), g);
  EXPECT_EQ(dag_from_json(compact), g);
  // A node with no payload gets no payload member at all in the pretty text.
  EXPECT_EQ(first.find("\"payload\": null"), std::string::npos);
}

}  // namespace
}  // namespace tarvel
