// The SQL stores' side of ObservabilityOps' task logs and metrics
// (storage/ops/observability.h), written once for SQLite and PostgreSQL:
// `task_logs` and `task_metrics` rows, their namespace column NULL without
// one. Metrics are written by sql_record_task_metric (outcomes.h); a job's
// errors and the replay history are read in job_control.h. Each operation
// is one statement on one pooled connection, without a transaction.
//
// Thread safety: every function may be called from any thread; each call
// holds one pooled connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/namespace_scope.h"
#include "storage/sql_common/sql_store.h"
#include "storage/statements/task_logs_statements.h"
#include "storage/statements/task_metrics_statements.h"

namespace tarvel {

// ObservabilityOps::write_task_log: one INSERT.
void sql_write_task_log(const SqlStore& store, std::string_view job_id, std::string_view task_name,
                        std::string_view level, std::string_view message,
                        const std::optional<std::string>& extra, const NamespaceScope& scope, int64_t now);

// ObservabilityOps::get_task_logs, query_task_logs and get_metrics: one
// SELECT each.
std::vector<TaskLogRow> sql_get_task_logs(const SqlStore& store, std::string_view job_id,
                                          const NamespaceScope& scope);
std::vector<TaskLogRow> sql_query_task_logs(const SqlStore& store,
                                            const std::optional<std::string>& task_name,
                                            const std::optional<std::string>& level, int64_t since,
                                            int64_t limit, const NamespaceScope& scope);
std::vector<TaskMetricRow> sql_get_metrics(const SqlStore& store, const std::optional<std::string>& task_name,
                                           int64_t since, const NamespaceScope& scope);

}  // namespace tarvel
