#include "common/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A deadline that has already passed: the call answers without waiting.
const ChannelDeadline kPassed = Steady::time_point{};

TEST(Channel, TrySendAnswersFullAndGivesTheValueBack) {
  auto [tx, rx] = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(tx.try_send(std::move(a)), TrySendResult::Sent);
  EXPECT_EQ(tx.try_send(std::move(b)), TrySendResult::Sent);
  EXPECT_EQ(tx.try_send(std::move(c)), TrySendResult::Full);
  EXPECT_EQ(c, "c");
  EXPECT_EQ(tx.send(std::move(c), kPassed), SendResult::TimedOut);
  EXPECT_EQ(c, "c");

  EXPECT_EQ(rx.recv().value, "a");
  EXPECT_EQ(tx.try_send(std::move(c)), TrySendResult::Sent);
  EXPECT_EQ(rx.recv().value, "b");
  EXPECT_EQ(rx.recv().value, "c");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  EXPECT_EQ(rx.recv(kPassed).status, RecvStatus::TimedOut);
  EXPECT_EQ(rx.recv(Steady::now() + 5ms).status, RecvStatus::TimedOut);
}

TEST(Channel, CapacityZeroIsRefused) {
  EXPECT_THROW(make_channel<int>(0), std::invalid_argument);
}

// Closing from either side: sends are refused with the value given back, and
// the receiver still drains what was buffered, in order, before Closed.
TEST(Channel, AfterACloseTheBufferIsDrainedThenTheEndIsReported) {
  for (const bool receiver_closes : {false, true}) {
    SCOPED_TRACE(receiver_closes ? "receiver closes" : "sender closes");
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(4);
    ASSERT_EQ(tx.try_send(std::make_unique<int>(1)), TrySendResult::Sent);
    ASSERT_EQ(tx.try_send(std::make_unique<int>(2)), TrySendResult::Sent);
    if (receiver_closes) {
      rx.close();
    } else {
      tx.close();
    }
    EXPECT_TRUE(tx.closed());
    auto late = std::make_unique<int>(3);
    EXPECT_EQ(tx.try_send(std::move(late)), TrySendResult::Closed);
    EXPECT_EQ(tx.send(std::move(late)), SendResult::Closed);
    ASSERT_NE(late, nullptr);

    RecvResult<std::unique_ptr<int>> first = rx.recv(kPassed);
    ASSERT_EQ(first.status, RecvStatus::Received);
    EXPECT_EQ(**first.value, 1);
    EXPECT_EQ(**rx.try_recv().value, 2);
    // Closed and drained is not a time-out, with or without a deadline.
    EXPECT_EQ(rx.recv(kPassed).status, RecvStatus::Closed);
    EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  }
}

TEST(Channel, DroppingTheLastSenderClosesAndWakesTheReceiver) {
  auto [tx, rx] = make_channel<int>(1);
  std::optional<Sender<int>> copy(tx);
  std::optional<Sender<int>> moved(std::move(tx));  // `tx` now holds no channel
  copy.reset();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);  // `moved` is still there

  std::atomic<int> received{-1};
  std::thread waiter([&, &rx = rx] {
    EXPECT_EQ(rx.recv().value, 7);
    received = static_cast<int>(rx.recv().status);  // blocks until the last sender goes
  });
  EXPECT_EQ(moved->send(7), SendResult::Sent);
  moved.reset();
  waiter.join();
  EXPECT_EQ(received, static_cast<int>(RecvStatus::Closed));
}

TEST(Channel, DroppingTheReceiverClosesForSendersAndDestroysTheBuffer) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  auto token = std::make_shared<int>(0);
  ASSERT_EQ(tx.try_send(std::shared_ptr<int>(token)), TrySendResult::Sent);

  // A sender blocked on the full channel is released by the drop.
  std::thread blocked([&, &tx = tx] {
    auto value = std::make_shared<int>(1);
    EXPECT_EQ(tx.send(std::move(value)), SendResult::Closed);
    EXPECT_NE(value, nullptr);
  });
  { Receiver<std::shared_ptr<int>> gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(tx.try_send(std::make_shared<int>(2)), TrySendResult::Closed);
}

