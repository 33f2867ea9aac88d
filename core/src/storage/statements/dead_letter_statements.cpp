#include "storage/statements/dead_letter_statements.h"

#include <utility>

namespace tarvel::statements {

using sql::dead_letter;

sql::InsertRow dead_letter_insert_values(const DeadJobEntry& e,
                                         const std::optional<TopicSubscription>& pair) {
  std::optional<std::string> topic;
  std::optional<std::string> subscription;
  if (pair) {
    topic = pair->topic;
    subscription = pair->subscription;
  }
  sql::InsertRow row;
  row.set(dead_letter.id, e.id)
      .set(dead_letter.original_job_id, e.original_job_id)
      .set(dead_letter.queue, e.queue)
      .set(dead_letter.task_name, e.task_name)
      .set(dead_letter.payload, e.payload)
      .set_opt(dead_letter.error, e.error)
      .set(dead_letter.retry_count, e.retry_count)
      .set(dead_letter.failed_at, e.failed_at)
      .set_opt(dead_letter.metadata, e.metadata)
      .set_opt(dead_letter.notes, e.notes)
      .set(dead_letter.priority, e.priority)
      .set(dead_letter.max_retries, e.max_retries)
      .set(dead_letter.timeout_ms, e.timeout_ms)
      .set_opt(dead_letter.result_ttl_ms, e.result_ttl_ms)
      .set_opt(dead_letter.namespace_, e.namespace_)
      .set(dead_letter.dlq_retry_count, e.dlq_retry_count)
      .set_opt(dead_letter.topic, std::move(topic))
      .set_opt(dead_letter.subscription_name, std::move(subscription))
      .set(dead_letter.shed, e.shed)
      .set_opt(dead_letter.origin_job_id, e.origin_job_id)
      .set_opt(dead_letter.job_metadata, e.job_metadata);
  return row;
}

sql::Statement insert_dead_letter(sql::Dialect d, const DeadJobEntry& entry,
                                  const std::optional<TopicSubscription>& pair) {
  return sql::Insert(dead_letter).row(dead_letter_insert_values(entry, pair)).build(d);
}

sql::Statement count_subscription_dead_letters(sql::Dialect d) {
  sql::Select s;
  s.columns({dead_letter.topic, dead_letter.subscription_name, sql::count_of(dead_letter.id)})
      .from(dead_letter)
      .where(sql::is_not_null(dead_letter.subscription_name))
      .group_by({dead_letter.topic, dead_letter.subscription_name});
  return s.build(d);
}

}  // namespace tarvel::statements
