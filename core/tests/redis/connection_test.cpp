/*
 * Exercises the Redis connection layer against a live test server. Each test opens a store from a
 * URL, opens connections from it, and checks several things: binary-safe commands, typed reply
 * access, pipelines and in-place pipeline visits, transactions, Lua evaluation through script
 * digests, and the error kinds and messages raised when connecting fails. Most tests use the
 * RedisStoreTest fixture's store and key prefix. Tests that stop the server, flush its scripts or
 * need a password start their own ThrowawayRedis instead.
 */
#include "storage/redis/connection.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "redis_fixture.h"
#include "storage/redis/lua_script.h"
#include "storage/redis/store.h"

namespace tarvel {
namespace {

using testing::free_port;
using testing::RedisStoreTest;
using testing::ThrowawayRedis;
using testing::error_of;

TEST_F(RedisStoreTest, ConnectKeepsPrefixAndSettingsAndPings) {
  // A store keeps the prefix it was given and the settings parsed from the URL. Opening a
  // connection from the fixture's store then answers PING with a status reply.
  RedisStore s = redis_connect(url_, "tarvel:");
  EXPECT_EQ(s.key_prefix, "tarvel:");
  EXPECT_EQ(s.settings, parse_redis_url(url_));
  RedisConnection conn = open_redis_connection(store_);
  EXPECT_EQ(conn.command({"PING"}).status(), "PONG");
}

TEST_F(RedisStoreTest, CommandsAreBinarySafe) {
  RedisConnection conn = open_redis_connection(store_);
  // The key part holds an embedded NUL. The explicit length of 7 keeps the string_view from
  // stopping at it.
  const std::string key = store_.keys().key({std::string_view("bin\0key", 7)});
  // The value is 12 bytes, the literal's own closing NUL included. It holds NUL, CR/LF and a
  // dollar-length sequence like those in the wire protocol, plus a 0xff byte, so any
  // length-by-terminator or framing slip would show up as a different reply.
  const std::string value("\0\r\n$3\r\nend\xff", 12);
  EXPECT_EQ(conn.command({"SET", key, value}).status(), "OK");
  EXPECT_EQ(conn.command({"GET", key}).string(), value);
  EXPECT_EQ(conn.command({"STRLEN", key}).integer(), 12);
  // A missing key gives a nil bulk reply, which string_or_nil() reports as an empty optional
  // rather than throwing.
  EXPECT_FALSE(conn.command({"GET", store_.keys().key({"absent"})}).string_or_nil());
}

TEST_F(RedisStoreTest, TypedRepliesRefuseOtherKinds) {
  RedisConnection conn = open_redis_connection(store_);
  const std::string list = store_.keys().key({"list"});
  conn.command({"RPUSH", list, "a", "b"});

  // LRANGE over the two pushed elements returns an array reply whose elements are themselves typed
  // replies.
  RedisReply arr = conn.command({"LRANGE", list, "0", "-1"});
  ASSERT_EQ(arr.array().size(), 2u);
  EXPECT_EQ(arr.array()[1].string(), "b");

  // Reading an array as an integer throws a Redis-kind error that names both the wanted and the
  // actual reply kind.
  QueueError wrong = error_of([&] { arr.integer(); });
  EXPECT_EQ(wrong.kind(), QueueErrorKind::Redis);
  EXPECT_EQ(wrong.message(), "redis error: unexpected reply: expected an integer, got an array");
  // command() turns a server error reply into a thrown QueueError carrying the server's text.
  // call() returns that reply unthrown.
  EXPECT_EQ(error_of([&] {
              conn.command({"GET", list});
            }).message(),
            "redis error: WRONGTYPE Operation against a key holding the wrong kind of value");
  // call() hands the error reply back; reading it as a value throws its text.
  RedisReply err = conn.call({"GET", list});
  ASSERT_TRUE(err.is_error());
  EXPECT_EQ(error_of([&] { err.string(); }).message(),
            "redis error: WRONGTYPE Operation against a key holding the wrong kind of value");
  // The connection stays usable after error replies.
  EXPECT_EQ(conn.command({"LLEN", list}).integer(), 2);
}

// Three commands go out as one batch, and the replies come back in the order the commands were
// added.
TEST_F(RedisStoreTest, PipelineAnswersInOrderAndReportsErrorsAfterReadingAll) {
  RedisConnection conn = open_redis_connection(store_);
  const std::string a = store_.keys().key({"a"});
  const std::string l = store_.keys().key({"l"});
  RedisCommands cmds;
  cmds.add({"SET", a, "1"});
  cmds.add({"INCR", a});
  cmds.add({"GET", a});
  std::vector<RedisReply> r = conn.pipeline(cmds);
  ASSERT_EQ(r.size(), 3u);
  // SET wrote 1 and INCR raised it to 2, so GET returns the string "2".
  EXPECT_EQ(r[1].integer(), 2);
  EXPECT_EQ(r[2].string(), "2");

  conn.command({"RPUSH", l, "x"});
  RedisCommands bad;
  bad.add({"INCR", a});
  bad.add({"INCR", l});  // WRONGTYPE
  bad.add({"INCR", a});
  // The batch still sends and reads all three replies before it throws for the WRONGTYPE one. Both
  // INCRs of a run, taking it from 2 through 3 to 4.
  EXPECT_EQ(error_of([&] { conn.pipeline(bad); }).kind(), QueueErrorKind::Redis);
  // Not atomic: both INCRs of `a` ran, and the connection is in step.
  EXPECT_EQ(conn.command({"GET", a}).string(), "4");
}

// Replies seen in place are the pipeline's replies, and what throws is
// what a loop over pipeline() would throw: the first error reply, else the
// first failure of a visit; every reply is read either way.
TEST_F(RedisStoreTest, PipelineVisitsThrowAsALoopOverThePipelineWould) {
  RedisConnection conn = open_redis_connection(store_);
  const std::string a = store_.keys().key({"a"});
  const std::string l = store_.keys().key({"l"});
  conn.command({"RPUSH", l, "x", "y"});
  RedisCommands reads;
  reads.add({"SET", a, std::string_view("1\0z", 3)});
  reads.add({"GET", a});
  reads.add({"LRANGE", l, "0", "-1"});
  reads.add({"GET", store_.keys().key({"none"})});
  reads.add({"INCRBY", l, "1"});  // WRONGTYPE
  reads.add({"STRLEN", a});
  std::vector<std::string> seen;
  // Records each visited reply as index, kind name and text, followed by the texts of any
  // elements. The array reply's own text is empty, so index 2 reads "2:an array:,x,y", and a nil
  // reply reads "3:nil:".
  const auto describe = [&](size_t i, const RedisReplyView& r) {
    std::string text = std::to_string(i) + ":" + RedisReply::kind_name(r.kind()) + ":" + std::string(r.text());
    for (size_t k = 0; k < r.size(); ++k) text += "," + std::string(r[k].text());
    seen.push_back(text);
  };
  // The WRONGTYPE reply sits at index 4. Visits stop there, so only indices 0 through 3 appear in
  // seen, yet the connection has still read index 5's reply and stays reusable.
  const QueueError error = error_of([&] { conn.pipeline_each(reads, describe); });
  EXPECT_EQ(error.message(), "redis error: WRONGTYPE Operation against a key holding the wrong kind of value");
  // The length of 19 keeps the embedded NUL of the stored value. That is 16 bytes of prefix plus
  // "1", NUL and "z".
  const std::vector<std::string> before_the_error = {"0:a status:OK", std::string("1:a bulk string:1\0z", 19),
                                                     "2:an array:,x,y", "3:nil:"};
  EXPECT_EQ(seen, before_the_error);
  EXPECT_TRUE(conn.reusable());

  // A failing visit stops the visits, but an error reply still wins.
  seen.clear();
  // Throws a serialization error once the reply at index 1 has been described, so seen holds
  // exactly two entries.
  const auto fail_at_one = [&](size_t i, const RedisReplyView& r) {
    describe(i, r);
    if (i == 1) throw QueueError::serialization("bad reply");
  };
  // With both a failing visit at index 1 and an error reply at index 4, the Redis error is what
  // surfaces.
  EXPECT_EQ(error_of([&] { conn.pipeline_each(reads, fail_at_one); }).kind(), QueueErrorKind::Redis);
  EXPECT_EQ(seen.size(), 2u);
  RedisCommands clean;
  clean.add({"GET", a});
  clean.add({"STRLEN", a});
  seen.clear();
  // Without any error reply, the visit's own failure is rethrown. The connection has still drained
  // both replies, so the STRLEN that follows reads 3, the length of "1\0z".
  EXPECT_EQ(error_of([&] { conn.pipeline_each(clean, fail_at_one); }).message(),
            "serialization error: bad reply");
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(conn.reusable());
  EXPECT_EQ(conn.command({"STRLEN", a}).integer(), 3);
}

// Replies are built in the connection's arena and emptied after use: a
// reply larger than its blocks, texts of every size and nested arrays read
// the same on every round.
TEST_F(RedisStoreTest, LargeAndNestedRepliesReadAlikeRoundAfterRound) {
  RedisConnection conn = open_redis_connection(store_);
  const std::string l = store_.keys().key({"l"});
  RedisCommands fill;
  // Pushes 5000 elements whose lengths cycle from 0 to 299. This covers empty strings and a reply
  // far larger than any small buffer.
  for (int i = 0; i < 5000; ++i) fill.add({"RPUSH", l, std::string(static_cast<size_t>(i % 300), 'v')});
  conn.pipeline(fill);
  // Three rounds check that reusing the connection's arena after each reply leaves later replies
  // intact.
  for (int round = 0; round < 3; ++round) {
    const RedisReply all = conn.command({"LRANGE", l, "0", "-1"});
    ASSERT_EQ(all.array().size(), 5000u);
    // Every seventh element is checked, and element i must hold i % 300 copies of 'v'.
    for (size_t i = 0; i < 5000; i += 7) EXPECT_EQ(all.array()[i].string(), std::string(i % 300, 'v')) << i;
    // In the Lua table, false becomes a nil reply, {} becomes an empty array, and status_reply
    // becomes a status reply. This gives one reply with three nesting levels and four kinds.
    const RedisReply nested = conn.command({"EVAL", "return {1, {'a', {}, false}, redis.status_reply('S')}", "0"});
    ASSERT_EQ(nested.array().size(), 3u);
    EXPECT_EQ(nested.array()[0].integer(), 1);
    EXPECT_EQ(nested.array()[1].array()[0].string(), "a");
    EXPECT_TRUE(nested.array()[1].array()[1].array().empty());
    EXPECT_TRUE(nested.array()[1].array()[2].is_nil());
    EXPECT_EQ(nested.array()[2].status(), "S");
  }
}

TEST_F(RedisStoreTest, TransactionAppliesAllOrNothing) {
  RedisConnection conn = open_redis_connection(store_);
  const std::string a = store_.keys().key({"a"});
  const std::string b = store_.keys().key({"b"});
  RedisCommands cmds;
  cmds.add({"SET", a, "1"});
  cmds.add({"SADD", b, "m1", "m2"});
  // transaction() returns an optional. When it holds a value, that value has one reply per queued
  // command, in order.
  auto r = conn.transaction(cmds);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].status(), "OK");
  EXPECT_EQ((*r)[1].integer(), 2);

