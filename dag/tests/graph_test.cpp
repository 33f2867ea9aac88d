// Graph construction: duplicate and cycle refusals with their display texts,
// refusals that leave the Dag untouched, edge weights and parallel edges.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dag/graph.h"
#include "dag/serialization.h"
#include "dag/toposort.h"
#include "dag_test_support.h"

namespace tarvel {
namespace {

using dag_testing::error_text;
using dag_testing::expect_round_trip;
using dag_testing::make_dag;

// One refusal scenario: the graph to start from, the call that must throw, and the kind and
// display text it must throw with.
struct RefusalCase {
  const char* what;
  std::vector<std::string> nodes;
  dag_testing::EdgeList edges;
  std::function<void(Dag&)> refused;
  GraphError::Kind kind;
  const char* text;
};

// Each refused call must leave the Dag byte-for-byte and cache-for-cache as it was: same
// mod_count, valid cached order, same order and same JSON.
TEST(GraphTest, RefusalsNameTheirCauseAndLeaveTheDagUnchanged) {
  const std::vector<RefusalCase> cases = {
      {"back edge",
       {"a", "b"},
       {{"a", "b"}},
       [](Dag& d) { dag_add_edge(d, "b", "a"); },
       GraphError::Kind::CycleDetected,
       "Cycle detected: Edge b -> a would create a cycle: a -> b"},
      {"closing a chain",
       {"a", "b", "c"},
       {{"a", "b"}, {"b", "c"}},
       [](Dag& d) { dag_add_edge(d, "c", "a"); },
       GraphError::Kind::CycleDetected,
       "Cycle detected: Edge c -> a would create a cycle: a -> b -> c"},
      // Both a -> b -> d and a -> c -> d are shortest; a's newest edge (a->c)
      // is searched first.
      {"diamond",
       {"a", "b", "c", "d"},
       {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}},
       [](Dag& d) { dag_add_edge(d, "d", "a"); },
       GraphError::Kind::CycleDetected,
       "Cycle detected: Edge d -> a would create a cycle: a -> c -> d"},
      // Breadth first: the one-edge path wins although a's newest edge leads
      // into the longer one.
      {"shortest path",
       {"a", "b", "c"},
       {{"a", "c"}, {"a", "b"}, {"b", "c"}},
       [](Dag& d) { dag_add_edge(d, "c", "a", 2.0, "late"); },
       GraphError::Kind::CycleDetected,
       "Cycle detected: Edge c -> a would create a cycle: a -> c"},
      {"self-loop",
       {"a"},
       {},
       [](Dag& d) { dag_add_edge(d, "a", "a"); },
       GraphError::Kind::CycleDetected,
       "Cycle detected: Edge a -> a would create a cycle: a"},
      {"both ends missing",
       {"a"},
       {},
       [](Dag& d) { dag_add_edge(d, "x", "y"); },
       GraphError::Kind::NodeNotFound,
       "Node not found: x"},
      {"target missing",
       {"x"},
       {},
       [](Dag& d) { dag_add_edge(d, "x", "y"); },
       GraphError::Kind::NodeNotFound,
       "Node not found: y"},
      {"duplicate node",
       {"a", "b"},
       {{"a", "b"}},
       [](Dag& d) { dag_add_node(d, "a"); },
       GraphError::Kind::DuplicateNode,
       "Duplicate node: a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dag dag = make_dag(c.nodes, c.edges);
    // Computing the order here fills the Dag's cache, so the later dag_order_cached check shows
    // that the refusal did not invalidate it.
    const auto order = dag_toposort(dag);
    // Every accepted mutation bumps this counter, so an unchanged value after the call means
    // nothing was applied.
    const uint64_t mod_count = dag.mod_count();
    const std::string text = dag_to_json(dag);
    try {
      c.refused(dag);
      // Reached only when the call returns normally, which is itself the failure.
      ADD_FAILURE() << "not refused";
    } catch (const GraphError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      // The formatted text and what() must agree, so callers may use either one.
      EXPECT_EQ(fmt_graph_error(e), c.text);
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(dag.mod_count(), mod_count);
    EXPECT_TRUE(dag_order_cached(dag));
    EXPECT_EQ(dag_toposort(dag), order);
    EXPECT_EQ(dag_to_json(dag), text);
    expect_round_trip(dag);
  }
}

// Each kind contributes its own prefix; EdgeNotFound joins its two names with " -> ", and
// StaleNodeRef appends a fixed explanation.
TEST(GraphTest, DisplayTextsOfEveryVariant) {
  struct Case {
    GraphError error;
    const char* text;
  };
  const std::vector<Case> cases = {
      {GraphError(GraphError::Kind::CycleDetected, "Graph contains a cycle"),
       "Cycle detected: Graph contains a cycle"},
      {GraphError(GraphError::Kind::NodeNotFound, "x"), "Node not found: x"},
      {GraphError(GraphError::Kind::DuplicateNode, "a"), "Duplicate node: a"},
      {GraphError(GraphError::Kind::EdgeNotFound, "a", "b"), "Edge not found: a -> b"},
      {GraphError(GraphError::Kind::StaleNodeRef, "a"),
       "Stale node reference: a (the node was removed or replaced after the ref was created)"},
      {GraphError(GraphError::Kind::Graph, "JSON serialization failed: x"),
       "Graph error: JSON serialization failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_graph_error(c.error), c.text);
}

// Parallel edges are both kept as separate edges, and each carries its own weight and label.
TEST(GraphTest, EdgesKeepWeightLabelAndEveryInsertion) {
  Dag dag = make_dag({"a", "b", "c"});
  dag_add_edge(dag, "a", "b");
  dag_add_edge(dag, "a", "b");
  dag_add_edge(dag, "b", "c", 0.5, "half");
  // Three node adds plus three edge adds, each bumping the counter once, give 6; the parallel edge
  // counts like any other.
  EXPECT_EQ(dag.mod_count(), 6u);

  const auto edges = collect_serializable_edges(dag);
  ASSERT_EQ(edges.size(), 3u);
  // An edge added without weight or label gets weight 1.0 and no label.
  EXPECT_EQ(edges[0], (SerializableEdge{"a", "b", 1.0, std::nullopt}));
  EXPECT_EQ(edges[1], (SerializableEdge{"a", "b", 1.0, std::nullopt}));
  EXPECT_EQ(edges[2], (SerializableEdge{"b", "c", 0.5, "half"}));

  // Adjacency lists run newest first, both ways.
  std::vector<uint32_t> out_of_a, into_b;
  dag.for_each_out(0, [&](uint32_t e) { out_of_a.push_back(e); });
  dag.for_each_in(1, [&](uint32_t e) { into_b.push_back(e); });
  // Edges 0 and 1 are both a -> b, so the same newest-first pair appears from a's outgoing side
  // and from b's incoming side.
  EXPECT_EQ(out_of_a, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(into_b, (std::vector<uint32_t>{1, 0}));
  expect_round_trip(dag);
}

TEST(GraphTest, NodeLookupAndPathSearch) {
  Dag dag = make_dag({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}});
  EXPECT_EQ(dag_node_index(dag, "c"), 2u);
  EXPECT_EQ(error_text([&] { dag_node_index(dag, "zz"); }), "Node not found: zz");
  // A path from `to` (a) to `from` (c), read along the edges.
  EXPECT_EQ(dag_find_path(dag, 2, 0), (std::vector<uint32_t>{0, 1, 2}));
  // With from equal to to, the path is the single node; d has no edges at all.
  EXPECT_EQ(dag_find_path(dag, 3, 3), (std::vector<uint32_t>{3}));
  // c has no outgoing edges and d is unconnected, so neither search finds a path.
  EXPECT_EQ(dag_find_path(dag, 0, 2), std::nullopt);
  EXPECT_EQ(dag_find_path(dag, 3, 0), std::nullopt);
}

TEST(GraphTest, MovedDagKeepsItsGraphAndCache) {
  Dag dag = make_dag({"b", "a"}, {{"b", "a"}});
  const auto order = dag_toposort(dag);
  Dag moved = std::move(dag);
  // The cache moves with the graph, so the moved Dag serves the old order without recomputing.
  EXPECT_TRUE(dag_order_cached(moved));
  EXPECT_EQ(dag_toposort(moved), order);
  dag_add_node(moved, "c");
  // Adding a node bumps mod_count past the cached stamp.
  EXPECT_FALSE(dag_order_cached(moved));
  // b and c have no incoming edges and form the first batch, sorted b, c. a becomes ready only
  // when b is taken, so it queues behind c: b, c, a.
  EXPECT_EQ(dag_testing::order_names(moved), (std::vector<std::string>{"b", "c", "a"}));
}

}  // namespace
}  // namespace tarvel
