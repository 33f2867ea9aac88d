// Workflow submission throughput: submits a graph of N steps (a chain, where
// each step's job waits on the one before, and a wide graph, one root, N - 2
// parallel steps and one join waiting on all of them) R times, on a SQLite
// file, a PostgreSQL schema and a Redis key prefix, one caller thread. Each
// submission reads the definition (stored by the first), inserts the run,
// and for every step enqueues its job with its dependencies and inserts its
// node. Prints submissions and nodes per second with the durability
// settings each store ran with.
//
//   workflow_bench [--steps N] [--runs R] [--pg-url URL] [--redis-url URL] [--dir FOLDER]
//
// Without --pg-url (or TARVEL_TEST_PG_URL) PostgreSQL is skipped, without
// --redis-url (or TARVEL_TEST_REDIS_URL) Redis. The schema, the keys and the
// file are made for the run and removed.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_args.h"
#include "bench_support.h"
#include "storage/storage.h"
#include "storage/storage_ops.h"
#include "workflows/submission.h"

namespace {

using namespace tarvel;
using namespace tarvel::bench;

struct Options : StoreArgs {
  int steps = 1000;
  int runs = 3;
};

using Edges = std::vector<std::pair<std::string, std::string>>;

std::string step_name(int i) { return fmt::format("s{:04}", i); }

// The submission of a graph of `steps` named steps and the given edges.
WorkflowSubmission submission_of(const std::string& name, int steps, const Edges& edges) {
  WorkflowSubmission s;
  s.name = name;
  std::string dag = "{\"nodes\":[";
  for (int i = 0; i < steps; ++i) {
    const std::string step = step_name(i);
    dag += fmt::format("{}{{\"name\":\"{}\",\"payload\":null}}", i ? "," : "", step);
    s.step_metadata[step].task_name = "bench.step";
    s.node_payloads[step] = Bytes(16, 'p');
  }
  dag += "],\"edges\":[";
  for (size_t i = 0; i < edges.size(); ++i) {
    dag += fmt::format("{}{{\"from\":\"{}\",\"to\":\"{}\",\"weight\":1.0}}", i ? "," : "", edges[i].first,
                       edges[i].second);
  }
  dag += "]}";
  s.dag_bytes.assign(dag.begin(), dag.end());
  return s;
}

WorkflowSubmission chain(int steps) {
  Edges edges;
  for (int i = 1; i < steps; ++i) edges.emplace_back(step_name(i - 1), step_name(i));
  return submission_of("bench-chain", steps, edges);
}

WorkflowSubmission wide(int steps) {
  Edges edges;
  for (int i = 1; i + 1 < steps; ++i) {
    edges.emplace_back(step_name(0), step_name(i));
    edges.emplace_back(step_name(i), step_name(steps - 1));
  }
  return submission_of("bench-wide", steps, edges);
}

void measure(const Storage& storage, const std::string& store_name, const Options& opt,
             const std::string& durability) {
  migrate_workflow_schema(storage);
  const WorkflowStore store{storage, NamespaceScope()};
  const std::pair<const char*, WorkflowSubmission> shapes[] = {{"chain", chain(opt.steps)},
                                                               {"wide", wide(opt.steps)}};
  for (const auto& [shape, submission] : shapes) {
    const double secs = seconds_of([&] {
      for (int r = 0; r < opt.runs; ++r) submit_workflow_run(store, submission);
    });
    fmt::print("{:<10} {:<6} {:>6} {:>5} {:>9.3f} {:>10.2f} {:>10.0f}   {}\n", store_name, shape, opt.steps,
               opt.runs, secs, opt.runs / secs, static_cast<double>(opt.runs) * opt.steps / secs, durability);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!read_args(argc, argv, opt, {{{"--steps", &opt.steps, 3}, {"--runs", &opt.runs}}})) return 2;
  return measure_each_store(
      "workflow_bench", opt,
      [] {
        fmt::print("workflow submission (a job and a node per step)\n");
        fmt::print("{:<10} {:<6} {:>6} {:>5} {:>9} {:>10} {:>10}   {}\n", "store", "graph", "steps", "runs",
                   "seconds", "submits/s", "nodes/s", "durability");
      },
      [&](const Storage& storage, const std::string& store, const std::string& durability) {
        measure(storage, store, opt, durability);
      });
}
