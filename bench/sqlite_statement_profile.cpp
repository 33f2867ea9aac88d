#include "sqlite_statement_profile.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvel::bench {
namespace {

thread_local StatementCosts* t_phase = nullptr;
// When each running statement of this thread began. SQLite's own profile
// time has a millisecond's grain, too coarse for these statements.
thread_local std::unordered_map<sqlite3_stmt*, std::chrono::steady_clock::time_point> t_started;

// The statement's text with a long select or column list cut short, so
// that the label shows what the statement reads and where.
std::string label_of(std::string_view text) {
  std::string out;
  if (text.starts_with("SELECT ")) {
    const size_t from = text.find(" FROM ");
    if (from != std::string_view::npos && from > 60) {
      out = fmt::format("SELECT …{}", text.substr(from));
    }
  } else if (text.starts_with("INSERT ") || text.starts_with("REPLACE ")) {
    const size_t open = text.find(" (");
    if (open != std::string_view::npos) out = fmt::format("{} (…)", text.substr(0, open));
  }
  if (out.empty()) out = std::string(text);
  constexpr size_t kWidth = 150;
  if (out.size() > kWidth) out = out.substr(0, kWidth - 1) + "…";
  return out;
}

int64_t take_db_counter(sqlite3* db, int op) {
  int current = 0, highest = 0;
  sqlite3_db_status(db, op, &current, &highest, 1);
  return current;
}

int64_t take_stmt_counter(sqlite3_stmt* stmt, int op) { return sqlite3_stmt_status(stmt, op, 1); }

int on_trace(unsigned mask, void*, void* p, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  if (mask == SQLITE_TRACE_STMT) {
    t_started.try_emplace(stmt, std::chrono::steady_clock::now());
    return 0;
  }
  if (mask == SQLITE_TRACE_ROW) {
    if (t_phase != nullptr) ++(*t_phase)[label_of(sqlite3_sql(stmt))].rows;
    return 0;
  }
  // SQLITE_TRACE_PROFILE: the statement has ended (its time includes the
  // caller's work between its rows). Its counters and the
  // connection's cache counters are taken (and reset) either way, so that
  // work done outside a phase never shows inside one.
  sqlite3* db = sqlite3_db_handle(stmt);
  const int64_t steps = take_stmt_counter(stmt, SQLITE_STMTSTATUS_VM_STEP);
  const int64_t sorts = take_stmt_counter(stmt, SQLITE_STMTSTATUS_SORT);
  const int64_t hits = take_db_counter(db, SQLITE_DBSTATUS_CACHE_HIT);
  const int64_t misses = take_db_counter(db, SQLITE_DBSTATUS_CACHE_MISS);
  const int64_t writes = take_db_counter(db, SQLITE_DBSTATUS_CACHE_WRITE);
  const auto started = t_started.find(stmt);
  int64_t nanos = 0;
  if (started != t_started.end()) {
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started->second)
                .count();
    t_started.erase(started);
  }
  if (t_phase == nullptr) return 0;
  StatementCost& c = (*t_phase)[label_of(sqlite3_sql(stmt))];
  ++c.runs;
  c.nanos += nanos;
  c.vm_steps += steps;
  c.sorts += sorts;
  c.cache_hits += hits;
  c.cache_misses += misses;
  c.cache_writes += writes;
  return 0;
}

int on_open(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_ROW, on_trace, nullptr);
  return SQLITE_OK;
}

}  // namespace

void install_statement_profile() {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_open));
}

StatementPhase::StatementPhase(StatementCosts& into) : previous_(t_phase) { t_phase = &into; }
StatementPhase::~StatementPhase() { t_phase = previous_; }

void print_statement_costs(const std::string& title, const StatementCosts& costs, int64_t units) {
  std::vector<std::pair<std::string, StatementCost>> rows(costs.begin(), costs.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.nanos > b.second.nanos; });
  int64_t total = 0;
  for (const auto& [label, c] : rows) total += c.nanos;
  const double per = units > 0 ? static_cast<double>(units) : 1.0;
  fmt::print("{}: {:.2f} µs per job inside SQLite\n", title, static_cast<double>(total) / 1e3 / per);
  fmt::print("  {:>8} {:>7} {:>8} {:>7} {:>8} {:>6} {:>7} {:>7} {:>7}  {}\n", "runs/job", "µs/job", "µs/run",
             "rows/r", "steps/r", "sort/r", "hit/r", "miss/r", "write/r", "statement");
  for (const auto& [label, c] : rows) {
    const double runs = std::max<double>(static_cast<double>(c.runs), 1.0);
    fmt::print("  {:>8.3f} {:>7.2f} {:>8.2f} {:>7.1f} {:>8.1f} {:>6.2f} {:>7.1f} {:>7.2f} {:>7.2f}  {}\n",
               static_cast<double>(c.runs) / per, static_cast<double>(c.nanos) / 1e3 / per,
               static_cast<double>(c.nanos) / 1e3 / runs, static_cast<double>(c.rows) / runs,
               static_cast<double>(c.vm_steps) / runs, static_cast<double>(c.sorts) / runs,
               static_cast<double>(c.cache_hits) / runs, static_cast<double>(c.cache_misses) / runs,
               static_cast<double>(c.cache_writes) / runs, label);
  }
}

}  // namespace tarvel::bench