TEST(Channel, ABlockedSendGoesThroughWhenRoomIsMade) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Sent);
  std::thread sender([&, &tx = tx] { EXPECT_EQ(tx.send(2), SendResult::Sent); });
  EXPECT_EQ(rx.recv().value, 1);
  EXPECT_EQ(rx.recv().value, 2);
  sender.join();
}

// A wait for places returns as soon as receives (single or batched) have
// made that many, at once when they are there, and at its deadline or a
// close with the count it found; a blocked sender still gets its wake-up.
TEST(Channel, AWaitForPlacesSeesEveryReceive) {
  auto [tx, rx] = make_channel<int>(4);
  EXPECT_EQ(tx.capacity(), 4u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tx.try_send(int{i}), TrySendResult::Sent);
  EXPECT_EQ(tx.wait_for_places(1, Steady::time_point{}), 0u);  // passed deadline: no wait

  std::thread receiver([&rx = rx] {
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rx.recv().value, 0);  // a single receive: one place, not yet three
    std::this_thread::sleep_for(5ms);
    std::vector<int> rest;
    EXPECT_EQ(rx.recv_all(rest), RecvStatus::Received);
  });
  EXPECT_EQ(tx.wait_for_places(3, Steady::now() + 10s), 4u);
  receiver.join();
  EXPECT_EQ(tx.wait_for_places(2, Steady::now() + 10s), 4u);  // already there

  ASSERT_EQ(tx.try_send(7), TrySendResult::Sent);
  const auto start = Steady::now();
  EXPECT_EQ(tx.wait_for_places(4, start + 20ms), 3u);  // nobody receives: the deadline
  EXPECT_GE(Steady::now() - start, 20ms);

  // A sender blocked on a full channel and a place waiter both wake.
  auto [tx2, rx2] = make_channel<int>(1);
  ASSERT_EQ(tx2.try_send(1), TrySendResult::Sent);
  std::thread blocked([&tx2 = tx2] { EXPECT_EQ(tx2.send(2), SendResult::Sent); });
  std::thread waiter([&tx2 = tx2] { (void)tx2.wait_for_places(1, Steady::now() + 10s); });
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rx2.recv().value, 1);
  EXPECT_EQ(rx2.recv().value, 2);
  blocked.join();
  rx2.close();  // a close ends every wait
  waiter.join();
}

// The room notice fires on the receive that leaves the buffer at half its
// capacity coming from above, whichever way the buffer got there; receives
// that stay above or below half do not fire it, nor does a removed notice.
TEST(Channel, TheRoomNoticeFiresWhenAReceiveLeavesTheBufferHalfEmpty) {
  struct Case {
    size_t capacity;
    size_t filled;
    std::vector<bool> fired;  // per receive, in order
  };
  const Case cases[] = {
      {1, 1, {true}},
      {2, 2, {true, false}},
      {4, 4, {false, true, false, false}},
      {5, 5, {false, false, true, false, false}},
      {8, 5, {true, false, false, false, false}},  // never full, still above half
      {8, 4, {false, false, false, false}},        // never above half
  };
  for (const Case& c : cases) {
    auto [tx, rx] = make_channel<int>(c.capacity);
    Notify room;
    tx.set_room_notify(&room);
    for (size_t i = 0; i < c.filled; ++i) ASSERT_EQ(tx.try_send(static_cast<int>(i)), TrySendResult::Sent);
    std::vector<bool> fired;
    for (size_t i = 0; i < c.filled; ++i) {
      ASSERT_EQ(rx.try_recv().status, RecvStatus::Received);
      fired.push_back(room.try_take());
    }
    EXPECT_EQ(fired, c.fired) << c.capacity << " " << c.filled;
  }
  auto [tx, rx] = make_channel<int>(2);
  Notify room;
  tx.set_room_notify(&room);
  tx.set_room_notify(nullptr);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Sent);
  ASSERT_EQ(tx.try_send(2), TrySendResult::Sent);
  EXPECT_EQ(rx.recv().value, 1);
  EXPECT_FALSE(room.try_take());
}

