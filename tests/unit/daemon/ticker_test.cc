#include "daemon/ticker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarnhold::daemon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Milliseconds since start, for readable failure messages.
long Ms(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
}

TEST(Ticker, RunsAtStartOnlyWhenAsked) {
  for (bool at_start : {true, false}) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto start = Clock::now();
    Clock::time_point first;
    RunTicker(ctx, 200ms, at_start, [&](const Context&) {
      first = Clock::now();
      cancel();
    });
    if (at_start) {
      EXPECT_LT(Ms(start, first), 100) << "first tick should not wait";
    } else {
      EXPECT_GE(Ms(start, first), 200) << "first tick should wait an interval";
    }
  }
}

TEST(Ticker, SlowTicksDoNotShiftTheGrid) {
  // Each tick takes 30 of its 60 ms: with drift the 8th would start near
  // 8 * 90 = 720 ms instead of 8 * 60 = 480 ms.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto start = Clock::now();
  std::vector<Clock::time_point> starts;
  RunTicker(ctx, 60ms, false, [&](const Context&) {
    starts.push_back(Clock::now());
    if (starts.size() == 8) return cancel();
    std::this_thread::sleep_for(30ms);
  });
  ASSERT_EQ(starts.size(), 8u);
  EXPECT_GE(Ms(start, starts.back()), 480);
  EXPECT_LT(Ms(start, starts.back()), 620) << "ticks drifted";
}

TEST(Ticker, AnOverrunCollapsesMissedTicksIntoOne) {
  // Interval 100 ms, the first tick (at 0) takes 350 ms and misses the 100,
  // 200 and 300 deadlines: one pending tick runs at once (~350), the next at
  // 400 on the grid, not three back to back.
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto start = Clock::now();
  std::vector<Clock::time_point> starts;
  Clock::time_point first_end;
  RunTicker(ctx, 100ms, true, [&](const Context&) {
    starts.push_back(Clock::now());
    if (starts.size() == 1) {
      std::this_thread::sleep_for(350ms);
      first_end = Clock::now();
    }
    if (starts.size() == 3) cancel();
  });
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_LT(Ms(first_end, starts[1]), 30) << "the pending tick should run right away";
  EXPECT_GE(Ms(start, starts[2]), 395) << "missed ticks ran back to back";
  EXPECT_LT(Ms(start, starts[2]), 480);
}

TEST(Ticker, StopsPromptlyOnCancelAndWaitsForARunningTick) {
  {
    // Cancelled while waiting out an hour-long interval.
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread stopper([cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto start = Clock::now();
    int ticks = 0;
    RunTicker(ctx, std::chrono::seconds(3600), false, [&](const Context&) { ++ticks; });
    EXPECT_EQ(ticks, 0);
    EXPECT_LT(Ms(start, Clock::now()), 2000);
  }
  {
    // Cancelled during a tick: the tick finishes, no further tick starts.
    auto [ctx, cancel] = Context::Background().WithCancel();
    int ticks = 0;
    bool finished = false;
    RunTicker(ctx, 10ms, true, [&](const Context&) {
      ++ticks;
      cancel();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    EXPECT_EQ(ticks, 1);
    EXPECT_TRUE(finished);
  }
  {
    // A context deadline ends the loop like a cancellation.
    auto start = Clock::now();
    auto ctx = Context::Background().WithTimeout(120ms);
    int ticks = 0;
    RunTicker(ctx, 50ms, false, [&](const Context&) { ++ticks; });
    EXPECT_LE(ticks, 2);
    EXPECT_LT(Ms(start, Clock::now()), 1000);
  }
}

}  // namespace
}  // namespace tarnhold::daemon
