/*
 * Reads or replaces the job id and attempt tag shared by all four result alternatives, reaching
 * each alternative's same-named field through std::visit.
 */
#include "scheduler/job_result.h"

namespace tarvel {

const std::string& result_job_id(const JobResult& result) {
  return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

const std::optional<AttemptTag>& result_attempt(const JobResult& result) {
  return std::visit([](const auto& r) -> const std::optional<AttemptTag>& { return r.attempt; }, result);
}

void set_result_attempt(JobResult& result, std::optional<AttemptTag> attempt) {
  std::visit([&](auto& r) { r.attempt = std::move(attempt); }, result);
}

}  // namespace tarvel
