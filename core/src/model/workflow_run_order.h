// The order of workflow runs in a listing: newest first, descending on the
// pair (created_at, id), the pair a listing's keyset cursor names. The SQL
// stores reach the same order with "ORDER BY created_at DESC, id DESC"; the
// Redis store sorts the runs it loaded with this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvel {

// Whether run a comes before run b: the later created_at first; on equal
// times the greater id in byte order (a proper prefix is the lesser).
// Allocates nothing.
inline bool workflow_run_precedes(int64_t a_created_at, std::string_view a_id, int64_t b_created_at,
                                  std::string_view b_id) noexcept {
  if (a_created_at != b_created_at) return a_created_at > b_created_at;
  return a_id > b_id;
}

// Sorts (created_at, id) pairs into run order; stable, so equal pairs keep
// the order in which they were loaded.
void sort_workflow_runs(std::vector<std::pair<int64_t, std::string>>& runs);

}  // namespace tarvel
