// The storage operations as the scheduler and the queue API call them: the
// one place that matches on the store's backend. SQLite and PostgreSQL go to
// the operation written once over the SQL layer (sql_common/); the Redis
// store refuses with a config error until its operations exist.
//
// Each function has the contract of the sql_ operation it routes to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/job.h"
#include "storage/storage.h"

namespace tarvel {

std::optional<Job> storage_get_job(const Storage& storage, std::string_view id,
                                   const std::optional<std::string>& namespace_);
Job storage_enqueue(const Storage& storage, EnqueueOptions options);
std::pair<Job, bool> storage_enqueue_unique(const Storage& storage, EnqueueOptions options);
Job storage_enqueue_debounced(const Storage& storage, EnqueueOptions options,
                              const DebounceOptions& debounce);
std::vector<Job> storage_enqueue_batch(const Storage& storage, std::vector<EnqueueOptions> options);
std::vector<std::pair<Job, bool>> storage_enqueue_batch_idempotent(const Storage& storage,
                                                                   std::vector<EnqueueOptions> options);
uint64_t storage_archive_old_jobs(const Storage& storage, int64_t cutoff);

}  // namespace tarvel
