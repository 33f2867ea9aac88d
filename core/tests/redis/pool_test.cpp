// The store's pool of connections: what goes back, what is closed, the
// bound and its wait, and a forked child.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "redis_fixture.h"
#include "storage/redis/pool.h"

namespace tarvel::testing {
namespace {

class RedisPoolTest : public RedisStoreTest {
 protected:
  int64_t client_id(RedisConnection& conn) { return conn.command({"CLIENT", "ID"}).integer(); }
  std::string key(std::string_view name) { return redis_key(store_, {name}); }
  // A connection of the test's own, outside the pool.
  RedisConnection outsider() {
    std::string error;
    std::optional<RedisConnection> c = RedisConnection::try_open(store_.settings, error);
    EXPECT_TRUE(c) << error;
    return std::move(*c);
  }
};

// Each checkout is dropped at the end of its loop pass, before the next one begins, so twenty
// operations in turn need only one socket; an unchanged redis_traffic().connections count shows
// that none of them opened a new one.
TEST_F(RedisPoolTest, OperationsInTurnShareOneConnectionOpenedOnce) {
  const uint64_t before = redis_traffic().connections;
  int64_t first = 0;
  for (int i = 0; i < 20; ++i) {
    RedisConnection conn = open_redis_connection(store_);
    const int64_t id = client_id(conn);
    if (i == 0) first = id;
    EXPECT_EQ(id, first);
  }
  // The probe of redis_connect is the pool's first connection.
  EXPECT_EQ(redis_traffic().connections, before);
  EXPECT_EQ(store_.pool->state().connections, 1u);
}

// The connection goes back to the pool while its WATCH is still in force. The outsider's write
// would then make any EXEC on it fail. So a transaction that succeeds on the same client id shows
// the pool ended the watch and kept the socket.
TEST_F(RedisPoolTest, ALeftOverWatchIsEndedBeforeTheConnectionIsUsedAgain) {
  const std::string watched = key("w");
  int64_t id = 0;
  try {
    RedisConnection conn = open_redis_connection(store_);
    id = client_id(conn);
    conn.command({"WATCH", watched});
    throw std::runtime_error("the operation failed");
  } catch (const std::runtime_error&) {
  }
  outsider().command({"SET", watched, "changed by someone else"});
  RedisConnection next = open_redis_connection(store_);
  EXPECT_EQ(client_id(next), id) << "a connection left in WATCH is ended and kept";
  RedisCommands writes;
  writes.add({"SET", key("x"), "1"});
  EXPECT_TRUE(next.transaction(writes)) << "EXEC refused by a watch the operation never set";
}

TEST_F(RedisPoolTest, ConnectionsLeftInMultiOrFailedAreClosedNotHandedOut) {
  const std::string queued = key("q");
  int64_t in_multi = 0;
  {
    RedisConnection conn = open_redis_connection(store_);
    in_multi = client_id(conn);
    // Returned mid-MULTI with one SET queued, this connection must not be handed out again: the
    // next checkout gets another id, and the key stays nil.
    conn.command({"MULTI"});
    EXPECT_EQ(conn.command({"SET", queued, "never"}).status(), "QUEUED");
  }
  {
    RedisConnection next = open_redis_connection(store_);
    EXPECT_NE(client_id(next), in_multi);
    EXPECT_TRUE(next.command({"GET", queued}).is_nil()) << "the queued SET ran or the MULTI leaked";
    // The server drops this one mid-operation: the client's next exchange fails.
    const std::string id = std::to_string(client_id(next));
    // Killed through a connection outside the pool, so the kill does not change the pool's own
    // count; after the failed PING, this one is closed on return too, leaving the single fresh
    // connection checked at the end.
    outsider().command({"CLIENT", "KILL", "ID", id});
    EXPECT_EQ(error_of([&] { next.command({"PING"}); }).kind(), QueueErrorKind::Redis);
  }
  RedisConnection after = open_redis_connection(store_);
  EXPECT_EQ(after.command({"PING"}).status(), "PONG");
  EXPECT_EQ(store_.pool->state().connections, 1u);
}

TEST_F(RedisPoolTest, AConnectionTheServerClosedWhileIdleIsReplacedAtCheckout) {
  int64_t id = 0;
  {
    RedisConnection conn = open_redis_connection(store_);
    id = client_id(conn);
  }
  outsider().command({"CLIENT", "KILL", "ID", std::to_string(id)});
  // Gives the server time to close the idle socket before checkout, which must notice it is dead
  // and open a new one with a different id.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RedisConnection conn = open_redis_connection(store_);
  EXPECT_EQ(conn.command({"PING"}).status(), "PONG");
  EXPECT_NE(client_id(conn), id);
}

// A pool of size 2 with a 200 ms wait: a holds one slot for the whole test, and the holder thread
// takes the other.
TEST_F(RedisPoolTest, TheBoundHoldsWaitsAreBoundedAndANestedCallNeverWaits) {
  RedisPoolSettings small;
  small.size = 2;
  small.wait = std::chrono::milliseconds(200);
  RedisStore store = store_;
  store.pool = RedisPool::create(store_.settings, store_.timeouts, small);

  RedisConnection a = open_redis_connection(store);
  // Held by this thread: a nested call takes one beyond the bound at once.
  {
    RedisConnection b = open_redis_connection(store);
    RedisConnection c = open_redis_connection(store);
    EXPECT_EQ(store.pool->state().connections, 3u);
  }
  EXPECT_EQ(store.pool->state().connections, 2u) << "the one beyond the bound is closed";

  std::thread holder([&] {
    RedisConnection b = open_redis_connection(store);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  });
  // Lets the holder check out first, so the waiter meets a full pool: a on this thread, b on the
  // holder's.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<int> outcome{0};
  std::thread waiter([&] {
    const auto start = std::chrono::steady_clock::now();
    const QueueError e = error_of([&] { open_redis_connection(store); });
    const auto waited = std::chrono::steady_clock::now() - start;
    // 1 only if the failure is the pool's own error after a wait near its 200 ms bound; the 150 ms
    // floor leaves room for timer slack. 2 covers any other outcome.
    outcome = e.kind() == QueueErrorKind::Pool && waited >= std::chrono::milliseconds(150) ? 1 : 2;
  });
  waiter.join();
  EXPECT_EQ(outcome.load(), 1) << "the wait ends with the pool's error after its bound";
  holder.join();
  // Runs after the holder has released its connection, on a thread that holds none, so a slot is
  // free again.
  std::thread later([&] { EXPECT_EQ(open_redis_connection(store).command({"PING"}).status(), "PONG"); });
  later.join();
}

TEST_F(RedisPoolTest, AForkedChildOpensConnectionsOfItsOwn) {
  // One connection is checked out across the fork and another sits idle in the pool (idle is
  // asserted to be 1). The child must reach the server with neither id, and exits 3, 4 or 5 to
  // tell the parent which check failed.
  RedisConnection held = open_redis_connection(store_);  // checked out across the fork
  const int64_t held_id = client_id(held);
  int64_t idle_id = 0;
  {
    RedisConnection other = open_redis_connection(store_);
    idle_id = client_id(other);
  }
  ASSERT_EQ(store_.pool->state().idle, 1u);
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    try {
      RedisConnection conn = open_redis_connection(store_);
      const int64_t id = client_id(conn);
      if (id == held_id || id == idle_id) code = 3;
      if (conn.command({"PING"}).status() != "PONG") code = 4;
    } catch (...) {
      code = 5;
    }
    { RedisConnection gone = std::move(held); }  // the parent's: dropped without a word
    ::_exit(code);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the child used a socket of its parent";
  // The parent's connections are as they were.
  EXPECT_EQ(client_id(held), held_id);
  RedisConnection again = open_redis_connection(store_);
  EXPECT_EQ(client_id(again), idle_id);
}

}  // namespace
}  // namespace tarvel::testing
