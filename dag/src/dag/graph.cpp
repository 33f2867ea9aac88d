// Dag construction: node and edge insertion, the cycle refusal's path search,
// lookup by name, invalidation and the error texts.
#include "dag/graph.h"

#include <cassert>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tarvel {

namespace {

// Only EdgeNotFound uses `second`; for every other kind it is ignored, and the one-name
// constructor leaves it empty.
std::string display_text(GraphError::Kind kind, const std::string& text, const std::string& second) {
  switch (kind) {
    case GraphError::Kind::CycleDetected:
      return fmt::format("Cycle detected: {}", text);
    case GraphError::Kind::NodeNotFound:
      return fmt::format("Node not found: {}", text);
    case GraphError::Kind::DuplicateNode:
      return fmt::format("Duplicate node: {}", text);
    case GraphError::Kind::EdgeNotFound:
      return fmt::format("Edge not found: {} -> {}", text, second);
    case GraphError::Kind::StaleNodeRef:
      return fmt::format(
          "Stale node reference: {} (the node was removed or replaced after the ref was created)", text);
    case GraphError::Kind::Graph:
      return fmt::format("Graph error: {}", text);
  }
  // Reached only when `kind` holds a value outside the listed enumerators, such as one cast from a
  // raw uint8_t; the bare text is returned unformatted.
  return text;
}

}  // namespace

GraphError::GraphError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(display_text(kind_, text_, second_)) {}

GraphError::GraphError(Kind kind, std::string from, std::string to)
    : kind_(kind),
      text_(std::move(from)),
      second_(std::move(to)),
      display_(display_text(kind_, text_, second_)) {}

std::string fmt_graph_error(const GraphError& error) {
  return error.what();
}

Dag::Dag(Dag&& other) noexcept
    : nodes_(std::move(other.nodes_)),
      edges_(std::move(other.edges_)),
      name_to_index_(std::move(other.name_to_index_)),
      mod_count_(other.mod_count_) {
  // The cache's std::shared_mutex cannot be moved, so only the order and its stamp are taken over;
  // this object keeps its own fresh mutex.
  cache_.order = std::move(other.cache_.order);
  cache_.stamp = other.cache_.stamp;
}

Dag& Dag::operator=(Dag&& other) noexcept {
  if (this != &other) {
    nodes_ = std::move(other.nodes_);
    edges_ = std::move(other.edges_);
    name_to_index_ = std::move(other.name_to_index_);
    mod_count_ = other.mod_count_;
    cache_.order = std::move(other.cache_.order);
    cache_.stamp = other.cache_.stamp;
  }
  return *this;
}

Dag dag_new() {
  return Dag();
}

void dag_add_node(Dag& dag, std::string name) {
  // Checked before anything changes, so a refusal leaves the Dag as it was; `name` is still whole
  // when it goes into the error.
  if (dag.name_to_index_.contains(name)) throw GraphError(GraphError::Kind::DuplicateNode, std::move(name));
  // Indices are 32-bit; a step graph never comes near the limit.
  assert(dag.nodes_.size() < std::numeric_limits<uint32_t>::max());
  const auto index = static_cast<uint32_t>(dag.nodes_.size());
  // The node takes a copy of the name first, because the map consumes it by move on the next line.
  dag.nodes_.push_back(Dag::Node{name, Dag::kNoEdge, Dag::kNoEdge});
  dag.name_to_index_.emplace(std::move(name), index);
  dag_invalidate_caches(dag);
}

uint32_t dag_node_index(const Dag& dag, std::string_view name) {
  auto it = dag.name_to_index_.find(name);
  if (it == dag.name_to_index_.end()) throw GraphError(GraphError::Kind::NodeNotFound, std::string(name));
  return it->second;
}

void dag_add_edge(Dag& dag, std::string_view from, std::string_view to, std::optional<double> weight,
                  std::optional<std::string> label) {
  // Both lookups run before the path search, so a missing `from` is reported before a missing
  // `to`.
  const uint32_t a = dag_node_index(dag, from);
  const uint32_t b = dag_node_index(dag, to);
  // Adding a -> b closes a cycle exactly when b already reaches a. For example, with y -> z and z
  // -> x present, adding x -> y finds [y, z, x] and throws "...would create a cycle: y -> z -> x".
  // A self-loop gets [a] and names only that node.
  if (auto path = dag_find_path(dag, a, b)) {
    std::string joined;
    for (size_t i = 0; i < path->size(); ++i) {
      if (i > 0) joined += " -> ";
      joined += dag.nodes_[(*path)[i]].name;
    }
    throw GraphError(GraphError::Kind::CycleDetected,
                     fmt::format("Edge {} -> {} would create a cycle: {}", from, to, joined));
  }
  // kNoEdge is never a real edge index.
  assert(dag.edges_.size() < Dag::kNoEdge);
  const auto index = static_cast<uint32_t>(dag.edges_.size());
  Dag::Node& source = dag.nodes_[a];
  Dag::Node& target = dag.nodes_[b];
  // Head insertion: the edge links to the old list heads, then becomes the new head of both lists,
  // so walks yield the newest edge first.
  dag.edges_.push_back(
      Dag::Edge{a, b, EdgeData{weight.value_or(1.0), std::move(label)}, source.first_out, target.first_in});
  source.first_out = index;
  target.first_in = index;
  dag_invalidate_caches(dag);
}

std::optional<std::vector<uint32_t>> dag_find_path(const Dag& dag, uint32_t from, uint32_t to) {
  if (from == to) return std::vector<uint32_t>{from};
  constexpr uint32_t kUnvisited = std::numeric_limits<uint32_t>::max();
  // parent[n] is the node n was first reached from; `to` is its own parent
  // so that it counts as visited. `from` is never marked: reaching it ends
  // the search.
  std::vector<uint32_t> parent(dag.nodes().size(), kUnvisited);
  parent[to] = to;
  std::deque<uint32_t> queue{to};
  while (!queue.empty()) {
    const uint32_t n = queue.front();
    queue.pop_front();
    for (uint32_t e = dag.nodes()[n].first_out; e != Dag::kNoEdge; e = dag.edges()[e].next_out) {
      const uint32_t t = dag.edges()[e].to;
      // Checked before the visited test: `from` is never marked visited.
      if (t == from) {
        std::vector<uint32_t> path{from};
        // Walks back through the parents from `n` until reaching `to`. This stops because `to` is
        // its own parent and every node reached was given a parent on the way.
        for (uint32_t p = n; p != to; p = parent[p]) path.push_back(p);
        path.push_back(to);
        // The path was collected from `from` backwards, so it is reversed to start at `to`.
        return std::vector<uint32_t>(path.rbegin(), path.rend());
      }
      if (parent[t] == kUnvisited) {
        parent[t] = n;
        queue.push_back(t);
      }
    }
  }
  return std::nullopt;
}

void dag_invalidate_caches(Dag& dag) {
  // Raised without the cache lock, since callers hold exclusive use of the Dag; the lock guards
  // only the order, which readers may fill under shared use.
  ++dag.mod_count_;
  std::unique_lock lock(dag.cache_.mutex);
  dag.cache_.order.reset();
}

}  // namespace tarvel
