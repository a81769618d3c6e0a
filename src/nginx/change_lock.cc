#include "nginx/change_lock.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarnhold::nginx {

namespace {

// A ticket lock: each arrival draws the next ticket and waits until the
// serving counter reaches it.
struct TicketLock {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_ticket = 0;  // guarded by mu
  uint64_t serving = 0;      // guarded by mu
};

TicketLock& Lock() {
  static TicketLock lock;
  return lock;
}

}  // namespace

ChangeGuard::ChangeGuard() {
  auto& lock = Lock();
  std::unique_lock guard(lock.mu);
  const uint64_t ticket = lock.next_ticket++;
  lock.cv.wait(guard, [&] { return lock.serving == ticket; });
}

ChangeGuard::~ChangeGuard() {
  auto& lock = Lock();
  {
    std::lock_guard guard(lock.mu);
    ++lock.serving;
  }
  lock.cv.notify_all();
}

}  // namespace tarnhold::nginx
