/*
 * Tests the prefork slot table, which holds at most one running-job entry per child number.
 * Entries come from prefork_slot_for (job, start time, spawn serial) and go in through
 * slot_replace, which hands back whatever entry it displaced. The take functions remove an entry
 * only when their condition holds: the deadline has passed, the spawn serial matches, or both the
 * serial and the job id match.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "worker/prefork/child.h"
#include "worker/prefork/slot.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// Builds the smallest Job these tests need; a timeout of 0 or below gives the slot no deadline.
Job job_with_timeout(const std::string& id, int64_t timeout_ms) {
  Job j;
  j.id = id;
  j.task_name = "t";
  j.timeout_ms = timeout_ms;
  return j;
}

TEST(PreforkSlots, DeadlinesDecideWhatTheWatchdogTakes) {
  const MonoTime t0{std::chrono::seconds(100)};
  PreforkSlotTable table(3);
  slot_replace(table, 0, prefork_slot_for(job_with_timeout("none", 0), t0, 1));
  slot_replace(table, 1, prefork_slot_for(job_with_timeout("negative", -5), t0, 1));
  slot_replace(table, 2, prefork_slot_for(job_with_timeout("due", 1000), t0, 1));

  // Without a deadline an entry is never taken, however late.
  const MonoTime late = t0 + std::chrono::hours(24 * 365);
  EXPECT_FALSE(slot_take_if_expired(table, 0, late));
  EXPECT_FALSE(slot_take_if_expired(table, 1, late));
  // Not yet due, then due exactly at the deadline.
  EXPECT_FALSE(slot_take_if_expired(table, 2, t0 + 999ms));
  ASSERT_TRUE(slot_snapshot(table, 2));
  // The deadline is t0 plus the 1000 ms timeout, so a take at exactly t0 + 1000ms succeeds: the
  // check is inclusive.
  std::optional<PreforkSlot> taken = slot_take_if_expired(table, 2, t0 + 1000ms);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->job_id, "due");
  EXPECT_FALSE(slot_snapshot(table, 2));
  // A deadline past the clock's range is none.
  EXPECT_FALSE(prefork_slot_for(job_with_timeout("huge", INT64_MAX), t0, 1).deadline);
}

TEST(PreforkSlots, TakeFindAndSpawnMatching) {
  PreforkSlotTable table(3);
  EXPECT_FALSE(slot_take(table, 0));  // empty stays empty
  EXPECT_FALSE(slot_snapshot(table, 0));
  EXPECT_FALSE(slot_find_job(table, "a"));

  slot_replace(table, 1, prefork_slot_for(job_with_timeout("a", 0), MonoTime{}, 7));
  slot_replace(table, 2, prefork_slot_for(job_with_timeout("a", 0), MonoTime{}, 8));
  EXPECT_EQ(slot_find_job(table, "a"), 1u);  // the lower child number

  // A reader of another spawn, or of another job, takes nothing.
  EXPECT_FALSE(slot_take_serial(table, 1, 8));
  // Here the serial matches (7) but the job id does not, so the entry stays.
  EXPECT_FALSE(slot_take_job(table, 1, 7, "b"));
  EXPECT_TRUE(slot_take_job(table, 1, 7, "a"));
  EXPECT_EQ(slot_find_job(table, "a"), 2u);
  std::optional<PreforkSlot> old = slot_replace(table, 2, prefork_slot_for(job_with_timeout("c", 0), MonoTime{}, 9));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->job_id, "a");
  // Index 3 is one past a table of three, so the take throws rather than returning empty.
  EXPECT_THROW(slot_take(table, 3), std::out_of_range);
}

TEST(PreforkSlots, RunTimeNeverNegative) {
  const MonoTime t0{std::chrono::seconds(5)};
  const PreforkSlot s = prefork_slot_for(job_with_timeout("a", 0), t0, 1);
  // Run time is now minus the start: 2 ms is 2000000 ns, and a clock before the start is clamped
  // to 0.
  EXPECT_EQ(prefork_slot_run_time_ns(s, t0 + 2ms), 2000000);
  EXPECT_EQ(prefork_slot_run_time_ns(s, t0 - 2ms), 0);
}

TEST(PreforkSlots, ShortDurationTexts) {
  // These cases show whole seconds as "30s", a fractional second as "1.5s", and under a second as
  // milliseconds.
  EXPECT_EQ(short_duration_text(30000ms), "30s");
  EXPECT_EQ(short_duration_text(1500ms), "1.5s");
  EXPECT_EQ(short_duration_text(300ms), "300ms");
}

}  // namespace
}  // namespace tarvel
