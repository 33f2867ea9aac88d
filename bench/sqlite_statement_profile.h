// What each SQLite statement of a stretch of the store's work costs: run
// count, time inside SQLite, rows returned, VM steps, sorts and page-cache
// hits, misses and writes, per statement text. It watches every connection
// the process opens after `install` (an auto extension that sets a profile
// trace on each), so the store's own pooled connections are measured on
// their real path. Only statements that end on a thread inside a `Phase`
// are counted; the checkpointer's thread and everything outside a phase
// only reset the counters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace tarvel::bench {

struct StatementCost {
  int64_t runs = 0;
  int64_t nanos = 0;
  int64_t rows = 0;
  int64_t vm_steps = 0;
  int64_t sorts = 0;
  int64_t cache_hits = 0;
  int64_t cache_misses = 0;
  int64_t cache_writes = 0;
};

// Statement text → its cost (printed under a label: the text with its
// select or column list cut short).
using StatementCosts = std::unordered_map<std::string, StatementCost>;

// Sets the profile trace on every SQLite connection opened from now on.
void install_statement_profile();

// The same, and every thread of the process counts, each into costs of its
// own (sqlite_statement_preload.cpp).
void install_statement_profile_for_process();
// Prints each thread's costs, per `units` jobs.
void print_process_statement_costs(int64_t units);

// While alive, statements ending on this thread add to `into`.
class StatementPhase {
 public:
  explicit StatementPhase(StatementCosts& into);
  ~StatementPhase();
  StatementPhase(const StatementPhase&) = delete;
  StatementPhase& operator=(const StatementPhase&) = delete;

 private:
  StatementCosts* previous_;
};

// Prints one line per statement, costliest first: runs and figures per
// `units` (jobs) and per run, and the sum of the time inside SQLite per unit.
void print_statement_costs(const std::string& title, const StatementCosts& costs, int64_t units);

}  // namespace tarvel::bench
