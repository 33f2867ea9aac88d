/*
 * Builds the three statements over the declared topics with the shared SQL builder: an upsert
 * keyed on the topic name, and two reads that return every column.
 */
#include "storage/statements/topics_statements.h"

#include <utility>

#include "storage/schema/topic_tables.h"
#include "storage/sql/builder.h"
#include "storage/statements/topic_rows.h"

namespace tarvel::statements {

using sql::col;
using sql::topics;

sql::Statement upsert_topics(sql::Dialect d, const DeclaredTopic& topic) {
  const sql::InsertRow row = sql::insert_values(kDeclaredTopicRow.fields, topic);
  sql::Assignments set;
  // Only mode and retention are in the SET list, so an insert that conflicts leaves name and
  // created_at as first stored; the mode is stored as its text form.
  set.set(topics.mode, sql::Arg(topic_mode_text(topic.mode)));
  set.set(topics.retention_ms, sql::Arg(topic.retention_ms));
  return sql::Insert(topics).row(row).on_conflict_do_update({topics.name}, std::move(set)).build(d);
}

sql::Statement select_topics_all(sql::Dialect d) {
  return sql::Select().columns(topics.all).from(topics).build(d);
}

sql::Statement select_topics_by_name(sql::Dialect d, std::string_view name) {
  return sql::Select()
      .columns(topics.all)
      .from(topics)
      .where(col(topics.name) == name)
      .limit(int64_t{1})
      .build(d);
}

}  // namespace tarvel::statements
