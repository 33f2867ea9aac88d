/*
 * Tests for turning stored texts into decoded records, where the caller supplies the decoder.
 * redis_load_documents fetches a list of keys on one connection and passes each text to the
 * decoder, here job_error_from_json. Keys that no longer exist are dropped. The Unreadable
 * argument decides whether a text that fails to decode is skipped or raises the decoder's error,
 * while server errors are raised either way. decode_documents applies the same Skip/Fail rule to
 * texts fetched some other way. Results come back in the order of the key list, including lists
 * longer than kRedisVisitBatch.
 */
#include "storage/redis/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "model/job_json.h"
#include "redis_fixture.h"

namespace tarvel {
namespace {

using testing::RedisStoreTest;

class RedisDocuments : public RedisStoreTest {
 protected:
  // A numbered key under the store's own key prefix.
  std::string key(int i) { return store_.keys().key({"doc", std::to_string(i)}); }

  // Deterministic in i, so an expected record can be rebuilt and compared with what was decoded.
  static JobError record(int i) { return JobError{"e" + std::to_string(i), "j", i, "boom", 1000 + i}; }
  static std::string text(int i) {
    std::string out;
    serialize_job_error(record(i), out);
    return out;
  }
};

TEST_F(RedisDocuments, GoneKeysAreSkippedAndTheCallSiteDecidesOnUnreadableOnes) {
  RedisConnection conn = open_redis_connection(store_);
  conn.command({"SET", key(0), text(0)});
  conn.command({"SET", key(2), "{\"id\":\"e2\"}"});  // no job_id: does not read
  conn.command({"SET", key(3), text(3)});
  const std::vector<std::string> keys = {key(0), key(1), key(2), key(3)};  // key(1) is gone

  // Under Skip, both the missing key(1) and the undecodable key(2) drop out, and the survivors
  // keep their order in the key list.
  EXPECT_EQ(redis_load_documents(conn, keys, Unreadable::Skip, job_error_from_json),
            (std::vector<JobError>{record(0), record(3)}));

  // A placeholder that fails both checks below if the load does not throw.
  QueueError e = QueueError::redis("<none>");
  try {
    redis_load_documents(conn, keys, Unreadable::Fail, job_error_from_json);
  } catch (const QueueError& caught) {
    e = caught;
  }
  EXPECT_EQ(e.kind(), QueueErrorKind::Json);
  EXPECT_EQ(e.message(), "json error: missing field `job_id` at line 1 column 11");

  // Texts fetched otherwise (a list, a hash's values) decode the same way.
  const std::vector<std::string> texts = {text(5), "not json", text(6)};
  EXPECT_EQ(decode_documents(texts, Unreadable::Skip, job_error_from_json),
            (std::vector<JobError>{record(5), record(6)}));
  EXPECT_THROW(decode_documents(texts, Unreadable::Fail, job_error_from_json), QueueError);

  // A key of another type is no document: the load fails as a lone GET does.
  conn.command({"RPUSH", key(1), "x"});
  QueueError wrong = QueueError::redis("<none>");
  try {
    redis_load_documents(conn, keys, Unreadable::Skip, job_error_from_json);
  } catch (const QueueError& caught) {
    wrong = caught;
  }
  EXPECT_EQ(wrong.message(),
            "redis error: WRONGTYPE Operation against a key holding the wrong kind of value");
}

TEST_F(RedisDocuments, LoadsMoreKeysThanOneBatchInKeyOrder) {
  RedisConnection conn = open_redis_connection(store_);
  // Two full batches plus 3, so the load takes three rounds, the last one partial.
  const int n = static_cast<int>(2 * kRedisVisitBatch + 3);
  std::vector<std::string> keys;
  std::vector<JobError> expected;
  RedisCommands sets;
  // Keys are listed in descending order, so the check shows that results follow the list's order
  // and not any order of the key names.
  for (int i = n - 1; i >= 0; --i) {
    keys.push_back(key(i));
    expected.push_back(record(i));
    sets.add({"SET", key(i), text(i)});
  }
  // All the SETs are sent in one pipeline.
  conn.pipeline(sets);
  EXPECT_EQ(redis_load_documents(conn, keys, Unreadable::Fail, job_error_from_json), expected);
}

}  // namespace
}  // namespace tarvel
