// The deterministic topological order of a Dag and its cache.
//
// Kahn's algorithm whose ready nodes are taken in batches sorted by name:
// the initial batch (every node without incoming edges) is sorted by name and
// queued; each node taken from the front of the plain FIFO queue lists the
// targets of its outgoing edges (once per edge), sorted by name, and counts
// each down, queueing the ones that reach zero in that order. A node that
// becomes ready waits behind every node already queued, even when its name
// sorts first. Names compare by their bytes, a proper prefix first (B < a <
// ab < b). The order therefore depends only on the nodes, edges and names,
// never on indices or insertion order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dag/graph.h"

namespace tarvel {

// Every node index in topological order, or nothing when the graph holds a
// cycle (which a Dag never does: this is a guard).
std::optional<std::vector<uint32_t>> toposort_by_name(const Dag& dag);

// The order as (name, index) entries, served from the Dag's cache while the
// graph is unchanged; the caller gets its own copy. Needs only shared use:
// concurrent callers that find no valid cache each compute it and store an
// equal list. Throws CycleDetected "Graph contains a cycle" (cache untouched).
TopoOrder dag_toposort(const Dag& dag);

// Whether a valid cached order is present (the next dag_toposort is a copy).
bool dag_order_cached(const Dag& dag);

}  // namespace tarvel
