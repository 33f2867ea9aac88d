// The DAG text: record tables, the collection out of a Dag, the pretty writer,
// the reader and the rebuild of a Dag from the records.
#include "dag/serialization.h"

#include <utility>

#include <fmt/format.h>

namespace tarvel {

// The table is built once on first use and shared by every caller. Its field order fixes both the
// key order written and the positional order read, so reordering entries changes the bytes
// dag_to_json produces and the arrays the reader accepts. An absent payload is left out of the
// text rather than written as null.
const JsonRecord<SerializableNode>& serializable_node_record() {
  static const JsonRecord<SerializableNode> record(
      "SerializableNode", {
                              json_field<&SerializableNode::name>("name"),
                              json_field<&SerializableNode::payload>("payload").omit_when_absent(),
                          });
  return record;
}

// "from", "to" and "weight" are required in that order. An absent label is left out rather than
// written as null.
const JsonRecord<SerializableEdge>& serializable_edge_record() {
  static const JsonRecord<SerializableEdge> record(
      "SerializableEdge", {
                              json_field<&SerializableEdge::from>("from"),
                              json_field<&SerializableEdge::to>("to"),
                              json_field<&SerializableEdge::weight>("weight"),
                              json_field<&SerializableEdge::label>("label").omit_when_absent(),
                          });
  return record;
}

// Nests the node and edge tables, so array elements are read and written by the same shared
// records that read_serializable_node and read_serializable_edge use.
const JsonRecord<SerializableGraph>& serializable_graph_record() {
  static const JsonRecord<SerializableGraph> record(
      "SerializableGraph", {
                               json_field<&SerializableGraph::nodes>("nodes", serializable_node_record()),
                               json_field<&SerializableGraph::edges>("edges", serializable_edge_record()),
                           });
  return record;
}

std::vector<SerializableNode> collect_serializable_nodes(const Dag& dag) {
  std::vector<SerializableNode> nodes;
  nodes.reserve(dag.nodes().size());
  // A Dag node keeps only its name, so payload is always nullopt here and a text written from a
  // Dag never contains "payload".
  for (const Dag::Node& n : dag.nodes()) nodes.push_back(SerializableNode{n.name, std::nullopt});
  return nodes;
}

std::vector<SerializableEdge> collect_serializable_edges(const Dag& dag) {
  std::vector<SerializableEdge> edges;
  edges.reserve(dag.edges().size());
  // Edges hold node indices; they are turned back into names here, because the text and
  // dag_from_serializable identify nodes only by name.
  for (const Dag::Edge& e : dag.edges()) {
    edges.push_back(
        SerializableEdge{dag.nodes()[e.from].name, dag.nodes()[e.to].name, e.data.weight, e.data.label});
  }
  return edges;
}

void write_serializable_graph(const SerializableGraph& graph, std::string& out) {
  write_json_record_pretty(out, serializable_graph_record(), graph);
}

std::string dag_to_json(const Dag& dag) {
  // Nodes come before edges, each in index order, so the same graph built in the same order always
  // yields the same records.
  SerializableGraph graph{collect_serializable_nodes(dag), collect_serializable_edges(dag)};
  std::string out;
  out.reserve(128);
  // Only a JsonError from the writer is rewrapped, as GraphError Graph carrying the writer's text;
  // any other exception passes through unchanged.
  try {
    write_serializable_graph(graph, out);
  } catch (const JsonError& e) {
    throw GraphError(GraphError::Kind::Graph, fmt::format("JSON serialization failed: {}", e.text()));
  }
  return out;
}

SerializableGraph read_serializable_graph(JsonReader& reader) {
  return reader.read_record(serializable_graph_record());
}

SerializableNode read_serializable_node(JsonReader& reader) {
  return reader.read_record(serializable_node_record());
}

SerializableEdge read_serializable_edge(JsonReader& reader) {
  return reader.read_record(serializable_edge_record());
}

// Only parses records and builds no Dag, so repeated names and edges to unknown nodes pass here
// and are refused later by dag_from_serializable.
SerializableGraph dag_from_json(std::string_view text) {
  return read_json_record(text, serializable_graph_record());
}

Dag dag_from_serializable(SerializableGraph graph) {
  Dag dag = dag_new();
  // Every node is added before any edge, so an edge may name a node listed after it. Names are
  // moved out of the by-value argument.
  for (SerializableNode& node : graph.nodes) dag_add_node(dag, std::move(node.name));
  for (SerializableEdge& edge : graph.edges) {
    // dag_add_edge refuses a missing endpoint or a cycle. The first refusal propagates as
    // GraphError, and the partly built dag is discarded with it.
    dag_add_edge(dag, edge.from, edge.to, edge.weight, std::move(edge.label));
  }
  return dag;
}

}  // namespace tarvel
