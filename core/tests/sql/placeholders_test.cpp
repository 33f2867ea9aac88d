// Numbering the "?" placeholders of a hand-written text for PostgreSQL.
#include <gtest/gtest.h>

#include <string>

#include "storage/sql/placeholders.h"

namespace tarvel::sql {
namespace {

TEST(RewritePlaceholders, NumbersEachMarkInOrderAndCopiesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"SELECT 1", "SELECT 1"},
      {"?", "$1"},
      {"??", "$1$2"},
      {"UPDATE workflow_runs SET state = ?, error = ? WHERE id = ? AND (CAST(? AS TEXT) IS NULL OR namespace "
       "= ?)",
       "UPDATE workflow_runs SET state = $1, error = $2 WHERE id = $3 AND (CAST($4 AS TEXT) IS NULL OR "
       "namespace = "
       "$5)"},
      // Multi-byte characters pass whole, before and after a mark.
      {"é?ü?", "é$1ü$2"},
      // No notion of quoting: a mark inside a literal is numbered too.
      {"'?' = ?", "'$1' = $2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_placeholders(c.in), c.out) << c.in;
  }
}

// The counter goes past one digit without losing a mark.
TEST(RewritePlaceholders, CountsPastNine) {
  const std::string in(12, '?');
  EXPECT_EQ(rewrite_placeholders(in), "$1$2$3$4$5$6$7$8$9$10$11$12");
  EXPECT_EQ(count_placeholders(in), 12u);
}

}  // namespace
}  // namespace tarvel::sql
