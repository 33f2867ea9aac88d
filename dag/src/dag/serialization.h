// The JSON form of a step graph: the one definition of the DAG text that the
// workflow builder hands to the host and the engine stores and reads back.
//
// Records (field order = key order written = positional order read):
//   SerializableGraph  "nodes": [node...], "edges": [edge...]   both required
//   SerializableNode   "name": string (required),
//                      "payload": any JSON value (optional)
//   SerializableEdge   "from", "to": string, "weight": number (required),
//                      "label": string (optional)
// Optional members are left out when absent, never written as null.
//
// Writing (dag_to_json): nodes in index order, then edges in index order,
// i.e. insertion order; nothing is sorted. Pretty layout: two-space indent,
// ": " after keys, "[]" for an empty array, payload objects with members in
// ascending byte order of their names, no line break after the final "}".
// Weights use the shortest round-trip float layout (1.0, 2500.0, 0.5, 0.001,
// 1e16, 1.5e-7, 1.2345e20); a weight that is not finite is written as null,
// which the reader refuses: the builder only ever adds weight 1.0. The same
// graph, built in the same order, always gives the same bytes; the engine
// compares stored texts byte for byte.
//
// Reading (dag_from_json): each record is an object (keys in any order,
// unlisted keys skipped whole, a listed key twice fails "duplicate field",
// the first missing required key in field order fails "missing field") or
// an array of every field value in field order (null for an absent optional;
// too few fail "invalid length N, expected struct T with M elements", one too
// many fails "trailing characters"). "weight" takes any number; null or a
// non-number fails "invalid type: ..., expected f64". Nesting is limited to
// 127 levels counting the graph object; skipped values are not counted. Only
// whitespace may follow the document. Repeated names and edges to missing
// nodes are read without error: dag_from_serializable refuses them.
//
// Every reader failure is a JsonError whose text ends " at line L column C".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "dag/graph.h"

namespace tarvel {

struct SerializableNode {
  std::string name;
  std::optional<JsonValue> payload;
  bool operator==(const SerializableNode&) const = default;
};

struct SerializableEdge {
  std::string from;
  std::string to;
  double weight = 0;
  std::optional<std::string> label;
  bool operator==(const SerializableEdge&) const = default;
};

struct SerializableGraph {
  std::vector<SerializableNode> nodes;
  std::vector<SerializableEdge> edges;
  bool operator==(const SerializableGraph&) const = default;
};

const JsonRecord<SerializableNode>& serializable_node_record();
const JsonRecord<SerializableEdge>& serializable_edge_record();
const JsonRecord<SerializableGraph>& serializable_graph_record();

// The records of a Dag's nodes (no payload) and edges, in index order.
std::vector<SerializableNode> collect_serializable_nodes(const Dag& dag);
std::vector<SerializableEdge> collect_serializable_edges(const Dag& dag);

// Appends the pretty text of a graph. Throws the writer's JsonError (a
// string that is not valid UTF-8).
void write_serializable_graph(const SerializableGraph& graph, std::string& out);

// The JSON text of a Dag. A writer failure becomes GraphError Graph
// "JSON serialization failed: {writer error}".
std::string dag_to_json(const Dag& dag);

// Record readers at the reader's position; throw JsonError.
SerializableGraph read_serializable_graph(JsonReader& reader);
SerializableNode read_serializable_node(JsonReader& reader);
SerializableEdge read_serializable_edge(JsonReader& reader);

// Reads a whole text; whitespace may surround the document. Throws JsonError.
SerializableGraph dag_from_json(std::string_view text);

// Builds a Dag: every node in list order (DuplicateNode), then every edge in
// list order (NodeNotFound for the first missing endpoint, CycleDetected with
// the path the edge would close), with the serialized weight and label.
// Payloads are dropped. The first offending record decides the error.
Dag dag_from_serializable(SerializableGraph graph);

}  // namespace tarvel
