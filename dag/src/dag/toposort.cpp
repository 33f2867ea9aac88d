// Topological order by name batches, and the Dag's cached copy of it.
#include "dag/toposort.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

namespace tarvel {

std::optional<std::vector<uint32_t>> toposort_by_name(const Dag& dag) {
  const auto& nodes = dag.nodes();
  const auto& edges = dag.edges();
  // std::string's operator< compares bytes as unsigned char, a proper
  // prefix first: exactly the name order.
  auto by_name = [&](uint32_t a, uint32_t b) { return nodes[a].name < nodes[b].name; };

  // Parallel edges count once each.
  std::vector<uint32_t> in_degree(nodes.size(), 0);
  for (const Dag::Edge& e : edges) ++in_degree[e.to];

  std::vector<uint32_t> batch;
  for (uint32_t n = 0; n < nodes.size(); ++n) {
    if (in_degree[n] == 0) batch.push_back(n);
  }
  std::stable_sort(batch.begin(), batch.end(), by_name);
  std::deque<uint32_t> queue(batch.begin(), batch.end());

  std::vector<uint32_t> result;
  result.reserve(nodes.size());
  while (!queue.empty()) {
    const uint32_t n = queue.front();
    queue.pop_front();
    result.push_back(n);
    batch.clear();
    dag.for_each_out(n, [&](uint32_t e) { batch.push_back(edges[e].to); });
    std::stable_sort(batch.begin(), batch.end(), by_name);
    for (uint32_t s : batch) {
      if (--in_degree[s] == 0) queue.push_back(s);
    }
  }
  if (result.size() != nodes.size()) return std::nullopt;
  return result;
}

TopoOrder dag_toposort(const Dag& dag) {
  {
    std::shared_lock lock(dag.cache_.mutex);
    if (dag.cache_.order && dag.cache_.stamp == dag.mod_count_) return *dag.cache_.order;
  }
  // Computed without the lock: the graph cannot change under shared use.
  auto indices = toposort_by_name(dag);
  if (!indices) throw GraphError(GraphError::Kind::CycleDetected, "Graph contains a cycle");
  TopoOrder order;
  order.reserve(indices->size());
  for (uint32_t i : *indices) order.push_back(OrderEntry{dag.nodes()[i].name, i});
  {
    std::unique_lock lock(dag.cache_.mutex);
    dag.cache_.stamp = dag.mod_count_;
    dag.cache_.order = order;
  }
  return order;
}

bool dag_order_cached(const Dag& dag) {
  std::shared_lock lock(dag.cache_.mutex);
  return dag.cache_.order.has_value() && dag.cache_.stamp == dag.mod_count_;
}

}  // namespace tarvel
