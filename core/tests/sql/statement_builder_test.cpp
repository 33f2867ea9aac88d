// Golden texts of the statement builder, both dialects, with their binds.
//
// Each case describes one statement once and renders it for PostgreSQL and
// SQLite. The SQLite text is given explicitly where it differs by more than
// the quote character and the placeholder (lists, absent values, row locks);
// otherwise it is derived from the PostgreSQL text. Every rendered statement
// is also checked for the contract invariant: PostgreSQL placeholders are
// $1..$n in text order, SQLite has one "?" per bind.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "storage/schema/jobs_table.h"
#include "storage/sql/builder.h"
#include "storage/sql/shape_memo.h"
#include "support/sql_spelling.h"

namespace tarvel::sql {
namespace {

using ::tarvel::testing::sqlite_spelling;

// Test-local descriptors of a few more tables, enough to pin their shapes.
constexpr Column c(std::string_view t, std::string_view n, SqlType ty, bool nullable = false) {
  // Builds a column descriptor from its table's name, its own name, its type and whether it may be
  // NULL; nullable defaults to false, so only the descriptors passed true below (cursor, owner,
  // epoch, paused_at, opened_at, half_open_at and all of t4's) are nullable.
  return Column{t, n, ty, nullable};
}
// Each table reference below is followed by its columns, whose first argument repeats the table's
// name; the golden texts render columns qualified as "table"."column", and a column of another
// table is refused in an INSERT row or a SET list (see the malformed cases).
const TableRef topic_messages{"topic_messages"};
constexpr Column tm_id = c("topic_messages", "id", SqlType::Text);
constexpr Column tm_topic = c("topic_messages", "topic", SqlType::Text);
constexpr Column tm_created_at = c("topic_messages", "created_at", SqlType::Int64);
const TableRef topic_deliveries{"topic_deliveries"};
constexpr Column td_topic = c("topic_deliveries", "topic", SqlType::Text);
constexpr Column td_sub = c("topic_deliveries", "subscription_name", SqlType::Text);
constexpr Column td_msg = c("topic_deliveries", "message_id", SqlType::Text);
constexpr Column td_acked = c("topic_deliveries", "acked", SqlType::Bool);
constexpr Column td_attempts = c("topic_deliveries", "attempts", SqlType::Int32);
constexpr Column td_lease = c("topic_deliveries", "lease_expires_at", SqlType::Int64);
constexpr Column td_delivered = c("topic_deliveries", "delivered_at", SqlType::Int64);
// The two nullable columns of this table, cursor and owner_worker_id, are the ones the cases test
// with IS NULL and IS NOT NULL.
const TableRef topic_subscriptions{"topic_subscriptions"};
constexpr Column ts_topic = c("topic_subscriptions", "topic", SqlType::Text);
constexpr Column ts_sub = c("topic_subscriptions", "subscription_name", SqlType::Text);
constexpr Column ts_mode = c("topic_subscriptions", "mode", SqlType::Text);
constexpr Column ts_cursor = c("topic_subscriptions", "cursor", SqlType::Text, true);
constexpr Column ts_owner = c("topic_subscriptions", "owner_worker_id", SqlType::Text, true);
constexpr Column ts_created_at = c("topic_subscriptions", "created_at", SqlType::Int64);
// epoch is nullable, so the claim rows give it with set_opt; the int8 list case binds it as int8[]
// on PostgreSQL.
const TableRef execution_claims{"execution_claims"};
constexpr Column ec_job = c("execution_claims", "job_id", SqlType::Text);
constexpr Column ec_worker = c("execution_claims", "worker_id", SqlType::Text);
constexpr Column ec_claimed_at = c("execution_claims", "claimed_at", SqlType::Int64);
constexpr Column ec_epoch = c("execution_claims", "epoch", SqlType::Int64, true);
const TableRef job_errors{"job_errors"};
constexpr Column je_id = c("job_errors", "id", SqlType::Text);
const TableRef task_logs{"task_logs"};
constexpr Column tl_id = c("task_logs", "id", SqlType::Text);
constexpr Column tl_logged_at = c("task_logs", "logged_at", SqlType::Int64);
const TableRef dashboard_settings{"dashboard_settings"};
constexpr Column ds_key = c("dashboard_settings", "key", SqlType::Text);
constexpr Column ds_value = c("dashboard_settings", "value", SqlType::Text);
constexpr Column ds_updated_at = c("dashboard_settings", "updated_at", SqlType::Int64);
// paused_at is nullable but is set to a plain value in the REPLACE case.
const TableRef queue_state{"queue_state"};
constexpr Column qs_name = c("queue_state", "queue_name", SqlType::Text);
constexpr Column qs_paused = c("queue_state", "paused", SqlType::Bool);
constexpr Column qs_paused_at = c("queue_state", "paused_at", SqlType::Int64, true);
// state is int4 and the rate float8, so these rows bind "int4 0" and "float8 0.5"; opened_at and
// half_open_at are nullable so their absence can be tested in both VALUES and SET.
const TableRef circuit_breakers{"circuit_breakers"};
constexpr Column cb_task = c("circuit_breakers", "task_name", SqlType::Text);
constexpr Column cb_state = c("circuit_breakers", "state", SqlType::Int32);
constexpr Column cb_opened_at = c("circuit_breakers", "opened_at", SqlType::Int64, true);
constexpr Column cb_half_open_at = c("circuit_breakers", "half_open_at", SqlType::Int64, true);
constexpr Column cb_rate = c("circuit_breakers", "half_open_success_rate", SqlType::Float64);
// A four-column table for the absent-slot positions.
const TableRef t4{"t4"};
// All four columns are nullable and of four different types (text, int8, bytea, bool), so t4_row
// can leave any subset out and each slot's bind is told apart by its type in describe_binds.
constexpr Column t4_a = c("t4", "a", SqlType::Text, true);
constexpr Column t4_b = c("t4", "b", SqlType::Int64, true);
constexpr Column t4_c = c("t4", "c", SqlType::Bytes, true);
constexpr Column t4_d = c("t4", "d", SqlType::Bool, true);

// ---- checks ---------------------------------------------------------------------

// Placeholders outside quoted identifiers and string literals, in text order
// (PostgreSQL: their numbers; SQLite: one 0 per "?").
std::vector<long> placeholders(Dialect d, const std::string& text) {
  // Walks the text once and collects one entry per placeholder outside quotes: the number after
  // each '$' on PostgreSQL, a 0 for each '?' on SQLite. Example: on SQLite, "SELECT `a?b` FROM t
  // WHERE x = ?" gives {0}, since the first '?' lies inside the quoted identifier.
  std::vector<long> out;
  // The quote character of the span being read, or 0 outside any span.
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quote != 0) {
      if (ch == quote) {
        // Inside a span a doubled quote character is an escaped one, as in 'it''s': both are
        // skipped and the span stays open; a single one closes it.
        if (i + 1 < text.size() && text[i + 1] == quote) {
          ++i;
        } else {
          quote = 0;
        }
      }
      continue;
    }
    // All three quote characters open a span in either dialect, so a '$' or '?' inside an
    // identifier or a string literal is never counted.
    if (ch == '"' || ch == '`' || ch == '\'') {
      quote = ch;
    } else if (d == Dialect::Postgres && ch == '$') {
      // Digits after the '$' are read as one number, so "$12" gives 12; a '$' with no digits after
      // it gives 0, which fails the 1..n check below.
      size_t j = i + 1;
      long n = 0;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
        n = n * 10 + (text[j] - '0');
        ++j;
      }
      out.push_back(n);
      // Moves i to the last digit read, so the loop's ++i resumes at the first character after the
      // number.
      i = j - 1;
    } else if (d == Dialect::Sqlite && ch == '?') {
      out.push_back(0);
    }
  }
  return out;
}

// The count of placeholders must equal the count of binds in both dialects; on PostgreSQL the i-th
// placeholder must also be $(i+1), so numbers run 1..n in text order with no gap, repeat or
// reordering. The ASSERTs end only this helper, not the calling test.
void expect_placeholders_match_binds(Dialect d, const Statement& s) {
  const auto ph = placeholders(d, s.text);
  ASSERT_EQ(ph.size(), s.binds.size()) << s.text;
  if (d == Dialect::Postgres) {
    for (size_t i = 0; i < ph.size(); ++i) ASSERT_EQ(ph[i], static_cast<long>(i + 1)) << s.text;
  }
}

// "int4 1, text 'a', int8 NULL::int8, ..."
std::string describe_binds(const Statement& s) {
  // Writes each bind as its type name, a space and its debug value, joined by ", "; the expected
  // strings below, such as "int8 NULL::int8" or "text[] {'a'}", are in this form.
  std::string out;
  for (size_t i = 0; i < s.binds.size(); ++i) {
    if (i > 0) out += ", ";
    out += sql_type_name(s.binds[i].type());
    out += ' ';
    out += debug_value(s.binds[i]);
  }
  return out;
}

