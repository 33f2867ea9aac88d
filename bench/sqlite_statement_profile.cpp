/*
 * Gives every SQLite connection opened after install a trace callback for a statement's start,
 * each of its rows and its end. At the end, its time, rows, VM steps, sorts and page-cache
 * counters are added to the calling thread's current cost map, keyed by statement text. That map
 * is a thread-local pointer that StatementPhase sets and restores. After
 * install_statement_profile_for_process it is instead made lazily for each thread and kept in a
 * shared list under a mutex. Printing merges texts under shortened labels and orders them by time.
 */
#include "sqlite_statement_profile.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvel::bench {
namespace {

// Null means statements ending on this thread only reset their counters.
thread_local StatementCosts* t_phase = nullptr;

// With a process-wide profile every thread counts into costs of its own,
// named after the thread, from its first statement on.
std::atomic<bool> g_every_thread{false};
std::mutex g_threads_mutex;
// Made on the heap and never freed, so the list can still be printed from an atexit handler.
std::vector<std::pair<std::string, std::unique_ptr<StatementCosts>>>* g_threads = nullptr;  // guarded

StatementCosts* thread_costs() {
  // A thread that already has a map keeps it. Without the process-wide profile, a thread outside a
  // phase gets null.
  if (t_phase != nullptr || !g_every_thread.load(std::memory_order_relaxed)) return t_phase;
  // Stays empty if the name cannot be read.
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  auto costs = std::make_unique<StatementCosts>();
  t_phase = costs.get();
  // Only the shared list needs the lock. The list owns the map, so t_phase stays valid for as long
  // as the list lives.
  std::lock_guard lock(g_threads_mutex);
  g_threads->emplace_back(name, std::move(costs));
  return t_phase;
}
// When each running statement of this thread began. SQLite's own profile
// time has a millisecond's grain, too coarse for these statements.
thread_local std::unordered_map<sqlite3_stmt*, std::chrono::steady_clock::time_point> t_started;

// The statement's text with a long select or column list cut short, so
// that the label shows what the statement reads and where.
std::string label_of(std::string_view text) {
  std::string out;
  if (text.starts_with("SELECT ")) {
    const size_t from = text.find(" FROM ");
    // Example: a select list reaching past offset 60 becomes "SELECT … FROM jobs WHERE …". Shorter
    // ones stay whole.
    if (from != std::string_view::npos && from > 60) {
      out = fmt::format("SELECT …{}", text.substr(from));
    }
  } else if (text.starts_with("INSERT ") || text.starts_with("REPLACE ")) {
    const size_t open = text.find(" (");
    // "INSERT INTO jobs (id, …) VALUES …" becomes "INSERT INTO jobs (…)", so every insert into one
    // table shares a label.
    if (open != std::string_view::npos) out = fmt::format("{} (…)", text.substr(0, open));
  }
  if (out.empty()) out = std::string(text);
  constexpr size_t kWidth = 150;
  if (out.size() > kWidth) out = out.substr(0, kWidth - 1) + "…";
  return out;
}

int64_t take_db_counter(sqlite3* db, int op) {
  int current = 0, highest = 0;
  // The last argument resets the counter after reading it, so each statement end takes only what
  // the connection gathered since the previous take.
  sqlite3_db_status(db, op, &current, &highest, 1);
  return current;
}

int64_t take_stmt_counter(sqlite3_stmt* stmt, int op) { return sqlite3_stmt_status(stmt, op, 1); }

// The text a statement was prepared from ("" for none).
const char* text_of(sqlite3_stmt* stmt) {
  const char* text = sqlite3_sql(stmt);
  return text != nullptr ? text : "";
}

int on_trace(unsigned mask, void*, void* p, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  if (mask == SQLITE_TRACE_STMT) {
    // Keeps the first start time if the statement is reported again before it ends.
    t_started.try_emplace(stmt, std::chrono::steady_clock::now());
    return 0;
  }
  if (mask == SQLITE_TRACE_ROW) {
    // Rows are counted as they arrive because the end event carries no row count.
    if (StatementCosts* costs = thread_costs()) ++(*costs)[text_of(stmt)].rows;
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
  // A statement whose start was not seen on this thread ends with zero time.
  if (started != t_started.end()) {
    const auto took = std::chrono::steady_clock::now() - started->second;
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    t_started.erase(started);
  }
  StatementCosts* costs = thread_costs();
  if (costs == nullptr) return 0;
  StatementCost& c = (*costs)[text_of(stmt)];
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
  // No context pointer: on_trace finds everything from the statement itself.
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_ROW, on_trace, nullptr);
  return SQLITE_OK;
}

}  // namespace

void install_statement_profile() {
  // on_open then runs for each connection opened afterwards; connections already open are not
  // traced.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_open));
}

// Restoring the saved pointer lets phases nest, provided they end in reverse order on the same
// thread.
StatementPhase::StatementPhase(StatementCosts& into) : previous_(t_phase) { t_phase = &into; }
StatementPhase::~StatementPhase() { t_phase = previous_; }

void install_statement_profile_for_process() {
  g_threads = new std::vector<std::pair<std::string, std::unique_ptr<StatementCosts>>>();
  // The list exists before the flag is raised, and both are set before any connection gets the
  // trace.
  g_every_thread = true;
  install_statement_profile();
}

void print_process_statement_costs(int64_t units) {
  // Without the process-wide profile there is nothing to print.
  if (g_threads == nullptr) return;
  std::lock_guard lock(g_threads_mutex);
  for (const auto& [name, costs] : *g_threads) {
    if (!costs->empty()) print_statement_costs(fmt::format("thread {}", name), *costs, units);
  }
}

void print_statement_costs(const std::string& title, const StatementCosts& costs, int64_t units) {
  std::map<std::string, StatementCost> by_label;
  for (const auto& [text, c] : costs) {
    // Different texts with the same label are summed into one row.
    StatementCost& into = by_label[label_of(text)];
    into.runs += c.runs;
    into.nanos += c.nanos;
    into.rows += c.rows;
    into.vm_steps += c.vm_steps;
    into.sorts += c.sorts;
    into.cache_hits += c.cache_hits;
    into.cache_misses += c.cache_misses;
    into.cache_writes += c.cache_writes;
  }
  std::vector<std::pair<std::string, StatementCost>> rows(by_label.begin(), by_label.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second.nanos > b.second.nanos; });
  int64_t total = 0;
  for (const auto& [label, c] : rows) total += c.nanos;
  // A units of zero or less is treated as 1, so the per-job figures become totals.
  const double per = units > 0 ? static_cast<double>(units) : 1.0;
  fmt::print("{}: {:.2f} µs per job inside SQLite ({:.0f} µs in all)\n", title,
             static_cast<double>(total) / 1e3 / per, static_cast<double>(total) / 1e3);
  fmt::print("  {:>8} {:>7} {:>8} {:>7} {:>8} {:>6} {:>7} {:>7} {:>7}  {}\n", "runs/job", "µs/job", "µs/run",
             "rows/r", "steps/r", "sort/r", "hit/r", "miss/r", "write/r", "statement");
  for (const auto& [label, c] : rows) {
    // A floor of 1 avoids dividing by zero for a label that has rows but no finished run.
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
