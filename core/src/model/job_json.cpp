/*
 * Builds the JSON descriptions of the stored records: one variant table per enumeration and one
 * field table each for Job, JobError and CircuitBreakerState. The serialize_* and *_from_json
 * functions hand those tables to the generic writer and reader from common/json.h, so this file
 * only says which member maps to which name, in which order, and with what default. Each table is
 * a function-local static, built once on first use (thread-safe under C++11 rules) and returned by
 * reference, so documents that embed these records reuse the same instance.
 */
#include "model/job_json.h"

#include "model/breaker_state.h"
#include "model/step_kind.h"

namespace tarvel {

// Position i in the list below is the variant name of status code i; the assertion checks only the
// first and last codes, so the middle order is kept by hand.
const JsonEnum& job_status_json_enum() {
  // Variant order must match the JobStatus codes 0..5.
  static_assert(static_cast<int>(JobStatus::Pending) == 0 && static_cast<int>(JobStatus::Cancelled) == 5);
  // These names must match kVariantNames in job.cpp, because serialize_job_status writes through
  // that table while a Job's status member is written through this one.
  static const JsonEnum e("JobStatus", {"Pending", "Running", "Complete", "Failed", "Dead", "Cancelled"});
  return e;
}

// StepKind variants are lower-case texts, unlike the capitalised JobStatus names.
const JsonEnum& step_kind_json_enum() {
  static_assert(static_cast<int>(StepKind::Run) == 0 && static_cast<int>(StepKind::Sleep) == 1);
  static const JsonEnum e("StepKind", {"run", "sleep"});
  return e;
}

const JsonRecord<Job>& job_json_record() {
  // Entries are written in this order, so the list must follow Job's declaration order, which
  // job.h fixes as a contract. A field given job_status_json_enum() is written as its variant name
  // rather than its code. The text passed to defaulted() is read in place of a missing member;
  // here has_deps gets false, and notes and debounce_key get null.
  static const JsonRecord<Job> record("Job",
                                      {
                                          json_field<&Job::id>("id"),
                                          json_field<&Job::queue>("queue"),
                                          json_field<&Job::task_name>("task_name"),
                                          json_field<&Job::payload>("payload"),
                                          json_field<&Job::status>("status", job_status_json_enum()),
                                          json_field<&Job::priority>("priority"),
                                          json_field<&Job::created_at>("created_at"),
                                          json_field<&Job::scheduled_at>("scheduled_at"),
                                          json_field<&Job::started_at>("started_at"),
                                          json_field<&Job::completed_at>("completed_at"),
                                          json_field<&Job::retry_count>("retry_count"),
                                          json_field<&Job::max_retries>("max_retries"),
                                          json_field<&Job::result>("result"),
                                          json_field<&Job::error>("error"),
                                          json_field<&Job::timeout_ms>("timeout_ms"),
                                          json_field<&Job::unique_key>("unique_key"),
                                          json_field<&Job::progress>("progress"),
                                          json_field<&Job::metadata>("metadata"),
                                          json_field<&Job::notes>("notes").defaulted("null"),
                                          json_field<&Job::cancel_requested>("cancel_requested"),
                                          json_field<&Job::expires_at>("expires_at"),
                                          json_field<&Job::result_ttl_ms>("result_ttl_ms"),
                                          json_field<&Job::namespace_>("namespace"),
                                          json_field<&Job::has_deps>("has_deps").defaulted("false"),
                                          json_field<&Job::debounce_key>("debounce_key").defaulted("null"),
                                      });
  return record;
}

const JsonRecord<JobError>& job_error_json_record() {
  // No member has a default, so a document lacking any of the five fails to read.
  static const JsonRecord<JobError> record("JobError", {
                                                           json_field<&JobError::id>("id"),
                                                           json_field<&JobError::job_id>("job_id"),
                                                           json_field<&JobError::attempt>("attempt"),
                                                           json_field<&JobError::error>("error"),
                                                           json_field<&JobError::failed_at>("failed_at"),
                                                       });
  return record;
}

const JsonRecord<CircuitBreakerState>& circuit_breaker_state_json_record() {
  using S = CircuitBreakerState;
  // The five half-open members carry defaults (5 probes, rate 0.8, counters 0), so documents
  // written without them still read.
  static const JsonRecord<S> record(
      "CircuitBreakerState",
      {
          json_field<&S::task_name>("task_name"),
          json_field<&S::state>("state"),
          json_field<&S::failure_count>("failure_count"),
          json_field<&S::last_failure_at>("last_failure_at"),
          json_field<&S::opened_at>("opened_at"),
          json_field<&S::half_open_at>("half_open_at"),
          json_field<&S::threshold>("threshold"),
          json_field<&S::window_ms>("window_ms"),
          json_field<&S::cooldown_ms>("cooldown_ms"),
          json_field<&S::half_open_max_probes>("half_open_max_probes").defaulted("5"),
          json_field<&S::half_open_success_rate>("half_open_success_rate").defaulted("0.8"),
          json_field<&S::half_open_probe_count>("half_open_probe_count").defaulted("0"),
          json_field<&S::half_open_success_count>("half_open_success_count").defaulted("0"),
          json_field<&S::half_open_failure_count>("half_open_failure_count").defaulted("0"),
      });
  return record;
}

// Goes through job_status_variant_name rather than job_status_json_enum, so a standalone status
// and one inside a Job document agree only while the two name lists match.
void serialize_job_status(JobStatus status, std::string& out) {
  write_json_string(out, job_status_variant_name(status));
}

void serialize_job(const Job& job, std::string& out) {
  write_json_record(out, job_json_record(), job);
}

void serialize_job_error(const JobError& error, std::string& out) {
  write_json_record(out, job_error_json_record(), error);
}

void serialize_circuit_breaker_state(const CircuitBreakerState& state, std::string& out) {
  write_json_record(out, circuit_breaker_state_json_record(), state);
}

// read_json_record throws JsonError on any refusal listed in job_json.h; no conversion to
// QueueError happens here.
Job job_from_json(std::string_view bytes) {
  return read_json_record(bytes, job_json_record());
}

JobError job_error_from_json(std::string_view bytes) {
  return read_json_record(bytes, job_error_json_record());
}

CircuitBreakerState circuit_breaker_state_from_json(std::string_view bytes) {
  return read_json_record(bytes, circuit_breaker_state_json_record());
}

}  // namespace tarvel