// One golden case: a builder run once per dialect and the texts, bind lists and cacheable flags
// expected for each.
struct Case {
  std::string name;
  std::function<Statement(Dialect)> build;
  std::string pg;
  // Because empty means "derive from pg", no case can expect an empty SQLite text.
  std::string sqlite;  // empty: sqlite_spelling(pg)
  std::string pg_binds;
  // The literal "=" stands for "the SQLite binds equal the PostgreSQL ones"; an empty string means
  // "no binds".
  std::string sqlite_binds;  // "=": same as pg_binds
  // Both flags default to true; only the list and upsert cases set them.
  bool pg_cacheable = true;
  bool sqlite_cacheable = true;
};

// For each case builds the PostgreSQL and the SQLite statement once, compares text, binds and the
// cacheable flag with the expected ones, then checks the placeholder invariant on both;
// SCOPED_TRACE puts the case name on every failure.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Statement pg = k.build(Dialect::Postgres);
    const Statement lite = k.build(Dialect::Sqlite);
    EXPECT_EQ(pg.text, k.pg);
    // The derived SQLite text is sqlite_spelling applied to the PostgreSQL golden text, so cases
    // whose texts differ only in quotes and placeholders give just one text.
    EXPECT_EQ(lite.text, k.sqlite.empty() ? sqlite_spelling(k.pg) : k.sqlite);
    EXPECT_EQ(describe_binds(pg), k.pg_binds);
    EXPECT_EQ(describe_binds(lite), k.sqlite_binds == "=" ? k.pg_binds : k.sqlite_binds);
    EXPECT_EQ(pg.cacheable, k.pg_cacheable);
    EXPECT_EQ(lite.cacheable, k.sqlite_cacheable);
    // Checked on the built statements, not the golden strings, so a builder that numbered
    // placeholders wrongly fails here even where a golden text was copied from its output.
    expect_placeholders_match_binds(Dialect::Postgres, pg);
    expect_placeholders_match_binds(Dialect::Sqlite, lite);
  }
}

// ---- identifiers and column references -------------------------------------------

TEST(StatementBuilder, QuotesIdentifiersPerDialect) {
  // A name and its expected quoted form in each dialect.
  struct Q {
    std::string name, pg, sqlite;
  };
  // Each dialect wraps the name in its own quote character and doubles only that character: "a\"b"
  // becomes "a""b" on PostgreSQL but `a"b` on SQLite; an empty name becomes an empty quoted
  // identifier.
  const std::vector<Q> cases = {
      {"jobs", "\"jobs\"", "`jobs`"},
      {"a\"b", "\"a\"\"b\"", "`a\"b`"},
      {"a`b", "\"a`b\"", "`a``b`"},
      {"\"\"", "\"\"\"\"\"\"", "`\"\"`"},
      {"", "\"\"", "``"},
      {"MixedCase", "\"MixedCase\"", "`MixedCase`"},
  };
  for (const auto& q : cases) {
    std::string pg, lite;
    quote_identifier(pg, Dialect::Postgres, q.name);
    quote_identifier(lite, Dialect::Sqlite, q.name);
    EXPECT_EQ(pg, q.pg) << q.name;
    EXPECT_EQ(lite, q.sqlite) << q.name;
  }
}

