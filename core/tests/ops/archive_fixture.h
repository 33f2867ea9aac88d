// Helpers of the archive suites: the records beside a job that a move to
// the archive takes along or leaves.
#pragma once

#include <string>

#include "ops/ops_fixture.h"

namespace tarvel::testing {

class ArchiveTest : public OpsTest {
 protected:
  // Opening a store sweeps up every finished job with this cutoff.
  static constexpr int64_t kEverything = INT64_MAX;

  // A durable step, an execution claim, a dependency edge and an error row
  // of one job.
  void add_related_rows(const std::string& id) const {
    probe().put_step(StepRecord{id, 0, "step", StepKind::Run, std::nullopt, std::nullopt, 1}, std::nullopt);
    claim(id);
    probe().put_dependency(id, "other");
    probe().put_job_error(JobError{id + "-e", id, 1, "boom", 1});
  }
  int64_t related(Record kind, const std::string& id) const { return probe().count_of_job(kind, id); }
  int64_t archived(const std::string& id) const { return probe().has_job(JobPlace::Archived, id) ? 1 : 0; }
};

}  // namespace tarvel::testing
