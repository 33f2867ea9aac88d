// What a storage-level migrate reports; its field names are the keys of the
// report the host's migrate returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvel {

struct MigrationReport {
  std::vector<std::string> applied;           // core versions applied by this call, in order
  std::vector<std::string> workflow_applied;  // filled by the workflow store's migrate, if at all
  uint64_t archived_jobs = 0;                 // finished jobs moved into archived_jobs
  bool schemaless = false;                    // true only for a Redis store

  friend bool operator==(const MigrationReport&, const MigrationReport&) = default;
};

}  // namespace tarvel
