// Step snapshot entries as written and read, and the classing of step
// refusals.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "wire_test_support.h"
#include "worker/snapshot_entry.h"
#include "worker/step_failure_class.h"

namespace tarvel {
namespace {

using namespace wire_test;

// The writer puts every field of each entry in one fixed order (seq, step_key, kind, result_len,
// wake_at, created_at) and writes an empty optional as null rather than leaving the field out; an
// empty list becomes "[]".
TEST(SnapshotEntries, WrittenWithEveryMember) {
  std::string out;
  write_snapshot_entries({}, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  // Here `{}` leaves result_len and wake_at empty, while the second entry sets result_len to 0,
  // which comes out as 0 and not null; a negative created_at such as -2 is written as it stands.
  write_snapshot_entries({SnapshotEntry{0, "fetch", StepKind::Run, {}, {}, 1},
                          SnapshotEntry{1, "nap", StepKind::Sleep, 0, 1767225600000, -2}},
                         out);
  EXPECT_EQ(
      out,
      R"([{"seq":0,"step_key":"fetch","kind":"run","result_len":null,"wake_at":null,"created_at":1},)"
      R"({"seq":1,"step_key":"nap","kind":"sleep","result_len":0,"wake_at":1767225600000,"created_at":-2}])");
  // Reading back only checks the count; field-by-field reading is covered by the next test.
  EXPECT_EQ(snapshot_entries_from_json(out).size(), 2u);
}

// Each case gives an input line and either the entries it must read as or the exact error text,
// including the line and column where reading stopped.
TEST(SnapshotEntries, Reading) {
  // The two entries differ only in kind, so each accepted spelling of kind is checked against the
  // right one.
  const SnapshotEntry run{0, "k", StepKind::Run, {}, {}, 5};
  const SnapshotEntry sleep{0, "k", StepKind::Sleep, {}, {}, 5};
  struct Case {
    std::string line;
    std::vector<SnapshotEntry> entries;
    std::string error;
  };
  // Accepted: whitespace around the array, unknown fields such as "other", missing result_len and
  // wake_at (read as empty), kind written as {"sleep":null}, and an entry as a positional array of
  // exactly six values. Refused: five or seven values, a non-null kind payload, seq beyond i32, a
  // negative result_len, a fractional created_at, "Run" in the wrong case, a field given twice, a
  // missing kind, a top-level object, a bare number in the array and text after the array.
  const std::vector<Case> cases = {
      {" [] \n", {}, ""},
      {R"([{"created_at":5,"kind":"run","step_key":"k","seq":0,"other":[1]}])", {run}, ""},
      {R"([{"seq":0,"step_key":"k","kind":{"sleep":null},"result_len":null,"wake_at":null,"created_at":5}])",
       {sleep},
       ""},
      {R"([[0,"k","sleep",null,null,5]])", {sleep}, ""},
      {R"([[0,"k","run",null,5]])",
       {},
       "invalid length 5, expected struct SnapshotEntry with 6 elements at line 1 column 21"},
      {R"([[0,"k","run",null,null,5,7]])", {}, "trailing characters at line 1 column 27"},
      {R"([{"seq":0,"step_key":"k","kind":{"sleep":{}},"created_at":5}])",
       {},
       "invalid type: map, expected unit at line 1 column 41"},
      {R"([{"seq":2147483648,"step_key":"k","kind":"run","created_at":5}])",
       {},
       "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
      {R"([{"seq":0,"step_key":"k","kind":"run","created_at":1.5e12}])",
       {},
       "invalid type: floating point `1500000000000.0`, expected i64 at line 1 column 57"},
      {R"([{"seq":0,"step_key":"k","kind":"Run","created_at":5}])",
       {},
       "unknown variant `Run`, expected `run` or `sleep` at line 1 column 37"},
      {R"([{"seq":0,"seq":0,"step_key":"k","kind":"run","created_at":5}])",
       {},
       "duplicate field `seq` at line 1 column 15"},
      {R"([{"seq":0,"result_len":null,"result_len":1,"step_key":"k","kind":"run","created_at":5}])",
       {},
       "duplicate field `result_len` at line 1 column 40"},
      {R"([{"seq":0,"step_key":"k","created_at":5}])", {}, "missing field `kind` at line 1 column 40"},
      {R"([{"seq":0,"step_key":"k","kind":"run","result_len":-1,"created_at":5}])",
       {},
       "invalid value: integer `-1`, expected u64 at line 1 column 53"},
      {R"({"seq":0})", {}, "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([5])", {}, "invalid type: integer `5`, expected struct SnapshotEntry at line 1 column 2"},
      {R"([] x)", {}, "trailing characters at line 1 column 4"},
  };
  // SCOPED_TRACE prints the input line with any failure, so the failing case in the table can be
  // found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // An empty expected error marks a case that must read without error.
    if (c.error.empty()) {
      EXPECT_EQ(snapshot_entries_from_json(c.line), c.entries);
    } else {
      EXPECT_EQ(json_error_of([&] { snapshot_entries_from_json(c.line); }), c.error);
    }
  }
}

TEST(StepFailureClass, ClassesEveryErrorKind) {
  using C = StepFailureClass;
  // Every storage case carries the same message, "violation", so its class follows from the
  // SQLSTATE and the SQLite code alone.
  auto storage = [](std::string sqlstate, int sqlite_code) {
    return QueueError::storage(StorageFault{"violation", std::move(sqlstate), sqlite_code});
  };
  // A lost claim is Superseded; json, unregistered-task, serialization, config, contract, step and
  // rejection errors are Permanent; the other kinds listed are Retryable. Storage errors are
  // Permanent for SQLSTATE 23xxx and SQLite constraint codes, and Retryable for 08006, 40001,
  // SQLITE_BUSY and a storage error built from a message alone.
  const std::vector<std::pair<QueueError, C>> cases = {
      {QueueError::claim_lost("j1"), C::Superseded},
      {QueueError::json(JsonFault{"bad", 1, 1}), C::Permanent},
      {QueueError::task_not_registered("t"), C::Permanent},
      {QueueError::serialization("s"), C::Permanent},
      {QueueError::config("c"), C::Permanent},
      {QueueError::contract_unsupported(3, 2), C::Permanent},
      {QueueError::step_divergence("j", 1, "a", "b"), C::Permanent},
      {QueueError::step_sequence_changed(StepSequenceChange{"j", 1, "r", "n", "a", "b"}), C::Permanent},
      {QueueError::step_limit_exceeded("s", "step bytes", 2, 1), C::Permanent},
      {QueueError::step_rejected("no"), C::Permanent},
      {QueueError::unavailable("later"), C::Retryable},
      {QueueError::pool(PoolFault{}), C::Retryable},
      {QueueError::redis("down"), C::Retryable},
      {QueueError::job_not_found("j"), C::Retryable},
      {QueueError::worker("w"), C::Retryable},
      {QueueError::scheduler("s"), C::Retryable},
      {QueueError::rate_limit_exceeded("r"), C::Retryable},
      {QueueError::queue_full("q", 2, 1), C::Retryable},
      {QueueError::job_timeout("t"), C::Retryable},
      {QueueError::dependency_not_found("d"), C::Retryable},
      {QueueError::lock_not_acquired("l"), C::Retryable},
      {QueueError::setting_contended("k"), C::Retryable},
      // constraint violations, by SQLSTATE and by SQLite extended code
      {storage("23505", 0), C::Permanent},
      {storage("23503", 0), C::Permanent},
      {storage("23502", 0), C::Permanent},
      {storage("23514", 0), C::Permanent},
      {storage("23001", 0), C::Permanent},
      {storage("", SQLITE_CONSTRAINT_UNIQUE), C::Permanent},
      {storage("", SQLITE_CONSTRAINT_PRIMARYKEY), C::Permanent},
      {storage("", SQLITE_CONSTRAINT_FOREIGNKEY), C::Permanent},
      {storage("", SQLITE_CONSTRAINT_NOTNULL), C::Permanent},
      {storage("", SQLITE_CONSTRAINT_CHECK), C::Permanent},
      // a lost connection, a busy database, a serialization failure
      {storage("08006", 0), C::Retryable},
      {storage("40001", 0), C::Retryable},
      {storage("", SQLITE_BUSY), C::Retryable},
      {QueueError::storage("server closed the connection unexpectedly"), C::Retryable},
  };
  // The error's text is printed with a mismatch, so the failing case can be identified.
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(step_failure_class_of(error), expected) << error.what();
  }
  // Of the class names, only the one for Superseded is checked.
  EXPECT_EQ(step_failure_class_text(C::Superseded), "superseded");
}

}  // namespace
}  // namespace tarvel
