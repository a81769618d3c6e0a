/*
 * Keeps one process-wide set of held names behind a mutex; Acquire adds its names as they come
 * free, and the destructor erases them and wakes the waiters.
 */
#include "accounts/account_lock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace tarnhold::accounts {
namespace {

struct Table {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> held;  // guarded by mu
};

Table& Locks() {
  static Table table;
  return table;
}

}  // namespace

AccountLock AccountLock::Acquire(std::vector<std::string> usernames) {
  std::sort(usernames.begin(), usernames.end());
  // A repeated name would otherwise wait for itself forever.
  usernames.erase(std::unique(usernames.begin(), usernames.end()), usernames.end());
  Table& t = Locks();
  std::unique_lock lock(t.mu);
  for (const auto& name : usernames) {
    t.cv.wait(lock, [&] { return !t.held.contains(name); });
    t.held.insert(name);
  }
  return AccountLock(std::move(usernames));
}

AccountLock::~AccountLock() {
  // A moved-from lock has no names and so releases nothing.
  if (names_.empty()) return;
  Table& t = Locks();
  {
    std::lock_guard lock(t.mu);
    for (const auto& name : names_) t.held.erase(name);
  }
  // Waiters may want different names, so all are woken to look again.
  t.cv.notify_all();
}

}  // namespace tarnhold::accounts
