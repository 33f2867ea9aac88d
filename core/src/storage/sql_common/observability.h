// Task logs and task metrics of the SQL stores, written once for SQLite and
// PostgreSQL: lines that running tasks write, read back per job or by
// filter, and the metrics the result handler records (sql_record_task_metric,
// outcomes.h), read back by window.
//
// Namespaces. A line or metric is stored with the writer's namespace (NULL
// without one). A reader with a namespace sees only rows of that namespace;
// a reader without one sees rows of every namespace, those without one
// included.
//
// Orders: a job's lines oldest first; the filtered lines and the metrics
// newest first (rows of one instant in no particular order). `since` is
// inclusive. The bounds come from the caller as given.
//
// Errors, as QueueError: pool (no connection), storage (a failed statement).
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


// One line: a new id, logged_at = now, the scope's namespace.
void sql_write_task_log(const SqlStore& store, std::string_view job_id, std::string_view task_name,
                        std::string_view level, std::string_view message,
                        const std::optional<std::string>& extra, const NamespaceScope& scope, int64_t now);

std::vector<TaskLogRow> sql_get_task_logs(const SqlStore& store, std::string_view job_id,
                                          const NamespaceScope& scope);

// At most `limit` (not negative) lines logged at or after `since`, each
// filter only when given.
std::vector<TaskLogRow> sql_query_task_logs(const SqlStore& store,
                                            const std::optional<std::string>& task_name,
                                            const std::optional<std::string>& level, int64_t since,
                                            int64_t limit, const NamespaceScope& scope);

std::vector<TaskMetricRow> sql_get_metrics(const SqlStore& store, const std::optional<std::string>& task_name,
                                           int64_t since, const NamespaceScope& scope);

}  // namespace tarvel
