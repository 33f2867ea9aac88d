// Two threads released together, for the races of the storage tests.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <latch>
#include <string>
#include <thread>

namespace tarvel::testing {

// Runs `body(0)` and `body(1)` on two threads released at one instant, and
// expects neither to throw.
inline void run_two_together(const std::function<void(int)>& body) {
  std::string errors[2];
  std::latch start(2);
  auto run = [&](int i) {
    start.arrive_and_wait();
    try {
      body(i);
    } catch (const std::exception& e) {
      errors[i] = e.what();
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
}

}  // namespace tarvel::testing