TEST(StatementBuilder, SelectShapes) {
  // Table and column names that hold both quote characters, so the rendered text shows each
  // dialect doubling its own and leaving the other's as is.
  const Column odd = c("we\"ird`t", "c\"o`l", SqlType::Text);
  // Text that would end the statement and open a new one if written into it; the case expects it
  // only among the binds, with $1 in the text.
  const std::string hostile = "x'); DROP TABLE \"jobs\"; --`";
  run_cases({
      {"embedded quote characters in table and column",
       [&](Dialect d) { return Select().column(odd).from(TableRef("we\"ird`t")).build(d); },
       R"(SELECT "we""ird`t"."c""o`l" FROM "we""ird`t")", "SELECT `we\"ird``t`.`c\"o``l` FROM `we\"ird``t`",
       "", "="},
      {"a value is bound, never written into the text",
       [&](Dialect d) { return Select().column(jobs.id).from(jobs).where(col(jobs.id) == hostile).build(d); },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ("jobs"."id" = $1))", "",
       "text 'x''); DROP TABLE \"jobs\"; --`'", "="},
      {"id batch before a cut-off",
       [](Dialect d) {
         // Both the cut-off and the LIMIT are bound (int8 1000, int8 500), not written into the
         // text.
         return Select().column(tl_id).from(task_logs).where(col(tl_logged_at) < 1000).limit(500).build(d);
       },
       R"(SELECT "task_logs"."id" FROM "task_logs" WHERE ("task_logs"."logged_at" < $1) LIMIT $2)", "",
       "int8 1000, int8 500", "="},
      {"distinct without WHERE ends at the table",
       [](Dialect d) {
         // With no where() call the text ends at the FROM table, with no WHERE and no trailing
         // space.
         return Select().distinct().columns({td_topic, td_sub}).from(topic_deliveries).build(d);
       },
       R"(SELECT DISTINCT "topic_deliveries"."topic", "topic_deliveries"."subscription_name" FROM "topic_deliveries")",
       "", "", "="},
      {"count and aggregates",
       [](Dialect d) {
         // The golden text writes COUNT(*) in upper case but min(...) in lower case, so either
         // spelling changing breaks it.
         return Select()
             .columns({count_star(), min_of(tm_created_at)})
             .from(topic_messages)
             .where(col(tm_topic) == "t")
             .build(d);
       },
       R"(SELECT COUNT(*), min("topic_messages"."created_at") FROM "topic_messages" WHERE ("topic_messages"."topic" = $1))",
       "", "text 't'", "="},
      {"group by with count and sum",
       [](Dialect d) {
         // The aggregates and the grouped column take no binds; the only bind is the queue value
         // in WHERE.
         return Select()
             .columns({jobs.status, count_of(jobs.id), sum_of(jobs.retry_count)})
             .from(jobs)
             .where(col(jobs.queue) == "q")
             .group_by({jobs.status})
             .build(d);
       },
       R"(SELECT "jobs"."status", count("jobs"."id"), sum("jobs"."retry_count") FROM "jobs" WHERE ("jobs"."queue" = $1) GROUP BY "jobs"."status")",
       "", "text 'q'", "="},
      {"left join: ON binds first, LIMIT last",
       [](Dialect d) {
         // Column-to-column comparisons bind nothing, so the ON clause's one value 'sub' becomes
         // $1 and the WHERE values follow from $2; LIMIT is last at $5.
         const Cond on =
             (col(td_topic) == col(tm_topic) && col(td_sub) == "sub") && col(td_msg) == col(tm_id);
         return Select()
             .columns({tm_id, td_attempts})
             .from(LeftJoin{topic_messages, topic_deliveries, on})
             .where(col(tm_topic) == "t" &&
                    (is_null(td_msg) || (col(td_acked) == false && col(td_lease) <= 77)))
             .order_by({asc(tm_created_at), asc(tm_id)})
             .limit(10)
             .build(d);
       },
       R"(SELECT "topic_messages"."id", "topic_deliveries"."attempts" FROM ("topic_messages" LEFT OUTER JOIN "topic_deliveries" ON ((("topic_deliveries"."topic" = "topic_messages"."topic") AND ("topic_deliveries"."subscription_name" = $1)) AND ("topic_deliveries"."message_id" = "topic_messages"."id"))) WHERE (("topic_messages"."topic" = $2) AND (("topic_deliveries"."message_id" IS NULL) OR (("topic_deliveries"."acked" = $3) AND ("topic_deliveries"."lease_expires_at" <= $4)))) ORDER BY "topic_messages"."created_at" ASC, "topic_messages"."id" ASC LIMIT $5)",
       "", "text 'sub', text 't', bool false, int8 77, int8 10", "="},
      {"dequeue candidates: IS NULL namespace, row lock on PostgreSQL only",
       [](Dialect d) {
         // and_where ANDs onto the condition already set: the golden text wraps the earlier
         // three-term condition in one more pair of parentheses before the IS NULL term. The
         // SQLite text leaves out FOR UPDATE SKIP LOCKED and keeps everything else.
         Select s;
         s.columns({jobs.id})
             .from(jobs)
             .where((col(jobs.queue) == "default" && col(jobs.status) == 0) && col(jobs.scheduled_at) <= 5)
             .and_where(is_null(jobs.namespace_))
             .order_by({desc(jobs.priority), asc(jobs.scheduled_at)})
             .limit(3)
             .for_update_skip_locked();
         return s.build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE (((("jobs"."queue" = $1) AND ("jobs"."status" = $2)) AND ("jobs"."scheduled_at" <= $3)) AND ("jobs"."namespace" IS NULL)) ORDER BY "jobs"."priority" DESC, "jobs"."scheduled_at" ASC LIMIT $4 FOR UPDATE SKIP LOCKED)",
       "SELECT `jobs`.`id` FROM `jobs` WHERE ((((`jobs`.`queue` = ?) AND (`jobs`.`status` = ?)) AND "
       "(`jobs`.`scheduled_at` <= ?)) AND (`jobs`.`namespace` IS NULL)) ORDER BY `jobs`.`priority` DESC, "
       "`jobs`.`scheduled_at` ASC LIMIT ?",
       "text 'default', int4 0, int8 5, int8 3", "="},
      {"lookup by id with FOR UPDATE",
       [](Dialect d) {
         // On SQLite the FOR UPDATE is dropped and the rest, LIMIT included, is kept.
         return Select()
             .columns({jobs.status, jobs.retry_count, jobs.namespace_})
             .from(jobs)
             .where(col(jobs.id) == "j1")
             .limit(1)
             .for_update()
             .build(d);
       },
       R"(SELECT "jobs"."status", "jobs"."retry_count", "jobs"."namespace" FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2 FOR UPDATE)",
       "SELECT `jobs`.`status`, `jobs`.`retry_count`, `jobs`.`namespace` FROM `jobs` WHERE (`jobs`.`id` = ?) "
       "LIMIT ?",
       "text 'j1', int8 1", "="},
      {"lookup by id with FOR SHARE",
       [](Dialect d) {
         return Select()
             .columns({jobs.status})
             .from(jobs)
             .where(col(jobs.id) == "j1")
             .limit(1)
             .for_share()
             .build(d);
       },
       R"(SELECT "jobs"."status" FROM "jobs" WHERE ("jobs"."id" = $1) LIMIT $2 FOR SHARE)",
       "SELECT `jobs`.`status` FROM `jobs` WHERE (`jobs`.`id` = ?) LIMIT ?", "text 'j1', int8 1", "="},
      {"listing: dynamic filter, LIMIT then OFFSET, LIMIT 0 bound as is",
       [](Dialect d) {
         // Starting from no WHERE, the first and_where becomes the condition and each later one
         // wraps it, giving three nested ANDs. LIMIT 0 is still bound as int8 0, and OFFSET
         // follows LIMIT as $5.
         Select s;
         s.columns({jobs.id})
             .from(jobs)
             .and_where(col(jobs.status) == 3)
             .and_where(col(jobs.queue) == "q")
             .and_where(like(col(jobs.metadata), "%k%"))
             .order_by({desc(jobs.created_at), desc(jobs.id)})
             .limit(0)
             .offset(40);
         return s.build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ((("jobs"."status" = $1) AND ("jobs"."queue" = $2)) AND ("jobs"."metadata" LIKE $3)) ORDER BY "jobs"."created_at" DESC, "jobs"."id" DESC LIMIT $4 OFFSET $5)",
       "", "int4 3, text 'q', text '%k%', int8 0, int8 40", "="},
      {"listing without any filter has no WHERE",
       [](Dialect d) {
         // An empty optional condition and an empty optional limit both leave their clause out, so
         // the text is just SELECT ... FROM.
         std::optional<Cond> none;
         return Select().columns({jobs.id}).from(jobs).where(none).limit(std::optional<int64_t>{}).build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs")", "", "", "="},
      {"timed-out jobs: NULL test and a sum",
       [](Dialect d) {
         // A sum of two columns is written in its own parentheses inside the comparison; its right
         // side, 9000, is the only value of that comparison to be bound.
         return Select()
             .columns({jobs.id})
             .from(jobs)
             .where((col(jobs.status) == 1 && is_not_null(jobs.started_at)) &&
                    col(jobs.started_at) + col(jobs.timeout_ms) < 9000)
             .and_where(col(jobs.namespace_) == "ns")
             .build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE (((("jobs"."status" = $1) AND ("jobs"."started_at" IS NOT NULL)) AND (("jobs"."started_at" + "jobs"."timeout_ms") < $2)) AND ("jobs"."namespace" = $3)))",
       "", "int4 1, int8 9000, text 'ns'", "="},
      {"a difference against a bound value",
       [](Dialect d) {
         // val() puts a bound value on the left of a difference: the text reads ($1 -
         // "jobs"."started_at").
         return Select()
             .columns({jobs.id})
             .from(jobs)
             .where(col(jobs.timeout_ms) < val(SqlValue::int64(9000)) - col(jobs.started_at))
             .build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ("jobs"."timeout_ms" < ($1 - "jobs"."started_at")))", "",
       "int8 9000", "="},
      {"keyset cursor binds T, T, I",
       [](Dialect d) {
         // The same value 50 appears twice in the condition and is bound twice, as $1 and $2,
         // rather than reusing one placeholder.
         return Select()
             .columns({jobs.id})
             .from(jobs)
             .where(col(jobs.created_at) < 50 || (col(jobs.created_at) == 50 && col(jobs.id) < "k"))
             .limit(20)
             .build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE (("jobs"."created_at" < $1) OR (("jobs"."created_at" = $2) AND ("jobs"."id" < $3))) LIMIT $4)",
       "", "int8 50, int8 50, text 'k', int8 20", "="},
      {"constants stand in the text; a truth test per dialect; COALESCE",
       [](Dialect d) {
         // in_constants and constant() write their values into the text with no bind: IN (0, 1),
         // -2 and the literal 'it''s' with its quote doubled. truth_equals renders IS TRUE / IS
         // FALSE on PostgreSQL and = 1 / = 0 on SQLite. The placeholder scan must skip 'it''s',
         // leaving three binds.
         return Select()
             .columns({jobs.id})
             .from(jobs)
             .where((col(jobs.unique_key) == "u" && in_constants(jobs.status, {0, 1})) &&
                    (truth_equals(is_null(jobs.namespace_), true) &&
                     coalesce(col(jobs.namespace_), constant("it's")) == ""))
             .and_where(truth_equals(is_not_null(jobs.expires_at), false))
             .and_where(col(jobs.priority) == constant(-2, SqlType::Int32))
             .limit(1)
             .build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ((((("jobs"."unique_key" = $1) AND ("jobs"."status" IN (0, 1))) AND ((("jobs"."namespace" IS NULL) IS TRUE) AND (COALESCE("jobs"."namespace", 'it''s') = $2))) AND (("jobs"."expires_at" IS NOT NULL) IS FALSE)) AND ("jobs"."priority" = -2)) LIMIT $3)",
       "SELECT `jobs`.`id` FROM `jobs` WHERE (((((`jobs`.`unique_key` = ?) AND (`jobs`.`status` IN (0, 1))) "
       "AND (((`jobs`.`namespace` IS NULL) = 1) AND (COALESCE(`jobs`.`namespace`, 'it''s') = ?))) AND "
       "((`jobs`.`expires_at` IS NOT NULL) = 0)) AND (`jobs`.`priority` = -2)) LIMIT ?",
       "text 'u', text '', int8 1", "="},
      {"INDEXED BY on SQLite only",
       [](Dialect d) {
         // INDEXED BY appears only in the SQLite text, placed after the table, while FOR UPDATE
         // appears only in the PostgreSQL one.
         return Select()
             .columns({jobs.id})
             .from(jobs)
             .indexed_by("idx_jobs_debounce_key")
             .where(col(jobs.debounce_key) == "k")
             .for_update()
             .build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ("jobs"."debounce_key" = $1) FOR UPDATE)",
       "SELECT `jobs`.`id` FROM `jobs` INDEXED BY `idx_jobs_debounce_key` WHERE (`jobs`.`debounce_key` = ?)",
       "text 'k'", "="},
      {"a NULL test alone keeps its own parentheses",
       [](Dialect d) {
         // A WHERE of one NULL test is still wrapped in parentheses, as every other condition is.
         return Select().columns({jobs.id}).from(jobs).where(is_not_null(jobs.subscription_name)).build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ("jobs"."subscription_name" IS NOT NULL))", "", "", "="},
  });
}

// Pins jobs.all: every column of the jobs table, each qualified, in declaration order, with no
// binds.
TEST(StatementBuilder, WholeRowSelectListsEveryJobsColumnInOrder) {
  const Statement s = Select().columns(jobs.all).from(jobs).build(Dialect::Postgres);
  std::string expected = "SELECT ";
  // The 27 column names in order; the descriptor member namespace_ is written as "namespace".
  const char* names[] = {"id",          "queue",
                         "task_name",   "payload",
                         "status",      "priority",
                         "created_at",  "scheduled_at",
                         "started_at",  "completed_at",
                         "retry_count", "max_retries",
                         "result",      "error",
                         "timeout_ms",  "unique_key",
                         "progress",    "metadata",
                         "notes",       "cancel_requested",
                         "expires_at",  "result_ttl_ms",
                         "namespace",   "has_deps",
                         "topic",       "subscription_name",
                         "debounce_key"};
  // Joins each name as "jobs"."name" with ", " between them, matching how the builder qualifies
  // columns.
  for (size_t i = 0; i < std::size(names); ++i) {
    if (i > 0) expected += ", ";
    expected += std::string("\"jobs\".\"") + names[i] + "\"";
  }
  expected += " FROM \"jobs\"";
  EXPECT_EQ(s.text, expected);
  EXPECT_TRUE(s.binds.empty());
}

// ---- id lists and negation ---------------------------------------------------------

TEST(StatementBuilder, IdListsAndNegatedForms) {
  // Returns a case builder; ids is captured by value so the returned lambda keeps its list after
  // the argument is gone.
  auto delete_errors = [](std::vector<std::string> ids) {
    return [ids](Dialect d) { return Delete(job_errors).where(in_list(je_id, ids)).build(d); };
  };
  // Negates a whole in_list with operator!, so the WHERE starts with NOT.
  auto orphans = [](std::vector<std::string> live) {
    return [live](Dialect d) {
      return Select()
          .columns({ec_job, ec_worker})
          .from(execution_claims)
          .where(!in_list(ec_worker, live))
          .build(d);
    };
  };
  // Uses not_in_list, which renders != ALL on PostgreSQL and NOT IN on SQLite.
  auto reap_subs = [](std::vector<std::string> live) {
    return [live](Dialect d) {
      return Delete(topic_subscriptions)
          .where((is_not_null(ts_owner) && not_in_list(ts_owner, live)) && col(ts_created_at) < 99)
          .build(d);
    };
  };
  // On PostgreSQL a list is one array bind, = ANY($n) or != ALL($n), so the text is the same for
  // any length and stays cacheable. On SQLite each element gets its own '?', so the text depends
  // on the length and the cases expect it uncacheable; an empty list is written as 1=0 (IN) or 1=1
  // (NOT IN) with no bind, and those texts stay cacheable.
  run_cases({
      {"empty list", delete_errors({}), R"(DELETE FROM "job_errors" WHERE ("job_errors"."id" = ANY($1)))",
       "DELETE FROM `job_errors` WHERE (1=0)", "text[] {}", "", true, true},
      {"one id", delete_errors({"a"}), R"(DELETE FROM "job_errors" WHERE ("job_errors"."id" = ANY($1)))",
       "DELETE FROM `job_errors` WHERE (`job_errors`.`id` IN (?))", "text[] {'a'}", "text 'a'", true, false},
      {"three ids in order, duplicates kept", delete_errors({"c", "a", "c"}),
       R"(DELETE FROM "job_errors" WHERE ("job_errors"."id" = ANY($1)))",
       "DELETE FROM `job_errors` WHERE (`job_errors`.`id` IN (?, ?, ?))", "text[] {'c','a','c'}",
       "text 'c', text 'a', text 'c'", true, false},
      {"status codes bind as int4",
       [](Dialect d) {
         // A vector of int32 over the int4 status column binds int4[] {0,1} on PostgreSQL and two
         // separate int4 binds on SQLite.
         return Select()
             .columns({jobs.id})
             .from(jobs)
             .where(col(jobs.unique_key) == "u" && in_list(jobs.status, std::vector<int32_t>{0, 1}))
             .and_where(is_null(jobs.namespace_))
             .limit(1)
             .build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ((("jobs"."unique_key" = $1) AND ("jobs"."status" = ANY($2))) AND ("jobs"."namespace" IS NULL)) LIMIT $3)",
       "SELECT `jobs`.`id` FROM `jobs` WHERE (((`jobs`.`unique_key` = ?) AND (`jobs`.`status` IN (?, ?))) "
       "AND (`jobs`.`namespace` IS NULL)) LIMIT ?",
       "text 'u', int4[] {0,1}, int8 1", "text 'u', int4 0, int4 1, int8 1", true, false},
      {"literal lists take the column's type",
       [](Dialect d) {
         // Braced literal lists take the element type from their column: {2, 4} over status binds
         // int4, and the empty {} over created_at still binds an empty int8[] on PostgreSQL while
         // SQLite writes (1=0) with no bind.
         return Select()
             .columns({jobs.id})
             .from(jobs)
             .where((in_list(jobs.status, {2, 4}) && in_list(jobs.created_at, {})) &&
                    not_in_list(jobs.id, {"a"}))
             .build(d);
       },
       R"(SELECT "jobs"."id" FROM "jobs" WHERE ((("jobs"."status" = ANY($1)) AND ("jobs"."created_at" = ANY($2))) AND ("jobs"."id" != ALL($3))))",
       "SELECT `jobs`.`id` FROM `jobs` WHERE (((`jobs`.`status` IN (?, ?)) AND (1=0)) AND (`jobs`.`id` NOT "
       "IN (?)))",
       "int4[] {2,4}, int8[] {}, text[] {'a'}", "int4 2, int4 4, text 'a'", true, false},
      {"int8 list",
       [](Dialect d) {
         // A one-element int64 list: int8[] {7} on PostgreSQL, one int8 bind on SQLite.
         return Delete(execution_claims).where(in_list(ec_epoch, std::vector<int64_t>{7})).build(d);
       },
       R"(DELETE FROM "execution_claims" WHERE ("execution_claims"."epoch" = ANY($1)))",
       "DELETE FROM `execution_claims` WHERE (`execution_claims`.`epoch` IN (?))", "int8[] {7}", "int8 7",
       true, false},
      {"list in both operands of OR",
       [](Dialect d) {
         // Columns declared inline for a table without descriptors above; the same ids vector used
         // in both OR operands is bound twice, $1 and $2 on PostgreSQL and four '?' on SQLite.
         const Column jd_job = c("job_dependencies", "job_id", SqlType::Text);
         const Column jd_dep = c("job_dependencies", "depends_on_job_id", SqlType::Text);
         std::vector<std::string> ids{"x", "y"};
         return Delete(TableRef("job_dependencies"))
             .where(in_list(jd_job, ids) || in_list(jd_dep, ids))
             .build(d);
       },
       R"(DELETE FROM "job_dependencies" WHERE (("job_dependencies"."job_id" = ANY($1)) OR ("job_dependencies"."depends_on_job_id" = ANY($2))))",
       "DELETE FROM `job_dependencies` WHERE ((`job_dependencies`.`job_id` IN (?, ?)) OR "
       "(`job_dependencies`.`depends_on_job_id` IN (?, ?)))",
       "text[] {'x','y'}, text[] {'x','y'}", "text 'x', text 'y', text 'x', text 'y'", true, false},
      {"negated WHERE, empty list", orphans({}),
       R"(SELECT "execution_claims"."job_id", "execution_claims"."worker_id" FROM "execution_claims" WHERE  NOT (("execution_claims"."worker_id" = ANY($1))))",
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  "
       "NOT ((1=0))",
       "text[] {}", "", true, true},
      {"negated WHERE, two workers", orphans({"w1", "w2"}),
       R"(SELECT "execution_claims"."job_id", "execution_claims"."worker_id" FROM "execution_claims" WHERE  NOT (("execution_claims"."worker_id" = ANY($1))))",
       "SELECT `execution_claims`.`job_id`, `execution_claims`.`worker_id` FROM `execution_claims` WHERE  "
       "NOT ((`execution_claims`.`worker_id` IN (?, ?)))",
       "text[] {'w1','w2'}", "text 'w1', text 'w2'", true, false},
      {"NOT IN, empty list is 1=1", reap_subs({}),
       R"(DELETE FROM "topic_subscriptions" WHERE ((("topic_subscriptions"."owner_worker_id" IS NOT NULL) AND ("topic_subscriptions"."owner_worker_id" != ALL($1))) AND ("topic_subscriptions"."created_at" < $2)))",
       "DELETE FROM `topic_subscriptions` WHERE (((`topic_subscriptions`.`owner_worker_id` IS NOT NULL) AND "
       "(1=1)) AND (`topic_subscriptions`.`created_at` < ?))",
       "text[] {}, int8 99", "int8 99", true, true},
      {"NOT IN with elements", reap_subs({"w"}),
       R"(DELETE FROM "topic_subscriptions" WHERE ((("topic_subscriptions"."owner_worker_id" IS NOT NULL) AND ("topic_subscriptions"."owner_worker_id" != ALL($1))) AND ("topic_subscriptions"."created_at" < $2)))",
       "DELETE FROM `topic_subscriptions` WHERE (((`topic_subscriptions`.`owner_worker_id` IS NOT NULL) AND "
       "(`topic_subscriptions`.`owner_worker_id` NOT IN (?))) AND (`topic_subscriptions`.`created_at` < ?))",
       "text[] {'w'}, int8 99", "text 'w', int8 99", true, false},
      {"NOT as an AND operand",
       [](Dialect d) {
         // A NOT inside an AND is written as (NOT (...)) within the AND's parentheses, unlike a
         // negated whole WHERE, which is written as WHERE  NOT (...).
         return Delete(execution_claims).where(col(ec_claimed_at) < 5 && !(col(ec_worker) == "w")).build(d);
       },
       R"(DELETE FROM "execution_claims" WHERE (("execution_claims"."claimed_at" < $1) AND (NOT (("execution_claims"."worker_id" = $2)))))",
       "", "int8 5, text 'w'", "="},
  });
}

// ---- INSERT, REPLACE, upserts ------------------------------------------------------------

InsertRow t4_row(bool a, bool b, bool c, bool d) {
  // Each flag picks a present value or nullopt; set_opt with nullopt leaves the slot absent, which
  // the INSERT cases show as DEFAULT on PostgreSQL and as a column left out on SQLite.
  InsertRow r;
  r.set_opt(t4_a, a ? std::optional<std::string>("A") : std::nullopt)
      .set_opt(t4_b, b ? std::optional<int64_t>(2) : std::nullopt)
      .set_opt(t4_c, c ? std::optional<Bytes>(Bytes{0x00, 0xff}) : std::nullopt)
      .set_opt(t4_d, d ? std::optional<bool>(true) : std::nullopt);
  return r;
}

// A new job row; `with_optionals` fills all nine optional values.
InsertRow new_job(const std::string& id, bool with_optionals, bool with_unique_key = true) {
  // opt and opt64 return nullopt when with_optionals is false; the nine such columns are
  // unique_key, metadata, notes, expires_at, result_ttl_ms, namespace, topic, subscription_name
  // and debounce_key. with_unique_key false drops unique_key even when the others are present.
  auto opt = [&](const char* v) { return with_optionals ? std::optional<std::string>(v) : std::nullopt; };
  auto opt64 = [&](int64_t v) { return with_optionals ? std::optional<int64_t>(v) : std::nullopt; };
  // 22 columns in this order, 13 of them always set; a full row thus binds 22 values and a row
  // with no optionals binds 13.
  InsertRow r;
  r.set(jobs.id, id)
      .set(jobs.queue, "default")
      .set(jobs.task_name, "t")
      .set(jobs.payload, Bytes{1})
      .set(jobs.status, 0)
      .set(jobs.priority, 0)
      .set(jobs.created_at, 10)
      .set(jobs.scheduled_at, 10)
      .set(jobs.retry_count, 0)
      .set(jobs.max_retries, 3)
      .set(jobs.timeout_ms, 300000)
      .set_opt(jobs.unique_key, with_unique_key ? opt("u") : std::nullopt)
      .set_opt(jobs.metadata, opt("{}"))
      .set_opt(jobs.notes, opt("n"))
      .set(jobs.cancel_requested, 0)
      .set_opt(jobs.expires_at, opt64(20))
      .set_opt(jobs.result_ttl_ms, opt64(30))
      .set_opt(jobs.namespace_, opt("ns"))
      .set(jobs.has_deps, false)
      .set_opt(jobs.topic, opt("tp"))
      .set_opt(jobs.subscription_name, opt("s"))
      .set_opt(jobs.debounce_key, opt("d"));
  return r;
}

// The PostgreSQL column list for new_job rows, the 22 names in the order they are set; PostgreSQL
// keeps absent columns in the list as DEFAULT, so one constant serves both full and sparse rows.
constexpr const char* kJobColumnsPg =
    R"(("id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at", "retry_count", "max_retries", "timeout_ms", "unique_key", "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms", "namespace", "has_deps", "topic", "subscription_name", "debounce_key"))";

TEST(StatementBuilder, InsertShapes) {
  // Builds a one-row t4 INSERT whose flags choose which of the four values are present.
  auto t4_insert = [](bool a, bool b, bool cc, bool d) {
    return [=](Dialect dia) { return Insert(t4).row(t4_row(a, b, cc, d)).build(dia); };
  };
  // On PostgreSQL absent values become DEFAULT and the numbering closes up around them (first
  // absent: DEFAULT, $1, $2, $3); on SQLite absent columns leave the list, and with none left the
  // statement becomes DEFAULT VALUES.
  run_cases({
      {"all present", t4_insert(true, true, true, true),
       R"(INSERT INTO "t4" ("a", "b", "c", "d") VALUES ($1, $2, $3, $4))", "",
       "text 'A', int8 2, bytea x'00ff', bool true", "="},
      {"first absent", t4_insert(false, true, true, true),
       R"(INSERT INTO "t4" ("a", "b", "c", "d") VALUES (DEFAULT, $1, $2, $3))",
       "INSERT INTO `t4` (`b`, `c`, `d`) VALUES (?, ?, ?)", "int8 2, bytea x'00ff', bool true", "="},
      {"middle absent", t4_insert(true, true, false, true),
       R"(INSERT INTO "t4" ("a", "b", "c", "d") VALUES ($1, $2, DEFAULT, $3))",
       "INSERT INTO `t4` (`a`, `b`, `d`) VALUES (?, ?, ?)", "text 'A', int8 2, bool true", "="},
      {"last absent", t4_insert(true, true, true, false),
       R"(INSERT INTO "t4" ("a", "b", "c", "d") VALUES ($1, $2, $3, DEFAULT))",
       "INSERT INTO `t4` (`a`, `b`, `c`) VALUES (?, ?, ?)", "text 'A', int8 2, bytea x'00ff'", "="},
      {"every value absent", t4_insert(false, false, false, false),
       R"(INSERT INTO "t4" ("a", "b", "c", "d") VALUES (DEFAULT, DEFAULT, DEFAULT, DEFAULT))",
       "INSERT INTO `t4` DEFAULT VALUES", "", "="},
      {"a NULL set explicitly is bound, not left out",
       [](Dialect d) {
         // set with an empty optional, unlike set_opt, binds a typed NULL (text NULL::text) and
         // keeps the column.
         InsertRow r;
         r.set(t4_a, std::optional<std::string>()).set(t4_b, 1);
         return Insert(t4).row(r).build(d);
       },
       R"(INSERT INTO "t4" ("a", "b") VALUES ($1, $2))", "", "text NULL::text, int8 1", "="},
      {"new job, nine optional values absent",
       [](Dialect d) { return Insert(jobs).row(new_job("j", false)).build(d); },
       std::string("INSERT INTO \"jobs\" ") + kJobColumnsPg +
           " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, "
           "DEFAULT, DEFAULT, $13, DEFAULT, DEFAULT, DEFAULT)",
       "INSERT INTO `jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, `created_at`, "
       "`scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`, `has_deps`) VALUES "
       "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       "text 'j', text 'default', text 't', bytea x'01', int4 0, int4 0, int8 10, int8 10, int4 0, int4 3, "
       "int8 300000, int4 0, bool false",
       "="},
      {"REPLACE on SQLite",
       [](Dialect d) {
         // One description per dialect: SQLite gets replace(), PostgreSQL an ON CONFLICT DO UPDATE
         // that binds the SET values again, so its five binds against SQLite's three. The case
         // expects the PostgreSQL upsert uncacheable and the SQLite REPLACE cacheable.
         InsertRow r;
         r.set(qs_name, "q").set(qs_paused, true).set(qs_paused_at, 5);
         Insert ins(queue_state);
         ins.row(r);
         if (d == Dialect::Sqlite) {
           ins.replace();
         } else {
           Assignments set;
           set.set(qs_paused, true).set(qs_paused_at, 5);
           ins.on_conflict_do_update({qs_name}, set);
         }
         return ins.build(d);
       },
       R"(INSERT INTO "queue_state" ("queue_name", "paused", "paused_at") VALUES ($1, $2, $3) ON CONFLICT ("queue_name") DO UPDATE SET "paused" = $4, "paused_at" = $5)",
       "REPLACE INTO `queue_state` (`queue_name`, `paused`, `paused_at`) VALUES (?, ?, ?)",
       "text 'q', bool true, int8 5, bool true, int8 5", "text 'q', bool true, int8 5", false, true},
      {"DO UPDATE numbering continues after VALUES",
       [](Dialect d) {
         // The SET values are bound afresh after the VALUES ones, $4 and $5, even though they
         // repeat $2 and $3; the case expects DO UPDATE uncacheable on both dialects.
         InsertRow r;
         r.set(ds_key, "k").set(ds_value, "v").set(ds_updated_at, 9);
         Assignments set;
         set.set(ds_value, "v").set(ds_updated_at, 9);
         return Insert(dashboard_settings).row(r).on_conflict_do_update({ds_key}, set).build(d);
       },
       R"(INSERT INTO "dashboard_settings" ("key", "value", "updated_at") VALUES ($1, $2, $3) ON CONFLICT ("key") DO UPDATE SET "value" = $4, "updated_at" = $5)",
       "", "text 'k', text 'v', int8 9, text 'v', int8 9", "=", false, false},
      {"DO UPDATE with an increment and a three-column target",
       [](Dialect d) {
         // An increment in SET renders as the qualified column plus a bound value,
         // ("topic_deliveries"."attempts" + $9); the three-column conflict target takes no binds.
         InsertRow r;
         r.set(td_topic, "t")
             .set(td_sub, "s")
             .set(td_msg, "m")
             .set(td_acked, false)
             .set(td_attempts, 1)
             .set(td_lease, 100)
             .set(td_delivered, 50);
         Assignments set;
         set.set(td_acked, false)
             .set(td_attempts, col(td_attempts) + 1)
             .set(td_lease, 100)
             .set(td_delivered, 50);
         return Insert(topic_deliveries)
             .row(r)
             .on_conflict_do_update({td_topic, td_sub, td_msg}, set)
             .build(d);
       },
       R"(INSERT INTO "topic_deliveries" ("topic", "subscription_name", "message_id", "acked", "attempts", "lease_expires_at", "delivered_at") VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT ("topic", "subscription_name", "message_id") DO UPDATE SET "acked" = $8, "attempts" = ("topic_deliveries"."attempts" + $9), "lease_expires_at" = $10, "delivered_at" = $11)",
       "",
       "text 't', text 's', text 'm', bool false, int4 1, int8 100, int8 50, bool false, int4 1, int8 100, "
       "int8 50",
       "=", false, false},
      {"optional SET member absent: left out, numbering closes up",
       [](Dialect d) {
         // opened_at is absent in both the row and the SET list: VALUES writes DEFAULT on
         // PostgreSQL and leaves the column out on SQLite, and SET leaves the assignment out, so
         // the SET numbering runs $5..$8 with no gap. SQLite keeps ON CONFLICT DO UPDATE here.
         InsertRow r;
         r.set(cb_task, "t")
             .set(cb_state, 0)
             .set_opt(cb_opened_at, std::nullopt)
             .set_opt(cb_half_open_at, 7)
             .set(cb_rate, 0.5);
         Assignments set;
         set.set(cb_task, "t")
             .set(cb_state, 0)
             .set_opt(cb_opened_at, std::nullopt)
             .set_opt(cb_half_open_at, 7)
             .set(cb_rate, 0.5);
         return Insert(circuit_breakers).row(r).on_conflict_do_update({cb_task}, set).build(d);
       },
       R"(INSERT INTO "circuit_breakers" ("task_name", "state", "opened_at", "half_open_at", "half_open_success_rate") VALUES ($1, $2, DEFAULT, $3, $4) ON CONFLICT ("task_name") DO UPDATE SET "task_name" = $5, "state" = $6, "half_open_at" = $7, "half_open_success_rate" = $8)",
       R"(INSERT INTO `circuit_breakers` (`task_name`, `state`, `half_open_at`, `half_open_success_rate`) VALUES (?, ?, ?, ?) ON CONFLICT (`task_name`) DO UPDATE SET `task_name` = ?, `state` = ?, `half_open_at` = ?, `half_open_success_rate` = ?)",
       "text 't', int4 0, int8 7, float8 0.5, text 't', int4 0, int8 7, float8 0.5", "=", false, false},
      {"DO UPDATE with nothing to set falls back to DO NOTHING",
       [](Dialect d) {
         // Both SET members are absent, so nothing is left to assign and the clause becomes DO
         // NOTHING; the case still expects both texts uncacheable.
         InsertRow r;
         r.set(cb_task, "t").set_opt(cb_opened_at, std::nullopt);
         Assignments set;
         set.set_opt(cb_opened_at, std::nullopt).set_opt(cb_half_open_at, std::optional<int64_t>());
         return Insert(circuit_breakers).row(r).on_conflict_do_update({cb_task}, set).build(d);
       },
       R"(INSERT INTO "circuit_breakers" ("task_name", "opened_at") VALUES ($1, DEFAULT) ON CONFLICT ("task_name") DO NOTHING)",
       R"(INSERT INTO `circuit_breakers` (`task_name`) VALUES (?) ON CONFLICT (`task_name`) DO NOTHING)",
       "text 't'", "=", false, false},
      {"DO NOTHING without a target",
       [](Dialect d) {
         // With no target, DO NOTHING keeps the default cacheable flags.
         InsertRow r;
         r.set(ds_key, "k").set(ds_value, "v").set(ds_updated_at, 1);
         return Insert(dashboard_settings).row(r).on_conflict_do_nothing().build(d);
       },
       R"(INSERT INTO "dashboard_settings" ("key", "value", "updated_at") VALUES ($1, $2, $3) ON CONFLICT DO NOTHING)",
       "", "text 'k', text 'v', int8 1", "="},
      {"insert-if-absent with a target stays cacheable",
       [](Dialect d) {
         // DO NOTHING with a target, unlike DO UPDATE, is expected cacheable on both dialects.
         InsertRow r;
         r.set(ec_job, "j").set(ec_worker, "w").set(ec_claimed_at, 1).set_opt(ec_epoch, 42);
         return Insert(execution_claims).row(r).on_conflict_do_nothing({ec_job}).build(d);
       },
       R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4) ON CONFLICT ("job_id") DO NOTHING)",
       "", "text 'j', text 'w', int8 1, int8 42", "="},
      {"no row at all changes nothing", [](Dialect d) { return Insert(jobs).rows({}).build(d); },
       R"(SELECT 1 FROM "jobs" WHERE 1=0)", "", "", "="},
  });
}

