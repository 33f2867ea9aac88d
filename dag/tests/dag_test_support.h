// Helpers shared by the graph library's tests: building a Dag from lists,
// reading its order by name, catching an error's text, and the round-trip
// check every graph of the suite goes through.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "dag/graph.h"
#include "dag/serialization.h"
#include "dag/toposort.h"

namespace tarvel::dag_testing {

using EdgeList = std::vector<std::pair<std::string, std::string>>;

inline Dag make_dag(const std::vector<std::string>& nodes, const EdgeList& edges = {}) {
  Dag dag = dag_new();
  for (const auto& n : nodes) dag_add_node(dag, n);
  for (const auto& [from, to] : edges) dag_add_edge(dag, from, to);
  return dag;
}

inline std::vector<std::string> order_names(const Dag& dag) {
  std::vector<std::string> names;
  for (const auto& entry : dag_toposort(dag)) names.push_back(entry.name);
  return names;
}

// The text of what `f` throws, "<no error>" when it returns.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The text written for a Dag reads back, rebuilds and writes the same bytes;
// its compact rendering and a rendering with members reordered (a value tree
// keeps members by name: "edges" before "nodes", "label" before "to") read
// back to the same records and the same pretty bytes.
inline void expect_round_trip(const Dag& dag) {
  const std::string text = dag_to_json(dag);
  const SerializableGraph records = dag_from_json(text);
  EXPECT_EQ(dag_to_json(dag_from_serializable(records)), text);

  std::string compact;
  write_json_record(compact, serializable_graph_record(), records);
  std::string reordered_pretty;
  write_json_pretty(reordered_pretty, parse_json_value(text));
  for (const std::string& variant : {compact, to_json(parse_json_value(text)), reordered_pretty}) {
    SCOPED_TRACE(variant);
    const SerializableGraph again = dag_from_json(variant);
    EXPECT_EQ(again, records);
    EXPECT_EQ(dag_to_json(dag_from_serializable(again)), text);
  }
}

}  // namespace tarvel::dag_testing
