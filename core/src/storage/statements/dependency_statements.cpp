/*
 * Builds the four statements over job_dependencies for one dialect: writing one edge, reading
 * either end of a job's edges, and purging every edge that touches a set of jobs. Each function
 * only assembles the builder and returns the built Statement; running it and chunking ids are left
 * to callers.
 */
#include "storage/statements/dependency_statements.h"

#include "storage/schema/coordination_tables.h"
#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::Dialect;
using sql::job_dependencies;
using sql::Statement;

Statement insert_job_dependencies(Dialect d, std::string_view id, std::string_view job_id,
                                  std::string_view depends_on_job_id) {
  // The three values follow the column order of job_dependencies.all, so a change to that list
  // must change this one too.
  return sql::insert_row(d, job_dependencies, job_dependencies.all, {id, job_id, depends_on_job_id});
}

Statement select_job_dependencies_of_job(Dialect d, std::string_view job_id) {
  return sql::Select()
      .column(job_dependencies.depends_on_job_id)
      .from(job_dependencies)
      .where(col(job_dependencies.job_id) == job_id)
      .build(d);
}

Statement select_job_dependencies_dependents(Dialect d, std::string_view job_id) {
  return sql::Select()
      .column(job_dependencies.job_id)
      .from(job_dependencies)
      .where(col(job_dependencies.depends_on_job_id) == job_id)
      .build(d);
}

Statement delete_job_dependencies_by_job_ids(Dialect d, const std::vector<std::string>& ids) {
  // The same ids feed both lists, which is why a chunk of 450 ids already needs 900 binds.
  return sql::Delete(job_dependencies)
      .where(sql::in_list(job_dependencies.job_id, ids) ||
             sql::in_list(job_dependencies.depends_on_job_id, ids))
      .build(d);
}

}  // namespace tarvel::statements