// PostgreSQL only, since a multi-row INSERT on SQLite is refused (see the malformed cases).
TEST(StatementBuilder, MultiRowInsertNumbersAcrossRows) {
  // Two jobs, the second without a unique key: one column list; the second
  // row begins at $23 and skips no number.
  const Statement two =
      Insert(jobs).rows({new_job("a", true), new_job("b", true, false)}).build(Dialect::Postgres);
  // The second row lacks unique_key, so its slot is DEFAULT and its binds run $23..$43: 22 for the
  // first row plus 21 for the second gives 43.
  EXPECT_EQ(two.text, std::string("INSERT INTO \"jobs\" ") + kJobColumnsPg +
                          " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
                          "$17, $18, $19, $20, $21, $22), "
                          "($23, $24, $25, $26, $27, $28, $29, $30, $31, $32, $33, DEFAULT, $34, $35, $36, "
                          "$37, $38, $39, $40, $41, $42, $43)");
  ASSERT_EQ(two.binds.size(), 43u);
  // Index 22 is the 23rd bind, the second row's id, which shows that the second row begins at $23.
  EXPECT_EQ(two.binds[22], SqlValue::text("b"));
  expect_placeholders_match_binds(Dialect::Postgres, two);

  // Fifty full rows end at $1100.
  std::vector<InsertRow> rows;
  // Fifty full rows of 22 values each give 50 × 22 = 1100 binds, so the text must end at $1100.
  for (int i = 0; i < 50; ++i) rows.push_back(new_job("j" + std::to_string(i), true));
  const Statement fifty = Insert(jobs).rows(std::move(rows)).build(Dialect::Postgres);
  ASSERT_EQ(fifty.binds.size(), 1100u);
  // On failure prints only the last 40 characters, where the numbering ends.
  EXPECT_TRUE(fifty.text.ends_with(", $1099, $1100)")) << fifty.text.substr(fifty.text.size() - 40);
  expect_placeholders_match_binds(Dialect::Postgres, fifty);

  // A batch of one is the single-row statement.
  EXPECT_EQ(Insert(jobs).rows({new_job("a", false)}).build(Dialect::Postgres).text,
            Insert(jobs).row(new_job("a", false)).build(Dialect::Postgres).text);

  // The claim batch: conflict clause and RETURNING after all rows.
  auto claim = [](const char* job, int64_t epoch) {
    InsertRow r;
    r.set(ec_job, job).set(ec_worker, "w").set(ec_claimed_at, 5).set_opt(ec_epoch, epoch);
    return r;
  };
  // ON CONFLICT and RETURNING are written once, after the last row, and bind nothing; RETURNING
  // lists qualified columns.
  const Statement claims = Insert(execution_claims)
                               .rows({claim("a", 1), claim("b", 2)})
                               .on_conflict_do_nothing({ec_job})
                               .returning({ec_job, ec_epoch})
                               .build(Dialect::Postgres);
  EXPECT_EQ(
      claims.text,
      R"(INSERT INTO "execution_claims" ("job_id", "worker_id", "claimed_at", "epoch") VALUES ($1, $2, $3, $4), ($5, $6, $7, $8) ON CONFLICT ("job_id") DO NOTHING RETURNING "execution_claims"."job_id", "execution_claims"."epoch")");
  EXPECT_EQ(describe_binds(claims), "text 'a', text 'w', int8 5, int8 1, text 'b', text 'w', int8 5, int8 2");
  // The multi-row claim with a DO NOTHING target is expected cacheable.
  EXPECT_TRUE(claims.cacheable);
}

