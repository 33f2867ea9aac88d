// Topological order by name batches, its cache, concurrent readers, and the
// rebuild of a Dag from its records.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dag/serialization.h"
#include "dag/toposort.h"
#include "dag_test_support.h"

namespace tarvel {
namespace {

using dag_testing::error_text;
using dag_testing::expect_round_trip;
using dag_testing::make_dag;
using dag_testing::order_names;
using Names = std::vector<std::string>;

// Ready nodes join the back of one queue. The nodes that start ready, and the successors each node
// makes ready, enter it in byte order of their names.
TEST(ToposortTest, OrdersByNameBatchesThroughAPlainQueue) {
  struct Case {
    const char* what;
    Names nodes;
    dag_testing::EdgeList edges;
    Names order;
  };
  // A smallest-name-first choice would give a, b, c, d for the queue case, but the queue gives a,
  // b, d, c. With two parallel edges, b is still listed once, after a.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"byte order, prefix first", {"b", "a", "B", "ab"}, {}, {"B", "a", "ab", "b"}},
      // d becomes ready while b is queued and waits behind it; c waits for b.
      {"queue, not priority",
       {"a", "b", "c", "d"},
       {{"a", "c"}, {"b", "c"}, {"a", "d"}},
       {"a", "b", "d", "c"}},
      {"parallel edges", {"b", "a"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
      // A's successors are listed by name whatever order their edges came in.
      {"successors by name",
       {"r", "z", "y", "x"},
       {{"r", "z"}, {"r", "x"}, {"r", "y"}},
       {"r", "x", "y", "z"}},
      {"non-ASCII after ASCII", {"\xc3\xa9", "z", "Z"}, {}, {"Z", "z", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dag dag = make_dag(c.nodes, c.edges);
    EXPECT_EQ(order_names(dag), c.order);
    // Indices travel with the names.
    for (const auto& entry : dag_toposort(dag)) EXPECT_EQ(dag.nodes()[entry.index].name, entry.name);
    expect_round_trip(dag);
  }
}

// dag_order_cached reports whether a sorted list is held. The first dag_toposort fills it, a
// second call returns the same list, and adding a node or an edge clears it.
TEST(ToposortTest, CacheServesUntilTheGraphChanges) {
  Dag dag = make_dag({"b", "a"}, {{"b", "a"}});
  EXPECT_FALSE(dag_order_cached(dag));
  const auto first = dag_toposort(dag);
  EXPECT_TRUE(dag_order_cached(dag));
  EXPECT_EQ(dag_toposort(dag), first);

  dag_add_node(dag, "z");
  EXPECT_FALSE(dag_order_cached(dag));
  // z has no edges, so b and z start ready and a follows b: b, z, a. The edge a -> z then moves z
  // behind a: b, a, z.
  EXPECT_EQ(order_names(dag), (Names{"b", "z", "a"}));
  dag_add_edge(dag, "a", "z");
  EXPECT_FALSE(dag_order_cached(dag));
  EXPECT_EQ(order_names(dag), (Names{"b", "a", "z"}));
}

// A 200-node tree with each n(i) below n(i/2). It is sorted by 8 threads, 5 times each, in each of
// 20 rounds.
TEST(ToposortTest, ConcurrentReadersGetEqualLists) {
  Names nodes;
  dag_testing::EdgeList edges;
  for (int i = 0; i < 200; ++i) {
    nodes.push_back("n" + std::to_string(i));
    if (i > 0) edges.emplace_back("n" + std::to_string(i / 2), "n" + std::to_string(i));
  }
  Dag dag = make_dag(nodes, edges);
  const auto expected = toposort_by_name(dag);
  ASSERT_TRUE(expected.has_value());
  for (int round = 0; round < 20; ++round) {
    // An insertion between rounds drops the cache, so every round races
    // computing readers against copying ones.
    dag_add_node(dag, "extra" + std::to_string(round));
    // Each thread writes only its own slot of results, so the Dag is the only thing the threads
    // share.
    std::vector<TopoOrder> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results) {
      threads.emplace_back([&dag, &r] {
        for (int k = 0; k < 5; ++k) r = dag_toposort(dag);
      });
    }
    for (auto& t : threads) t.join();
    // All eight lists must be equal and must hold every node, the extra ones added so far
    // included.
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(results[0].size(), dag.nodes().size());
  }
}

// dag_from_serializable refuses a repeated name, an edge naming an unknown node at either end, and
// a cycle, each with its own message.
TEST(ToposortTest, BuildFromRecordsRefusesWhatADagRefuses) {
  auto graph = [](Names nodes, dag_testing::EdgeList edges) {
    SerializableGraph g;
    for (auto& n : nodes) g.nodes.push_back({n, std::nullopt});
    for (auto& [from, to] : edges) g.edges.push_back({from, to, 1.0, std::nullopt});
    return g;
  };
  struct Case {
    SerializableGraph graph;
    const char* text;
  };
  const std::vector<Case> cases = {
      {graph({"a", "b", "a"}, {}), "Duplicate node: a"},
      {graph({"a"}, {{"a", "x"}}), "Node not found: x"},
      {graph({"a"}, {{"y", "x"}}), "Node not found: y"},
      // Node errors come first: every node is added before any edge.
      {graph({"a", "a"}, {{"a", "x"}}), "Duplicate node: a"},
      {graph({"a", "b"}, {{"a", "b"}, {"b", "a"}}),
       "Cycle detected: Edge b -> a would create a cycle: a -> b"},
      {graph({"a"}, {{"a", "a"}}), "Cycle detected: Edge a -> a would create a cycle: a"},
  };
  // The cycle text names the refused edge and then the path that already joins its ends: a -> b
  // for the edge b -> a, and the single node for a self-loop.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { dag_from_serializable(c.graph); }), c.text);
  }
}

// A rebuilt node takes its index from record order, not from its name. Both parallel edges keep
// their weight and label, while payloads are not carried into the Dag.
TEST(ToposortTest, BuildFromRecordsKeepsOrderWeightsAndLabelsAndDropsPayloads) {
  SerializableGraph g;
  g.nodes = {{"second", parse_json_value(R"({"k":[1,2]})")}, {"first", JsonValue("p")}};
  g.edges = {{"second", "first", 2.5, "why"}, {"second", "first", 1.0, std::nullopt}};
  Dag dag = dag_from_serializable(g);
  EXPECT_EQ(dag_node_index(dag, "second"), 0u);
  EXPECT_EQ(dag_node_index(dag, "first"), 1u);
  EXPECT_EQ(order_names(dag), (Names{"second", "first"}));
  // Writing and reading again shows the edges unchanged and no payload on either node.
  const SerializableGraph back = dag_from_json(dag_to_json(dag));
  EXPECT_EQ(back.nodes, (std::vector<SerializableNode>{{"second", std::nullopt}, {"first", std::nullopt}}));
  EXPECT_EQ(back.edges, g.edges);
  expect_round_trip(dag);
}

}  // namespace
}  // namespace tarvel
