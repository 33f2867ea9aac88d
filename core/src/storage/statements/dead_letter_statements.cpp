#include "storage/statements/dead_letter_statements.h"

#include <utility>

namespace tarvel::statements {

using sql::dead_letter;

sql::Statement insert_dead_letter(sql::Dialect d, const DeadJobEntry& entry,
                                  const std::optional<TopicSubscription>& pair) {
  using T = sql::DeadLetterTable;
  const auto fields = std::tuple_cat(
      dead_letter_columns::identity(), std::tuple{sql::field(T::payload, &DeadJobEntry::payload)},
      dead_letter_columns::detail(),
      std::tuple{sql::field(T::shed, &DeadJobEntry::shed),
                 sql::field(T::origin_job_id, &DeadJobEntry::origin_job_id),
                 sql::field(T::job_metadata, &DeadJobEntry::job_metadata)});
  sql::InsertRow values = sql::insert_values(fields, entry);
  values.set_opt(dead_letter.topic, pair ? std::optional(pair->topic) : std::nullopt)
      .set_opt(dead_letter.subscription_name,
               pair ? std::optional(pair->subscription) : std::nullopt);
  return sql::insert_row(d, dead_letter, dead_letter.all, values);
}

sql::Statement count_dead_letter_by_subscription(sql::Dialect d) {
  sql::Select s;
  s.columns({dead_letter.topic, dead_letter.subscription_name, sql::count_of(dead_letter.id)})
      .from(dead_letter)
      .where(sql::is_not_null(dead_letter.subscription_name))
      .group_by({dead_letter.topic, dead_letter.subscription_name});
  return s.build(d);
}

}  // namespace tarvel::statements