// A batch receive takes every buffered value in order, behind what `out`
// held, releases every sender waiting for room, and gives the room notice
// once when the buffer was above half; with nothing buffered it answers as
// a single receive would.
TEST(Channel, ABatchReceiveTakesEveryBufferedValueInOrder) {
  struct Case {
    size_t capacity;
    size_t filled;
    bool fired;
  };
  for (const Case& c : {Case{4, 4, true}, Case{4, 3, true}, Case{4, 2, false}, Case{1, 1, true}}) {
    auto [tx, rx] = make_channel<int>(c.capacity);
    Notify room;
    tx.set_room_notify(&room);
    for (size_t i = 0; i < c.filled; ++i) ASSERT_EQ(tx.try_send(static_cast<int>(i)), TrySendResult::Sent);
    std::vector<int> out{-1};
    ASSERT_EQ(rx.try_recv_all(out), RecvStatus::Received);
    std::vector<int> expected{-1};
    for (size_t i = 0; i < c.filled; ++i) expected.push_back(static_cast<int>(i));
    EXPECT_EQ(out, expected) << c.capacity << " " << c.filled;
    EXPECT_EQ(room.try_take(), c.fired) << c.capacity << " " << c.filled;
    EXPECT_EQ(tx.free_places(), c.capacity);
  }

  auto [tx, rx] = make_channel<int>(2);
  std::vector<int> out;
  EXPECT_EQ(rx.try_recv_all(out), RecvStatus::Empty);
  EXPECT_EQ(rx.recv_all(out, Steady::now() + 5ms), RecvStatus::TimedOut);
  ASSERT_EQ(tx.try_send(1), TrySendResult::Sent);
  ASSERT_EQ(tx.try_send(2), TrySendResult::Sent);
  std::vector<std::thread> blocked;
  for (int v : {3, 4}) {
    blocked.emplace_back([v, mine = Sender<int>(tx)]() mutable { EXPECT_EQ(mine.send(std::move(v)), SendResult::Sent); });
  }
  EXPECT_EQ(rx.recv_all(out), RecvStatus::Received);
  for (std::thread& t : blocked) t.join();
  EXPECT_EQ(rx.recv_all(out), RecvStatus::Received);
  std::sort(out.begin() + 2, out.end());
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
  tx.close();
  EXPECT_EQ(rx.recv_all(out), RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv_all(out), RecvStatus::Closed);
  EXPECT_EQ(out.size(), 4u);
}

// A nudge ends a waiting recv_all at once (TimedOut when nothing is there),
// one given before the wait ends the next wait, and one given while values
// are buffered survives their receipt; a waker keeps no channel open.
TEST(Channel, ANudgeEndsTheReceiversWaitOnceAndIsNotLostWhileItIsBusy) {
  auto [tx, rx] = make_channel<int>(4);
  const std::function<void()> wake = rx.waker();
  std::vector<int> out;
  const auto started = Steady::now();
  std::thread nudger([&] {
    std::this_thread::sleep_for(20ms);
    wake();
  });
  EXPECT_EQ(rx.recv_all(out), RecvStatus::TimedOut);  // no deadline: only the nudge ends it
  nudger.join();
  EXPECT_GE(Steady::now() - started, 20ms);
  EXPECT_EQ(rx.recv_all(out, Steady::now() + 5ms), RecvStatus::TimedOut);  // used up: a plain time-out

  wake();
  ASSERT_EQ(tx.try_send(1), TrySendResult::Sent);
  EXPECT_EQ(rx.recv_all(out, Steady::now() + 10s), RecvStatus::Received);
  EXPECT_EQ(rx.recv_all(out, Steady::now() + 10s), RecvStatus::TimedOut);  // at once, from the nudge
  EXPECT_EQ(out, std::vector<int>{1});

  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.recv_all(out, Steady::now() + 10s), RecvStatus::Closed);
  wake();
  EXPECT_EQ(rx.recv_all(out), RecvStatus::Closed);
}

