// A loop's sign of life for the service watchdog: the loop calls Beat() on
// every pass (and CountServed() for every message it hands over); the
// watchdog reads how long ago the last beat was. Cheap enough for a hot
// loop: two relaxed atomics.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarnhold::daemon {

class Liveness {
 public:
  using Clock = std::chrono::steady_clock;

  Liveness() { Beat(); }

  void Beat() { stamp_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  void CountServed() { served_.fetch_add(1, std::memory_order_relaxed); }

  Clock::time_point LastBeat() const {
    return Clock::time_point(Clock::duration(stamp_.load(std::memory_order_relaxed)));
  }
  uint64_t Served() const { return served_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Clock::rep> stamp_{0};
  std::atomic<uint64_t> served_{0};
};

}  // namespace tarnhold::daemon
