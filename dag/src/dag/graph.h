// Dag: the directed acyclic graph of a workflow's steps.
//
// One node per step, named by the step name; one edge from each predecessor
// to the step that waits for it. Invariants, true after every call:
//   - node names are unique (name_to_index_ holds exactly one entry per node);
//   - the graph holds no cycle: an edge is inserted only when its target does
//     not already reach its source;
//   - nothing is ever removed, so node and edge indices are dense, handed out
//     0, 1, 2, ... in insertion order, and never change.
// Parallel edges are allowed: each insertion of the same (from, to) pair is
// an edge of its own.
//
// Adjacency: every node heads two singly linked lists threaded through the
// edge vector (outgoing via next_out, incoming via next_in). A new edge is
// linked in at the head, so walking a list yields the most recently added
// edge first. The path search of the cycle refusal depends on that order:
// it decides which of several shortest paths the refusal names.
//
// Thread safety: inserting needs exclusive use (the owner serialises it).
// Reading, dag_toposort included, needs only shared use and may run on many
// threads at once: the cached order is the one part written under shared use
// and sits behind its own std::shared_mutex.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvel {

// The library's error. what() is the display text callers embed in their own
// messages ("add_edge failed: {}", "failed to build DAG: {}", ...).
class GraphError : public std::exception {
 public:
  enum class Kind : uint8_t {
    CycleDetected = 0,  // "Cycle detected: {}"
    NodeNotFound = 1,   // "Node not found: {}"
    DuplicateNode = 2,  // "Duplicate node: {}"
    EdgeNotFound = 3,   // "Edge not found: {} -> {}" (from, to)
    StaleNodeRef = 4,   // "Stale node reference: {} (...)"
    Graph = 5,          // "Graph error: {}"
  };

  GraphError(Kind kind, std::string text);
  // EdgeNotFound carries two names.
  GraphError(Kind kind, std::string from, std::string to);

  Kind kind() const noexcept { return kind_; }
  // The carried text (the first name for EdgeNotFound).
  const std::string& text() const noexcept { return text_; }
  const std::string& second_text() const noexcept { return second_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  Kind kind_;
  std::string text_;
  std::string second_;
  std::string display_;
};

// The display text of an error.
std::string fmt_graph_error(const GraphError& error);

struct EdgeData {
  double weight = 1.0;
  std::optional<std::string> label;
};

// One entry of the topological order.
struct OrderEntry {
  std::string name;
  uint32_t index = 0;
  bool operator==(const OrderEntry&) const = default;
};
using TopoOrder = std::vector<OrderEntry>;

class Dag {
 public:
  // End of an adjacency list.
  static constexpr uint32_t kNoEdge = UINT32_MAX;

  struct Node {
    std::string name;
    uint32_t first_out = kNoEdge;  // newest outgoing edge
    uint32_t first_in = kNoEdge;   // newest incoming edge
  };
  struct Edge {
    uint32_t from;
    uint32_t to;
    EdgeData data;
    uint32_t next_out;  // the edge of `from` added just before this one
    uint32_t next_in;   // the edge of `to` added just before this one
  };

  Dag() = default;
  // Moving needs exclusive use of the source, like every insertion.
  Dag(Dag&& other) noexcept;
  Dag& operator=(Dag&& other) noexcept;
  Dag(const Dag&) = delete;
  Dag& operator=(const Dag&) = delete;

  // By index; indices are insertion order.
  const std::vector<Node>& nodes() const noexcept { return nodes_; }
  const std::vector<Edge>& edges() const noexcept { return edges_; }
  // Successful insertions so far.
  uint64_t mod_count() const noexcept { return mod_count_; }

  // Calls f(edge_index) for each outgoing / incoming edge of `node`, newest
  // first.
  template <class F>
  void for_each_out(uint32_t node, F&& f) const {
    for (uint32_t e = nodes_[node].first_out; e != kNoEdge; e = edges_[e].next_out) f(e);
  }
  template <class F>
  void for_each_in(uint32_t node, F&& f) const {
    for (uint32_t e = nodes_[node].first_in; e != kNoEdge; e = edges_[e].next_in) f(e);
  }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // The cached topological order. Valid while present and stamp equals
  // the Dag's mod_count.
  struct OrderCache {
    std::shared_mutex mutex;
    std::optional<TopoOrder> order;  // guarded by mutex
    uint64_t stamp = 0;              // guarded by mutex
  };

  friend void dag_add_node(Dag& dag, std::string name);
  friend void dag_add_edge(Dag& dag, std::string_view from, std::string_view to, std::optional<double> weight,
                           std::optional<std::string> label);
  friend uint32_t dag_node_index(const Dag& dag, std::string_view name);
  friend void dag_invalidate_caches(Dag& dag);
  friend TopoOrder dag_toposort(const Dag& dag);
  friend bool dag_order_cached(const Dag& dag);

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> name_to_index_;
  uint64_t mod_count_ = 0;
  // Written under shared use of the Dag, hence mutable and locked.
  mutable OrderCache cache_;
};

// An empty Dag: no nodes, no edges, mod_count 0, no cached order.
Dag dag_new();

// Adds a node. Throws DuplicateNode (carrying `name`) when the name exists;
// the Dag is then unchanged.
void dag_add_node(Dag& dag, std::string name);

// Adds an edge from -> to with the weight (1.0 when absent) and label.
// Throws NodeNotFound for the first missing endpoint (from before to), or
// CycleDetected "Edge {from} -> {to} would create a cycle: {path}" when `to`
// already reaches `from`, the path's names joined by " -> " (a self-loop
// names the node alone). A refusal leaves the Dag unchanged.
void dag_add_edge(Dag& dag, std::string_view from, std::string_view to,
                  std::optional<double> weight = std::nullopt,
                  std::optional<std::string> label = std::nullopt);

// The index of a node, or NodeNotFound carrying the name.
uint32_t dag_node_index(const Dag& dag, std::string_view name);

// A shortest path (in edges) from `to` to `from` along edge direction, as
// node indices starting at `to`, or nothing. from == to gives [from].
// Breadth-first from `to`, outgoing edges newest first; among several
// shortest paths that order decides.
std::optional<std::vector<uint32_t>> dag_find_path(const Dag& dag, uint32_t from, uint32_t to);

// Records a change: mod_count grows by one and the cached order is dropped.
void dag_invalidate_caches(Dag& dag);

}  // namespace tarvel
