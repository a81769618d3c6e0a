#include "nginx/change_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnhold::nginx {
namespace {

using namespace std::chrono_literals;

// Waiters are served in the order they arrived: while one holder keeps the
// lock, later arrivals queue up one after another and must come out in
// that order, with never two inside at once.
TEST(ChangeGuard, ServesWaitersInArrivalOrderOneAtATime) {
  constexpr int kWaiters = 8;
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> arrived{0};

  std::vector<std::thread> threads;
  {
    ChangeGuard first;
    for (int i = 0; i < kWaiters; ++i) {
      threads.emplace_back([&, i] {
        arrived.fetch_add(1);
        ChangeGuard guard;
        if (inside.fetch_add(1) != 0) overlap = true;
        {
          std::lock_guard lock(order_mu);
          order.push_back(i);
        }
        std::this_thread::sleep_for(1ms);
        inside.fetch_sub(1);
      });
      // Let this waiter draw its ticket before the next one starts.
      while (arrived.load() <= i) std::this_thread::yield();
      std::this_thread::sleep_for(5ms);
    }
  }
  for (auto& t : threads) t.join();

  EXPECT_FALSE(overlap.load());
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace tarnhold::nginx