  // A command the server cannot queue aborts the whole transaction.
  RedisCommands refused;
  refused.add({"SET", a, "2"});
  refused.add({"NOSUCHCOMMAND"});
  // The unknown command is rejected while queuing, so the SET queued before it never runs, and a
  // keeps its value of "1".
  QueueError e = error_of([&] { conn.transaction(refused); });
  EXPECT_EQ(e.kind(), QueueErrorKind::Redis);
  EXPECT_NE(e.message().find("NOSUCHCOMMAND"), std::string::npos) << e.message();
  EXPECT_EQ(conn.command({"GET", a}).string(), "1");

  // A WATCHed key changed by another client: EXEC is refused, nothing applied.
  conn.command({"WATCH", a});
  // A second connection changes the watched key, so the first connection's EXEC is refused and
  // transaction() returns an empty optional.
  RedisConnection other = open_redis_connection(store_);
  other.command({"SET", a, "changed"});
  RedisCommands watched;
  watched.add({"SET", a, "mine"});
  EXPECT_FALSE(conn.transaction(watched));
  EXPECT_EQ(conn.command({"GET", a}).string(), "changed");
}

TEST(LuaScript, Sha1MatchesKnownDigests) {
  // The digests cover an empty input, a short one, a 56-byte one, and a million bytes spanning
  // many blocks.
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 bytes: the length no longer fits the first padding block.
  EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1_hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  LuaScript s("return 1");
  // LuaScript computes its digest from its source text at construction.
  EXPECT_EQ(s.sha1(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
}

TEST_F(RedisStoreTest, EvalReturnsScriptRepliesAndErrors) {
  static const LuaScript kEcho("redis.call('SET', KEYS[1], ARGV[1]) return {KEYS[1], ARGV[1], #ARGV}");
  RedisConnection conn = open_redis_connection(store_);
  const std::string key = store_.keys().key({"echo"});
  const std::string arg("a\0b", 3);
  // One key and two arguments reach the script. The first argument carries a NUL, so KEYS and ARGV
  // must be passed binary-safe, and #ARGV reads back as 2.
  RedisReply r = conn.eval(kEcho, {key}, {arg, "x"});
  ASSERT_EQ(r.array().size(), 3u);
  EXPECT_EQ(r.array()[0].string(), key);
  EXPECT_EQ(r.array()[1].string(), arg);
  EXPECT_EQ(r.array()[2].integer(), 2);
  EXPECT_EQ(conn.command({"GET", key}).string(), arg);

  static const LuaScript kFails("return redis.error_reply('no such thing')");
  // An error reply produced by the script surfaces as a thrown Redis error with the script's own
  // text.
  QueueError e = error_of([&] { conn.eval(kFails, {}, {}); });
  EXPECT_EQ(e.message(), "redis error: no such thing");
}

TEST(RedisServer, EvalReloadsTheScriptAfterScriptFlush) {
  // A private server is used because SCRIPT FLUSH would clear scripts for every other test on a
  // shared one.
  ThrowawayRedis server;
  TARVEL_START_THROWAWAY_REDIS(server);
  RedisStore store = redis_connect(server.url(), "tarvel:");
  static const LuaScript kIncr("return redis.call('INCR', KEYS[1])");
  RedisConnection conn = open_redis_connection(store);
  const std::string key = store.keys().key({"n"});

  // A fresh server does not know the script: loaded on demand.
  EXPECT_EQ(conn.eval(kIncr, {key}, {}).integer(), 1);
  EXPECT_EQ(conn.command({"SCRIPT", "EXISTS", kIncr.sha1()}).array().at(0).integer(), 1);
  EXPECT_EQ(conn.eval(kIncr, {key}, {}).integer(), 2);

  // After the flush the server no longer knows the digest. eval still succeeds, and the counter
  // goes on from 2 to 3.
  conn.command({"SCRIPT", "FLUSH"});
  EXPECT_EQ(conn.command({"SCRIPT", "EXISTS", kIncr.sha1()}).array().at(0).integer(), 0);
  EXPECT_EQ(conn.eval(kIncr, {key}, {}).integer(), 3);
  // The digest computed here is the one the server names the script by.
  EXPECT_EQ(conn.command({"SCRIPT", "LOAD", kIncr.source()}).string(), kIncr.sha1());
}

TEST(RedisServer, DeadPortIsAConfigErrorAtOpen) {
  // No server listens on the port that free_port() returns, so connecting is refused.
  const std::string url = "redis://127.0.0.1:" + std::to_string(free_port()) + "/";
  // redis_connect connects while opening the store, so the failure is reported as a Config error.
  QueueError e = error_of([&] { redis_connect(url, "tarvel:"); });
  EXPECT_EQ(e.kind(), QueueErrorKind::Config);
  EXPECT_TRUE(
      e.message().starts_with("config error: Redis connection error: could not connect to "
                              "127.0.0.1:"))
      << e.message();
}

TEST(RedisServer, UnknownSchemeIsAConfigErrorAtOpen) {
  QueueError e = error_of([] { redis_connect("postgres://localhost/db", "tarvel:"); });
  EXPECT_EQ(e.kind(), QueueErrorKind::Config);
  EXPECT_TRUE(e.message().starts_with("config error: Redis connection error: ")) << e.message();
}

TEST(RedisServer, StoppedServerFailsLaterOperationsWithTheConnectionError) {
  ThrowawayRedis server;
  TARVEL_START_THROWAWAY_REDIS(server);
  RedisStore store = redis_connect(server.url(), "tarvel:");
  RedisConnection before = open_redis_connection(store);
  server.stop();

  // After the store has opened, failing to connect is reported as StepUnavailable rather than
  // Config. The message then carries no "config error: " prefix.
  QueueError e = error_of([&] { open_redis_connection(store); });
  EXPECT_EQ(e.kind(), QueueErrorKind::StepUnavailable);
  EXPECT_EQ(e.message(), "Redis connection error: could not connect to 127.0.0.1:" +
                             std::to_string(server.port()) + ": Connection refused");
  // A connection opened before the stop fails its next command.
  EXPECT_EQ(error_of([&] { before.command({"PING"}); }).kind(), QueueErrorKind::Redis);
  // Opening the store again is refused the way a dead port is.
  QueueError reopen = error_of([&] { redis_connect(server.url(), "tarvel:"); });
  EXPECT_EQ(reopen.kind(), QueueErrorKind::Config);
  EXPECT_EQ(reopen.message(),
            "config error: Redis connection error: could not connect to "
            "127.0.0.1:" +
                std::to_string(server.port()) + ": Connection refused");
}

TEST(RedisServer, UrlCredentialsDatabaseAndSocket) {
  ThrowawayRedis server;
  // The server requires a password, and the connection strings below supply it in several forms.
  TARVEL_START_THROWAWAY_REDIS(server, {"--requirepass", "s3cret"});
  const std::string port = std::to_string(server.port());

  // Password alone, and with the default user name; database from the path.
  RedisStore db3 = redis_connect(server.url(":s3cret@") + "/3", "tarvel:");
  RedisStore named = redis_connect(server.url("default:s3cret@"), "tarvel:");
  open_redis_connection(db3).command({"SET", "k", "in-db3"});
  RedisConnection db0 = open_redis_connection(named);
  // The named store has no database path, so its connection sees database 0, where k is absent
  // until SELECT 3.
  EXPECT_FALSE(db0.command({"GET", "k"}).string_or_nil());
  db0.command({"SELECT", "3"});
  EXPECT_EQ(db0.command({"GET", "k"}).string(), "in-db3");

  // The same server through its socket, with the query form of the settings.
  RedisStore sock = redis_connect("redis+unix://" + server.socket_path() + "?db=3&pass=s3cret", "tarvel:");
  EXPECT_EQ(open_redis_connection(sock).command({"GET", "k"}).string(), "in-db3");

  // Refusals at open.
  QueueError wrong = error_of([&] { redis_connect(server.url(":nope@"), "tarvel:"); });
  EXPECT_EQ(wrong.kind(), QueueErrorKind::Config);
  EXPECT_TRUE(
      wrong.message().starts_with("config error: Redis connection error: authentication "
                                  "with 127.0.0.1:" +
                                  port + " failed: WRONGPASS"))
      << wrong.message();
  // The rejected password must not appear in the error message.
  EXPECT_EQ(wrong.message().find("nope"), std::string::npos);

  // Without a password the connection itself succeeds. The server refuses only the opening PING,
  // with NOAUTH.
  QueueError noauth = error_of([&] { redis_connect(server.url(), "tarvel:"); });
  EXPECT_EQ(noauth.kind(), QueueErrorKind::Config);
  EXPECT_TRUE(noauth.message().starts_with("config error: Redis ping failed: NOAUTH")) << noauth.message();

  // The password is right, but database 99 is beyond the server's range, so SELECT fails during
  // open.
  QueueError baddb = error_of([&] { redis_connect(server.url(":s3cret@") + "/99", "tarvel:"); });
  EXPECT_EQ(baddb.message(),
            "config error: Redis connection error: selecting database 99 on "
            "127.0.0.1:" +
                port + " failed: ERR DB index is out of range");

  // The socket path with ".x" appended does not exist, so the unix connect fails. The error
  // message names the path.
  QueueError nosock = error_of([&] { redis_connect("unix://" + server.socket_path() + ".x", "t:"); });
  EXPECT_EQ(nosock.kind(), QueueErrorKind::Config);
  EXPECT_TRUE(
      nosock.message().starts_with("config error: Redis connection error: could not "
                                   "connect to unix:" +
                                   server.socket_path() + ".x: "))
      << nosock.message();
}

}  // namespace
}  // namespace tarvel