// ---- UPDATE and DELETE ------------------------------------------------------------------

// A row written once per shape must come out as insert_row / insert_rows
// write it: same text, same binds, whichever shapes came before it.
TEST(StatementBuilder, InsertShapesReuseTextsAndKeepTheBuilderStatements) {
  // Each InsertShapes statement is compared with what the insert_row free function writes for the
  // same row, over shapes that repeat, so a text kept from an earlier shape must still come out
  // right.
  const std::vector<Column> columns{t4_a, t4_b, t4_c, t4_d};
  // Shapes in an order that revisits each: full, sparse, full, another, sparse.
  const std::vector<std::array<bool, 4>> shapes{{true, true, true, true},
                                                {true, false, false, true},
                                                {true, true, true, true},
                                                {false, true, false, false},
                                                {true, false, false, true}};
  for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
    SCOPED_TRACE(d == Dialect::Postgres ? "postgres" : "sqlite");
    // A fresh InsertShapes per dialect, bound to t4 and this column list.
    InsertShapes inserts(d, t4, columns);
    for (const auto& [a, b, cc, dd] : shapes) {
      const Statement want = insert_row(d, t4, columns, t4_row(a, b, cc, dd));
      const Statement got = inserts.row(t4_row(a, b, cc, dd));
      EXPECT_EQ(got.text, want.text);
      EXPECT_EQ(got.binds, want.binds) << got.text;
      EXPECT_EQ(got.cacheable, want.cacheable);
    }
    // A row that holds its slots in another order, and one that repeats a
    // column (the last slot counts, as for InsertRow::select).
    InsertRow reordered;
    // Slots set in reverse order, with t4_a set twice; the expected result is insert_row's, where
    // the later "last" is the value that counts.
    reordered.set(t4_d, true).set(t4_c, Bytes{7}).set(t4_b, 5).set(t4_a, "z").set(t4_a, "last");
    const Statement want = insert_row(d, t4, columns, reordered);
    const Statement got = inserts.row(reordered);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.binds, want.binds);
    // A row holding only t4_a must be refused; the message names t4.b, the first column of the
    // list without a value.
    try {
      (void)inserts.row(InsertRow().set(t4_a, "x"));
      ADD_FAILURE() << "a row without every column was taken";
    } catch (const QueueError& e) {
      EXPECT_STREQ(e.what(), "storage error: column t4.b has no value in an INSERT row");
    }
  }
  // Multi-row statements: a group's shape is its rows' shapes in order.
  InsertShapes inserts(Dialect::Postgres, t4, columns);
  // Groups of row shapes: a pair, the same pair again, the pair reversed, a single row and no row;
  // each must match insert_rows, the empty group included.
  const std::vector<std::vector<std::array<bool, 4>>> groups{
      {shapes[0], shapes[1]}, {shapes[0], shapes[1]}, {shapes[1], shapes[0]}, {shapes[3]}, {}};
  for (const auto& group : groups) {
    std::vector<InsertRow> rows;
    for (const auto& [a, b, cc, dd] : group) rows.push_back(t4_row(a, b, cc, dd));
    const Statement want = insert_rows(Dialect::Postgres, t4, columns, rows);
    const Statement got = inserts.rows(rows);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.binds, want.binds) << got.text;
  }
}

