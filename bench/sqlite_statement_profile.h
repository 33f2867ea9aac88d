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

// Statement label (its text, the select list cut short) → its cost.
using StatementCosts = std::map<std::string, StatementCost>;

// Sets the profile trace on every SQLite connection opened from now on.
void install_statement_profile();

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
