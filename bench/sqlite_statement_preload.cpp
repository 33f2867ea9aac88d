// The statement profile of sqlite_statement_profile.h for a whole process
// that is not ours to change, a worker running under Python:
//
//   TARVEL_STATEMENT_PROFILE=/tmp/costs.txt TARVEL_STATEMENT_PROFILE_JOBS=20000 \
//     LD_PRELOAD=build/bench/libsqlite_statement_preload.so python ...
//
// Every SQLite connection the process opens is watched; at exit each
// thread's statements (by thread name: the poller is "tarvel-worker", the
// result loop the main thread) are written to the file (its name ending in
// "." and the process id: a child process has its own), per job when
// TARVEL_STATEMENT_PROFILE_JOBS gives the job count.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sqlite_statement_profile.h"

namespace {

// Set once by the constructor below, which may run before this file's
// static objects are made (and they are destroyed before the atexit
// handler it registers runs): a plain pointer, never freed.
const std::string* g_path = nullptr;

void write_costs() {
  if (std::freopen(g_path->c_str(), "w", stdout) == nullptr) return;
  const char* jobs = std::getenv("TARVEL_STATEMENT_PROFILE_JOBS");
  tarvel::bench::print_process_statement_costs(jobs != nullptr ? std::atoll(jobs) : 1);
  std::fflush(stdout);
}

}  // namespace

__attribute__((constructor, used)) static void start_statement_profile() {
  const char* path = std::getenv("TARVEL_STATEMENT_PROFILE");
  if (path == nullptr || *path == '\0') return;
  g_path = new std::string(std::string(path) + "." + std::to_string(getpid()));
  tarvel::bench::install_statement_profile_for_process();
  std::atexit(write_costs);
}
