/*
 * Checks that every QueueError factory gives the kind ordinal and the what() text expected of it,
 * by running one table of cases through a single loop. Separate tests pin the layout of the two
 * long messages: the run of blanks in the contract message and the line count of the
 * sequence-change message. A last test checks that the error can be caught as std::exception and
 * that text() differs from what().
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel {
namespace {

// One row of the table: the factory's result, the number kind_ordinal() must return, and the full
// what() text.
struct Case {
  QueueError error;
  int ordinal;
  std::string text;
};

TEST(QueueError, EveryKindRendersItsText) {
  // The ordinals run 0 to 22 in table order, except the final sleep_step_divergence case, which
  // reports 18, the same kind as step_divergence. The three pool rows show each PoolFault shape: a
  // default fault renders only the time-out text, a message alone is appended after it, and a
  // message with the flag set replaces it. A JsonFault renders its position only when line and
  // column are given.
  const std::vector<Case> cases = {
      {QueueError::storage("UNIQUE constraint failed: jobs.id"), 0,
       "storage error: UNIQUE constraint failed: jobs.id"},
      {QueueError::pool(PoolFault{}), 1, "connection pool error: timed out waiting for connection"},
      {QueueError::pool(PoolFault{"unable to open database file"}), 1,
       "connection pool error: timed out waiting for connection: unable to open database file"},
      {QueueError::pool(PoolFault{"file is not a database", true}), 1,
       "connection pool error: file is not a database"},
      {QueueError::redis("Connection refused"), 2, "redis error: Connection refused"},
      {QueueError::json(JsonFault{"missing field `id`", 1, 2}), 3,
       "json error: missing field `id` at line 1 column 2"},
      {QueueError::json(JsonFault{"key must be a string", {}, {}}), 3, "json error: key must be a string"},
      {QueueError::job_not_found("j1"), 4, "job not found: j1"},
      {QueueError::task_not_registered("send"), 5, "task not registered: send"},
      {QueueError::serialization("bad"), 6, "serialization error: bad"},
      {QueueError::worker("gone"), 7, "worker error: gone"},
      {QueueError::scheduler("stopped"), 8, "scheduler error: stopped"},
      {QueueError::rate_limit_exceeded("queue:q"), 9, "rate limit exceeded for: queue:q"},
      {QueueError::queue_full("q", 5, 5), 10, "queue 'q' is full: 5 pending >= max_pending 5"},
      {QueueError::job_timeout("j2"), 11, "job timed out: j2"},
      {QueueError::config("nope"), 12, "config error: nope"},
      {QueueError::dependency_not_found("d"), 13, "dependency not found: d"},
      {QueueError::lock_not_acquired("l"), 14, "lock not acquired: l"},
      {QueueError::setting_contended("k"), 15, "setting 'k' was changed by another writer on every attempt"},
      {QueueError::contract_unsupported(3, 2), 16,
       "storage requires contract 3, but this build speaks contract 2:          upgrade this "
       "process, or lower the floor from one that is already current"},
      {QueueError::claim_lost("j3"), 17, "execution claim lost for job j3"},
      {QueueError::step_divergence("j4", -1, "a", "b"), 18,
       "step divergence on job j4 at position -1: expected a, found b"},
      {QueueError::step_sequence_changed({"j5", 2, "a,b", "a,c", "b", "c"}), 19,
       "step sequence changed for job j5 at position 2\n"
       "  recorded: a,b\n"
       "  running:  a,c\n"
       "  step 2 was b, now c\n"
       "A memoized result would answer a different question than the step asking for it. Drain "
       "or dead-letter this task's in-flight jobs before deploying a change to its step "
       "sequence."},
      {QueueError::step_limit_exceeded("s", "step bytes", 11, 10), 20,
       "step 's' exceeds the step bytes limit: 11 > 10"},
      {QueueError::step_rejected("step failed for good"), 21, "step failed for good"},
      {QueueError::unavailable("Redis connection error: refused"), 22, "Redis connection error: refused"},
      {QueueError::sleep_step_divergence("j6", 3, "nap"), 18,
       "step divergence on job j6 at position 3: expected a sleep step with a deadline, found "
       "'nap' with none"},
  };
  for (const auto& c : cases) {
    // The expected text is streamed on failure, so a wrong ordinal names its case.
    EXPECT_EQ(c.error.kind_ordinal(), c.ordinal) << c.text;
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

TEST(QueueError, ContractTextKeepsTenBlanks) {
  // The message must hold exactly ten blanks between "contract 2:" and "upgrade" and stay on one
  // line, so any change to that spacing fails here.
  const std::string text = QueueError::contract_unsupported(3, 2).what();
  EXPECT_NE(text.find("contract 2:" + std::string(10, ' ') + "upgrade"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(QueueError, SequenceChangedIsFiveLines) {
  // Even with every field empty, the message keeps its five lines: four newlines and no newline at
  // the end.
  const std::string text = QueueError::step_sequence_changed({"j", 0, "", "", "", ""}).what();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_NE(text.back(), '\n');
}

TEST(QueueError, TextAccessorAndThrow) {
  try {
    throw QueueError::config("x");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "config error: x");
  }
  // text() returns only the free-text argument given to the factory.
  EXPECT_EQ(QueueError::config("x").text(), "x");
  // queue_full takes no free text, so text() is empty even though what() holds the composed
  // message.
  EXPECT_EQ(QueueError::queue_full("q", 1, 1).text(), "");
}

}  // namespace
}  // namespace tarvel
