#include "scheduler/job_result.h"

namespace tarvel {

const std::string& result_job_id(const JobResult& result) {
  return std::visit([](const auto& r) -> const std::string& { return r.job_id; }, result);
}

}  // namespace tarvel
