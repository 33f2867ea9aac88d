#include "storage/storage_ops.h"

#include <fmt/format.h>

#include "common/error.h"
#include "storage/sql_common/archive.h"
#include "storage/sql_common/enqueue.h"

namespace tarvel {

namespace {

// The SQL view of the store; the Redis store has none of these operations yet.
SqlStore sql_or_refuse(const Storage& storage, std::string_view operation) {
  if (!storage.is_sql()) {
    throw QueueError::config(fmt::format("{} is not available on the Redis store yet", operation));
  }
  return storage.sql();
}

}  // namespace

std::optional<Job> storage_get_job(const Storage& storage, std::string_view id,
                                   const std::optional<std::string>& namespace_) {
  return sql_get_job(sql_or_refuse(storage, "get_job"), id, namespace_);
}

Job storage_enqueue(const Storage& storage, EnqueueOptions options) {
  return sql_enqueue(sql_or_refuse(storage, "enqueue"), std::move(options));
}

std::pair<Job, bool> storage_enqueue_unique(const Storage& storage, EnqueueOptions options) {
  return sql_enqueue_unique(sql_or_refuse(storage, "enqueue_unique"), std::move(options));
}

Job storage_enqueue_debounced(const Storage& storage, EnqueueOptions options,
                              const DebounceOptions& debounce) {
  return sql_enqueue_debounced(sql_or_refuse(storage, "enqueue_debounced"), std::move(options), debounce);
}

std::vector<Job> storage_enqueue_batch(const Storage& storage, std::vector<EnqueueOptions> options) {
  return sql_enqueue_batch(sql_or_refuse(storage, "enqueue_batch"), std::move(options));
}

std::vector<std::pair<Job, bool>> storage_enqueue_batch_idempotent(const Storage& storage,
                                                                   std::vector<EnqueueOptions> options) {
  return sql_enqueue_batch_idempotent(sql_or_refuse(storage, "enqueue_batch_idempotent"),
                                      std::move(options));
}

uint64_t storage_archive_old_jobs(const Storage& storage, int64_t cutoff) {
  return sql_archive_old_jobs(sql_or_refuse(storage, "archive_old_jobs"), cutoff);
}

}  // namespace tarvel