// A statement function's memo hands out, for every call, the statement its
// builder writes in full: the text kept for that shape, the binds of this
// call, whatever shapes came before it.
TEST(StatementBuilder, ShapeMemoKeepsOneTextPerShapeAndTheBindsOfEachCall) {
  // The same shape mix as above, except that one shape has every value absent.
  const std::vector<Column> columns{t4_a, t4_b, t4_c, t4_d};
  const std::vector<std::array<bool, 4>> shapes{{true, true, true, true},
                                                {true, false, false, true},
                                                {true, true, true, true},
                                                {false, false, false, false},
                                                {true, false, false, true}};
  // One memo serves both dialect loops and every shape.
  ShapeMemo inserts;
  for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
    SCOPED_TRACE(d == Dialect::Postgres ? "postgres" : "sqlite");
    int64_t n = 0;
    for (const auto& [a, b, cc, dd] : shapes) {
      InsertRow row = t4_row(a, b, cc, dd);
      // A counter in t4_b makes each call's binds differ, so a memo that returned an earlier
      // call's binds would fail the bind comparison.
      row.set(t4_b, b ? std::optional<int64_t>(++n) : std::nullopt);  // binds differ from call to call
      const Statement want = insert_row(d, t4, columns, row);
      const Statement got = insert_row(inserts, d, t4, columns, row);
      EXPECT_EQ(got.text, want.text);
      EXPECT_EQ(got.binds, want.binds) << got.text;
      EXPECT_EQ(got.cacheable, want.cacheable);
    }
    // Select, Update and Delete, each with a clause that only some shapes write.
    ShapeMemo selects, updates, deletes;
    // scoped adds clauses to each statement (an extra AND and FOR UPDATE, an IS NULL test, a
    // RETURNING), so two shapes alternate and each is met twice with different values.
    for (const auto& [scoped, value] : std::vector<std::pair<bool, std::string>>{
             {false, "x"}, {true, "y"}, {false, "z"}, {true, "w"}}) {
      Select s;
      s.columns({t4_a, t4_b}).from(t4).where(col(t4_a) == value).limit(int64_t{1});
      if (scoped) s.and_where(col(t4_b) == int64_t{7}).for_update();
      Update u(t4);
      u.set(t4_b, int64_t{3}).where(col(t4_a) == value);
      if (scoped) u.and_where(is_null(t4_c));
      Delete del(t4);
      del.where(col(t4_a) == value);
      if (scoped) del.returning({t4_b});
      // The caller gives the memo its shape key; it must differ whenever the built text differs,
      // which here means scoped or not.
      const uint64_t shape = scoped ? 1 : 0;
      // Each memo's statement is compared with a direct build of the same description.
      for (const auto& [got, want] : {std::pair{selects.build(d, shape, s), s.build(d)},
                                      std::pair{updates.build(d, shape, u), u.build(d)},
                                      std::pair{deletes.build(d, shape, del), del.build(d)}}) {
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.binds, want.binds) << got.text;
      }
    }
  }
  // Selecting from a row that is given up moves its values; a column listed
  // twice still gets its value both times.
  InsertRow given;
  // t4_a is set twice, so its slot holds "last".
  given.set(t4_a, "x").set(t4_b, 5).set(t4_a, "last");
  // select on an rvalue row picks slots by column list; t4_a listed twice yields its value twice,
  // at positions 0 and 2.
  const InsertRow picked = std::move(given).select(std::vector<Column>{t4_a, t4_b, t4_a});
  ASSERT_EQ(picked.slots().size(), 3U);
  EXPECT_EQ(picked.slots()[0].value, SqlValue::text("last"));
  EXPECT_EQ(picked.slots()[1].value, SqlValue::int64(5));
  EXPECT_EQ(picked.slots()[2].value, SqlValue::text("last"));
  // An uncacheable statement (a SQLite id list) is never kept: the next
  // call with more ids still gets its own text.
  ShapeMemo lists;
  // A SQLite id list is expected uncacheable, so with the same key 0 the memo must still return
  // the two-id text on the second call.
  for (const std::vector<std::string>& ids : {std::vector<std::string>{"a"}, {"a", "b"}}) {
    Select s;
    s.column(t4_a).from(t4).where(in_list(t4_a, ids));
    EXPECT_EQ(lists.build(Dialect::Sqlite, 0, s).text, s.build(Dialect::Sqlite).text);
  }