// A sender that takes back gets what the receiver has not taken, in order;
// the channel is closed for both sides, and a waiting receiver wakes to it.
TEST(Channel, TakingBackClosesAndHandsOutWhatWasNotReceived) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(4);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(tx.try_send(std::make_unique<int>(i)), TrySendResult::Sent);
  EXPECT_EQ(**rx.recv().value, 1);
  std::deque<std::unique_ptr<int>> back = tx.take_back();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(*back[0], 2);
  EXPECT_EQ(*back[1], 3);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(4)), TrySendResult::Closed);
  EXPECT_TRUE(tx.take_back().empty());

  auto [tx2, rx2] = make_channel<int>(1);
  std::thread waiting([&, &rx2 = rx2] { EXPECT_EQ(rx2.recv().status, RecvStatus::Closed); });
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(tx2.take_back().empty());
  waiting.join();
}

// Taken back while a receiver drains: each value is received or taken back,
// exactly once.
TEST(ChannelStress, ATakeBackRacingAReceiverLosesAndDoublesNothing) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_channel<int>(64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(tx.try_send(int{i}), TrySendResult::Sent);
    std::vector<int> received;
    std::thread receiver([&, &rx = rx] {
      for (RecvResult<int> r = rx.recv(); r.status == RecvStatus::Received; r = rx.recv()) {
        received.push_back(*r.value);
      }
    });
    std::deque<int> back = tx.take_back();
    receiver.join();
    std::vector<int> all = received;
    all.insert(all.end(), back.begin(), back.end());
    ASSERT_EQ(all.size(), 64u) << round;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(all[static_cast<size_t>(i)], i) << round;
  }
}

// Senders and receivers on every side of a small buffer: each value arrives
// exactly once, and the end arrives after the last sender goes.
TEST(ChannelStress, ManySendersAndReceiversDeliverEveryValueOnce) {
  constexpr int kSenders = 4;
  constexpr int kReceivers = 4;
  constexpr int kPerSender = 5000;
  auto [tx, rx] = make_channel<int>(8);
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);

  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r, &rx = rx] {
      for (;;) {
        if (r == 3) {  // a batch receiver
          std::vector<int> batch;
          const RecvStatus status = rx.recv_all(batch, Steady::now() + 1ms);
          for (int v : batch) seen[v].fetch_add(1);
          if (status == RecvStatus::Closed) return;
          continue;
        }
        RecvResult<int> got = (r % 2 == 0) ? rx.recv() : rx.recv(Steady::now() + 1ms);
        if (got.status == RecvStatus::Closed) return;
        if (got.value) seen[*got.value].fetch_add(1);
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s, mine = Sender<int>(tx)]() mutable {
      for (int i = 0; i < kPerSender; ++i) {
        int value = s * kPerSender + i;
        if (i % 2 == 0) {
          ASSERT_EQ(mine.send(std::move(value)), SendResult::Sent);
        } else {
          while (mine.try_send(std::move(value)) == TrySendResult::Full) std::this_thread::yield();
        }
      }
    });
  }
  { Sender<int> last = std::move(tx); }  // the senders' copies keep it open
  for (std::thread& t : threads) t.join();
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v].load(), 1) << "value " << v;
}

// A close from either side while senders wait on a full buffer and
// receivers on an empty one: everyone is released, and every value a sender
// was told is Sent is received.
TEST(ChannelStress, ClosingWhileBothSidesWaitLosesNothing) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_channel<int>(1);
    std::atomic<int> sent{0};
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < 3; ++s) {
      threads.emplace_back([&, &tx = tx] {
        while (tx.send(1) == SendResult::Sent) sent.fetch_add(1);
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&, &rx = rx] {
        while (rx.recv().status == RecvStatus::Received) received.fetch_add(1);
      });
    }
    while (received.load() < round % 5) std::this_thread::yield();
    if (round % 2 == 0) {
      tx.close();
    } else {
      rx.close();
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(sent.load(), received.load()) << "round " << round;
  }
}

TEST(ChannelStress, DroppingTheReceiverReleasesEverySender) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = make_channel<int>(2);
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s) {
      senders.emplace_back([mine = Sender<int>(tx)]() mutable {
        while (mine.send(1) == SendResult::Sent) {
        }
      });
    }
    for (int i = 0; i < round % 7; ++i) ASSERT_EQ(rx.recv().status, RecvStatus::Received);
    { Receiver<int> gone = std::move(rx); }
    for (std::thread& t : senders) t.join();
  }
}

}  // namespace
}  // namespace tarvel
