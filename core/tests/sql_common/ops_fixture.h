// Helpers of the operation suites: small requests, direct reads and writes
// of the tables (test SQL only; values the tests make themselves are
// written inline), and moving a job to a final state.
#pragma once

#include <string>

#include "model/enqueue_options.h"
#include "model/job.h"
#include "sql_common/store_fixture.h"
#include "storage/sql/builder.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/enqueue.h"

namespace tarvel::testing {

class OpsTest : public SqlStoreTest {
 protected:
  static EnqueueOptions request(std::string task = "task", std::string queue = "q") {
    EnqueueOptions o;
    o.task_name = std::move(task);
    o.queue = std::move(queue);
    o.payload = {1, 2, 3};
    o.max_retries = 3;
    o.timeout_ms = 300000;
    return o;
  }

  static std::string quoted(const std::string& text) { return "'" + text + "'"; }

  int64_t count(const std::string& sql) const {
    PooledConnection conn = store().checkout();
    return conn->one<int64_t>(sql::raw(sql, {}, false));
  }

  int64_t count_jobs() const { return count("SELECT COUNT(*) FROM jobs"); }

  void exec(const std::string& sql) const {
    PooledConnection conn = store().checkout();
    conn->execute(sql::raw(sql, {}, false));
  }

  // Sets a live job's status (and completed_at) in place.
  void set_status(const std::string& id, JobStatus status,
                  std::optional<int64_t> completed_at = std::nullopt) const {
    exec("UPDATE jobs SET status = " + std::to_string(static_cast<int>(status)) + ", completed_at = " +
         (completed_at ? std::to_string(*completed_at) : "NULL") + " WHERE id = " + quoted(id));
  }

  // Finishes a live job and moves it to the archive, as an outcome does.
  Job finish(const std::string& id, JobStatus status, int64_t completed_at = 1000) const {
    std::optional<Job> job = sql_get_job(store(), id, std::nullopt);
    EXPECT_TRUE(job);
    job->status = status;
    job->completed_at = completed_at;
    PooledConnection conn = store().checkout();
    sql::with_transaction(*conn, write_tx(store()), [&] { sql_archive_job(*conn, *job); });
    return *job;
  }

  // Gives a job an execution claim, as a dispatch would.
  void claim(const std::string& id) const {
    exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES (" + quoted(id) +
         ", 'w', 1, 1)");
  }
};

}  // namespace tarvel::testing