#ifndef NDEBUG
  // A key that does not tell two shapes apart is caught where it is checked.
  ShapeMemo careless;
  // Two selects of different column lists under one key: in debug builds the memo checks a kept
  // text against the new build and throws QueueError on the second call.
  Select narrow, wide;
  narrow.column(t4_a).from(t4);
  wide.columns({t4_a, t4_b}).from(t4);
  (void)careless.build(Dialect::Postgres, 0, narrow);
  EXPECT_THROW((void)careless.build(Dialect::Postgres, 0, wide), QueueError);
#endif
}

// Threads that meet a memo at once each get the statement their builder
// writes, whichever of them keeps a shape's text first.
TEST(StatementBuilder, ShapeMemoServesThreadsBuildingAtOnce) {
  // Four threads of 300 calls each share one memo; wrong is atomic because every thread may add to
  // it.
  ShapeMemo memo;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The dialect alternates by the parity of i + t, so threads meet the same key in both
        // dialects at about the same moment.
        const Dialect d = (i + t) % 2 == 0 ? Dialect::Postgres : Dialect::Sqlite;
        const bool scoped = i % 3 == 0;
        Select s;
        s.columns({t4_a, t4_b}).from(t4).where(col(t4_a) == std::to_string(i));
        // Every third call adds a clause whose value is the thread number, so binds differ between
        // threads for the same shape.
        if (scoped) s.and_where(col(t4_b) == int64_t{t});
        const Statement got = memo.build(d, scoped ? 1 : 0, s);
        const Statement want = s.build(d);
        // Compared against a direct build; any mismatch is counted rather than asserted from a
        // worker thread.
        if (got.text != want.text || got.binds != want.binds) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(StatementBuilder, UpdateAndDeleteShapes) {
  // started_at and completed_at are set to std::nullopt and error to an empty optional string,
  // each binding a typed NULL (int8 NULL::int8, text NULL::text) in SET; the increment binds int4
  // 1.
  auto retry = [](std::optional<std::string> ns) {
    return [ns](Dialect d) {
      Update u(jobs);
      u.set(jobs.status, 0)
          .set(jobs.scheduled_at, 70)
          .set(jobs.retry_count, col(jobs.retry_count) + 1)
          .set(jobs.started_at, std::nullopt)
          .set(jobs.completed_at, std::nullopt)
          .set(jobs.error, std::optional<std::string>())
          .where(col(jobs.id) == "j");
      if (ns) u.and_where(col(jobs.namespace_) == *ns);
      return u.build(d);
    };
  };
  run_cases({
      {"retry: increment and nullable SET values, then WHERE", retry(std::nullopt),
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "retry_count" = ("jobs"."retry_count" + $3), "started_at" = $4, "completed_at" = $5, "error" = $6 WHERE ("jobs"."id" = $7))",
       "", "int4 0, int8 70, int4 1, int8 NULL::int8, int8 NULL::int8, text NULL::text, text 'j'", "="},
      {"retry with namespace", retry("ns"),
       R"(UPDATE "jobs" SET "status" = $1, "scheduled_at" = $2, "retry_count" = ("jobs"."retry_count" + $3), "started_at" = $4, "completed_at" = $5, "error" = $6 WHERE (("jobs"."id" = $7) AND ("jobs"."namespace" = $8)))",
       "", "int4 0, int8 70, int4 1, int8 NULL::int8, int8 NULL::int8, text NULL::text, text 'j', text 'ns'",
       "="},
      {"right-nested AND",
       [](Dialect d) {
         // The AND nested on the right keeps its own parentheses in the text, so nesting is not
         // flattened.
         return Update(topic_deliveries)
             .set(td_acked, true)
             .where((col(td_topic) == "t" && (col(td_sub) == "s" && col(td_msg) == "m")) &&
                    col(td_acked) == false)
             .build(d);
       },
       R"(UPDATE "topic_deliveries" SET "acked" = $1 WHERE ((("topic_deliveries"."topic" = $2) AND (("topic_deliveries"."subscription_name" = $3) AND ("topic_deliveries"."message_id" = $4))) AND ("topic_deliveries"."acked" = $5)))",
       "", "bool true, text 't', text 's', text 'm', bool false", "="},
      {"cursor advance: OR of a NULL test and a comparison",
       [](Dialect d) {
         // The SET value 'c9' and the same value in the OR are bound separately, as $1 and $5.
         return Update(topic_subscriptions)
             .set(ts_cursor, "c9")
             .where(((col(ts_topic) == "t" && col(ts_sub) == "s") && col(ts_mode) == "log") &&
                    (is_null(ts_cursor) || col(ts_cursor) < "c9"))
             .build(d);
       },
       R"(UPDATE "topic_subscriptions" SET "cursor" = $1 WHERE (((("topic_subscriptions"."topic" = $2) AND ("topic_subscriptions"."subscription_name" = $3)) AND ("topic_subscriptions"."mode" = $4)) AND (("topic_subscriptions"."cursor" IS NULL) OR ("topic_subscriptions"."cursor" < $5))))",
       "", "text 'c9', text 't', text 's', text 'log', text 'c9'", "="},
      {"optional SET member left out",
       [](Dialect d) {
         // An empty optional given to set_opt leaves the assignment out, so SET holds only
         // scheduled_at.
         return Update(jobs)
             .set_opt(jobs.progress, std::optional<int32_t>())
             .set(jobs.scheduled_at, 3)
             .where(col(jobs.id) == "j")
             .build(d);
       },
       R"(UPDATE "jobs" SET "scheduled_at" = $1 WHERE ("jobs"."id" = $2))", "", "int8 3, text 'j'", "="},
      {"delete by id", [](Dialect d) { return Delete(jobs).where(col(jobs.id) == "j").build(d); },
       R"(DELETE FROM "jobs" WHERE ("jobs"."id" = $1))", "", "text 'j'", "="},
      {"delete with a run-time clause",
       [](Dialect d) {
         // Columns declared inline; with no where() call the first and_where becomes the condition
         // and the second wraps it in an AND.
         const Column dl_id = c("dead_letter", "id", SqlType::Text);
         const Column dl_ns = c("dead_letter", "namespace", SqlType::Text, true);
         return Delete(TableRef("dead_letter"))
             .and_where(col(dl_id) == "e")
             .and_where(col(dl_ns) == "n")
             .build(d);
       },
       R"(DELETE FROM "dead_letter" WHERE (("dead_letter"."id" = $1) AND ("dead_letter"."namespace" = $2)))",
       "", "text 'e', text 'n'", "="},
      {"delete everything", [](Dialect d) { return Delete(job_errors).build(d); },
       R"(DELETE FROM "job_errors")", "", "", "="},
  });
}

