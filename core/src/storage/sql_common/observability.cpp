/*
 * Each function checks out one pooled connection from the store, builds a single statement for the
 * store's dialect, and either executes it or loads its rows as TaskLogRow or TaskMetricRow. No
 * call opens a transaction itself. Calls share nothing but the store, so they can run in any
 * order.
 */
#include "storage/sql_common/observability.h"

#include "common/uuid.h"

namespace tarvel {

namespace st = statements;

// Each call mints a fresh v7 UUID as the row id, so logging the same message twice gives two rows.
// The views are copied into the row's owned strings, and the namespace column takes scope.name().
void sql_write_task_log(const SqlStore& store, std::string_view job_id, std::string_view task_name,
                        std::string_view level, std::string_view message,
                        const std::optional<std::string>& extra, const NamespaceScope& scope, int64_t now) {
  PooledConnection conn = store.checkout();
  conn->execute(st::insert_task_logs(
      store.dialect, TaskLogRow{new_uuid_v7(), std::string(job_id), std::string(task_name),
                                std::string(level), std::string(message), extra, now, scope.name()}));
}

std::vector<TaskLogRow> sql_get_task_logs(const SqlStore& store, std::string_view job_id,
                                          const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  return conn->load<TaskLogRow>(st::select_task_logs_of_job(store.dialect, job_id, scope));
}

// task_name and level go through as optional filters next to since, scope and the row limit;
// select_task_logs_since decides how an absent one shapes the query.
std::vector<TaskLogRow> sql_query_task_logs(const SqlStore& store,
                                            const std::optional<std::string>& task_name,
                                            const std::optional<std::string>& level, int64_t since,
                                            int64_t limit, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  return conn->load<TaskLogRow>(
      st::select_task_logs_since(store.dialect, since, task_name, level, scope, limit));
}

std::vector<TaskMetricRow> sql_get_metrics(const SqlStore& store, const std::optional<std::string>& task_name,
                                           int64_t since, const NamespaceScope& scope) {
  PooledConnection conn = store.checkout();
  return conn->load<TaskMetricRow>(st::select_task_metrics_since(store.dialect, since, task_name, scope));
}

}  // namespace tarvel
