#include "storage/statements/execution_claims_statements.h"

#include <utility>

#include "storage/sql/builder.h"

namespace tarvel::statements {

using sql::col;
using sql::execution_claims;

sql::Statement select_execution_claims_job_ids(sql::Dialect d, std::vector<std::string> job_ids) {
  sql::Select s;
  s.column(execution_claims.job_id)
      .from(execution_claims)
      .where(sql::in_list(execution_claims.job_id, std::move(job_ids)));
  return s.build(d);
}

sql::Statement insert_execution_claims(sql::Dialect d, std::string_view job_id,
                                       std::string_view worker_id, int64_t claimed_at,
                                       std::optional<int64_t> epoch) {
  return sql::insert_row(d, execution_claims, execution_claims.all,
                         {job_id, worker_id, claimed_at, epoch});
}

sql::Statement delete_execution_claims_by_job_id(sql::Dialect d, std::string_view job_id) {
  return sql::Delete(execution_claims).where(col(execution_claims.job_id) == job_id).build(d);
}

}  // namespace tarvel::statements