TEST(StatementBuilder, RawStatementsPassThrough) {
  // The text is passed through as given, the cacheable flag is the one passed (false), and its $1
  // matches the one bind.
  const Statement s =
      raw("SELECT key FROM rate_limits WHERE key = $1 FOR UPDATE", {SqlValue::text("k")}, false);
  EXPECT_EQ(s.text, "SELECT key FROM rate_limits WHERE key = $1 FOR UPDATE");
  EXPECT_FALSE(s.cacheable);
  expect_placeholders_match_binds(Dialect::Postgres, s);
  // debug_text appends the binds after "-- binds:", writing the text value without its type name,
  // unlike describe_binds.
  EXPECT_EQ(debug_text(s), "SELECT key FROM rate_limits WHERE key = $1 FOR UPDATE -- binds: ['k']");
}

// Building must not use up the description: a second build in either dialect, including SQLite's
// expanded id list, gives the same text and binds.
TEST(StatementBuilder, BuildingTwiceGivesTheSameStatement) {
  Select s;
  s.columns({jobs.id}).from(jobs).where(in_list(jobs.id, std::vector<std::string>{"a", "b"})).limit(2);
  for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
    const Statement a = s.build(d);
    const Statement b = s.build(d);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.binds, b.binds);
  }
}

// ---- malformed descriptions --------------------------------------------------------------

TEST(StatementBuilder, MalformedDescriptionsFailWithStorageError) {
  // A step that must throw and the exact message expected.
  struct Bad {
    std::string name;
    std::function<void()> run;
    std::string message;
  };
  // Most cases throw while the description is being put together, at the comparison, set or list
  // call, with no build; the last few throw only in build. Worked values: 1 << 40 is
  // 1099511627776, past int4's 2147483647; 1 << 33 is 8589934592; UINT64_MAX is past int8's range.
  const std::vector<Bad> cases = {
      {"text compared with an int4 column", [] { (void)(col(jobs.status) == "x"); },
       "storage error: cannot bind a text value to column jobs.status of type int4"},
      {"int8 beyond the int4 range", [] { (void)(col(jobs.priority) == int64_t{1} << 40); },
       "storage error: value 1099511627776 is out of range for column jobs.priority of type int4"},
      {"unsigned beyond the int8 range", [] { (void)(col(jobs.created_at) == UINT64_MAX); },
       "storage error: value 18446744073709551615 is out of range for column jobs.created_at of type int8"},
      {"int written to a boolean column", [] { InsertRow().set(jobs.has_deps, 1); },
       "storage error: cannot bind a integer value to column jobs.has_deps of type bool"},
      {"typed value of another type", [] { InsertRow().set(jobs.payload, SqlValue::text("p")); },
       "storage error: cannot bind a text value to column jobs.payload of type bytea"},
      {"id list of the wrong element type", [] { (void)in_list(jobs.status, std::vector<std::string>{"a"}); },
       "storage error: id list of the wrong element type for column jobs.status of type int4"},
      {"literal list element of the wrong type", [] { (void)in_list(jobs.status, {"x"}); },
       "storage error: cannot bind a text value to an element of the id list over column jobs.status of type "
       "int4"},
      {"NULL list element", [] { (void)not_in_list(jobs.id, {std::nullopt}); },
       "storage error: an element of the id list over column jobs.id is NULL"},
      {"an empty constant list", [] { (void)in_constants(jobs.status, {}); },
       "storage error: an empty constant list over column jobs.status"},
      {"a constant list over a text column", [] { (void)in_constants(jobs.id, {1}); },
       "storage error: a constant list over column jobs.id of type text is not supported"},
      {"a constant beyond the int4 range", [] { (void)in_constants(jobs.status, {int64_t{1} << 33}); },
       "storage error: constant 8589934592 is out of range for int4"},
      {"OFFSET without LIMIT",
       [] { (void)Select().columns({jobs.id}).from(jobs).offset(5).build(Dialect::Sqlite); },
       "storage error: SELECT with an OFFSET but no LIMIT"},
      {"multi-row INSERT on SQLite",
       [] {
         (void)Insert(jobs).rows({new_job("a", true), new_job("b", true)}).build(Dialect::Sqlite);
       },
       "storage error: a multi-row INSERT is written on PostgreSQL only"},
      {"rows naming different columns",
       [] {
         (void)Insert(t4)
             .rows({t4_row(true, true, true, true), InsertRow().set(t4_a, "x")})
             .build(Dialect::Postgres);
       },
       "storage error: the rows of one INSERT name different columns"},
      {"REPLACE on PostgreSQL",
       [] { (void)Insert(t4).row(t4_row(true, true, true, true)).replace().build(Dialect::Postgres); },
       "storage error: REPLACE INTO is written on SQLite only"},
      {"column of another table",
       [] { (void)Insert(jobs).row(InsertRow().set(t4_a, "x")).build(Dialect::Postgres); },
       "storage error: column t4.a of an INSERT row does not belong to table jobs"},
      {"SET target of another table", [] { (void)Update(jobs).set(t4_a, "x").build(Dialect::Sqlite); },
       "storage error: column t4.a of a SET list does not belong to table jobs"},
      {"DO UPDATE without a target",
       [] {
         // A non-empty SET list, so the failure comes from the empty conflict target alone.
         Assignments set;
         set.set(t4_a, "x");
         (void)Insert(t4)
             .row(t4_row(true, true, true, true))
             .on_conflict_do_update({}, set)
             .build(Dialect::Postgres);
       },
       "storage error: ON CONFLICT DO UPDATE needs a conflict target"},
      {"UPDATE without assignments", [] { (void)Update(jobs).build(Dialect::Postgres); },
       "storage error: UPDATE of jobs without an assignment"},
  };
  // Each case must throw a QueueError of the Storage kind with exactly the expected message.
  for (const auto& k : cases) {
    try {
      k.run();
      // Reached only when the step threw nothing; ADD_FAILURE records it and the loop goes on with
      // the next case.
      ADD_FAILURE() << k.name << ": no error";
    } catch (const QueueError& e) {
      // Any other exception type is not caught here and ends the test.
      EXPECT_EQ(e.kind(), QueueErrorKind::Storage) << k.name;
      EXPECT_EQ(std::string(e.what()), k.message) << k.name;
    }
  }
}

}  // namespace
}  // namespace tarvel::sql
