#include "base/keyed_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnhold {
namespace {

using namespace std::chrono_literals;

// One key is held by one guard at a time; another key, or the same string
// in another space, is free meanwhile, and the key is free again once the
// guard ends (or is moved out and ends).
TEST(KeyedLock, ExcludesPerKeyAndSpace) {
  std::atomic<bool> second_in{false};
  std::thread waiter;
  std::optional<KeyedLock> moved;
  {
    KeyedLock held = KeyedLock::Acquire(LockSpace::kSite, "a");
    ASSERT_TRUE(held.held());
    EXPECT_FALSE(KeyedLock::TryAcquire(LockSpace::kSite, "a").held());
    EXPECT_TRUE(KeyedLock::TryAcquire(LockSpace::kSite, "b").held());
    EXPECT_TRUE(KeyedLock::TryAcquire(LockSpace::kDomain, "a").held())
        << "a site id and a domain of the same text are different keys";

    waiter = std::thread([&] {
      KeyedLock second = KeyedLock::Acquire(LockSpace::kSite, "a");
      second_in = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second_in.load()) << "Acquire must wait for the holder";
    moved.emplace(std::move(held));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second_in.load()) << "the moved-from guard must not release the key";
  moved.reset();
  waiter.join();
  EXPECT_TRUE(second_in.load());
  EXPECT_TRUE(KeyedLock::TryAcquire(LockSpace::kSite, "a").held());
}

// Many threads take overlapping key sets in different orders: sorted
// acquisition never deadlocks, and no key ever has two holders.
TEST(KeyedLock, OverlappingKeySetsNeitherDeadlockNorShare) {
  const std::vector<std::vector<std::string>> sets = {
      {"x", "y", "z"}, {"z", "y"}, {"y", "x", "x"}, {"z", "x"}, {"w", "z"}};
  std::atomic<int> inside[4] = {};  // w x y z
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const auto& keys = sets[(t + i) % sets.size()];
        KeyedLock lock = KeyedLock::AcquireAll(LockSpace::kAccount, keys);
        std::vector<int> mine;
        for (const auto& k : keys) {
          int slot = k[0] - 'w';
          if (std::find(mine.begin(), mine.end(), slot) != mine.end()) continue;
          mine.push_back(slot);
          if (inside[slot].fetch_add(1) != 0) shared = true;
        }
        std::this_thread::yield();
        for (int slot : mine) inside[slot].fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(shared.load());
}

}  // namespace
}  // namespace tarnhold
