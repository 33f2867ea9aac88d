#include "common/test_knob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace tarvel {
namespace {

struct TwoHooks {
  std::function<void()> first;
  std::function<void()> second;

  explicit operator bool() const { return first || second; }
};

TEST(TestKnob, UnsetGivesEmptyAndAnEmptyValueDisarms) {
  TestKnob<TwoHooks> knob;
  EXPECT_FALSE(knob.get());

  int calls = 0;
  knob.set({.first = nullptr, .second = [&] { ++calls; }});
  TwoHooks got = knob.get();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got.first);
  got.second();
  EXPECT_EQ(calls, 1);

  knob.set({});
  EXPECT_FALSE(knob.get());
}

// A knob replaced while other threads read it: each reader gets a whole
// value, the old one or the new one, never a torn or destroyed one.
TEST(TestKnob, ReplacedWhileRead) {
  TestKnob<std::function<int()>> knob;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (auto f = knob.get()) {
          const int v = f();
          if (v != 1 && v != 2) bad.fetch_add(1);
        }
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    knob.set([] { return 1; });
    knob.set([] { return 2; });
    knob.set(nullptr);
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tarvel
