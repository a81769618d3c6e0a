#include "base/keyed_lock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace tarnhold {

using Key = std::pair<LockSpace, std::string>;

struct KeyedLock::Entry {
  explicit Entry(Key k) : key(std::move(k)) {}
  const Key key;
  // Guarded by the registry's mutex.
  std::condition_variable cv;
  bool held = false;
  int users = 0;  // the holder and the waiters
};

namespace {

struct Registry {
  std::mutex mu;
  std::map<Key, std::shared_ptr<KeyedLock::Entry>> entries;  // guarded by mu
};

Registry& Locks() {
  // Never destroyed: a handler may still release a lock while the process
  // exits.
  static auto* registry = new Registry();
  return *registry;
}

// The key's entry, counted as used; created when nobody uses the key.
std::shared_ptr<KeyedLock::Entry> Use(Registry& r, LockSpace space, std::string_view key) {
  auto& slot = r.entries[Key(space, std::string(key))];
  if (!slot) slot = std::make_shared<KeyedLock::Entry>(Key(space, std::string(key)));
  ++slot->users;
  return slot;
}

void Unuse(Registry& r, const std::shared_ptr<KeyedLock::Entry>& entry) {
  if (--entry->users == 0) r.entries.erase(entry->key);
}

}  // namespace

KeyedLock KeyedLock::Acquire(LockSpace space, std::string_view key) {
  return AcquireAll(space, {std::string(key)});
}

KeyedLock KeyedLock::AcquireAll(LockSpace space, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  KeyedLock lock;
  Registry& r = Locks();
  std::unique_lock guard(r.mu);
  for (const std::string& key : keys) {
    auto entry = Use(r, space, key);
    entry->cv.wait(guard, [&] { return !entry->held; });
    entry->held = true;
    lock.entries_.push_back(std::move(entry));
  }
  return lock;
}

KeyedLock KeyedLock::TryAcquire(LockSpace space, std::string_view key) {
  KeyedLock lock;
  Registry& r = Locks();
  std::lock_guard guard(r.mu);
  auto it = r.entries.find(Key(space, std::string(key)));
  if (it != r.entries.end() && it->second->held) return lock;
  auto entry = Use(r, space, key);
  entry->held = true;
  lock.entries_.push_back(std::move(entry));
  return lock;
}

KeyedLock::KeyedLock(KeyedLock&& other) noexcept : entries_(std::move(other.entries_)) {
  other.entries_.clear();
}

KeyedLock& KeyedLock::operator=(KeyedLock&& other) noexcept {
  if (this != &other) {
    release();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

KeyedLock::~KeyedLock() { release(); }

void KeyedLock::release() {
  if (entries_.empty()) return;
  Registry& r = Locks();
  std::lock_guard guard(r.mu);
  for (const auto& entry : entries_) {
    entry->held = false;
    // Every waiter of this key waits on its own entry's variable.
    entry->cv.notify_one();
    Unuse(r, entry);
  }
  entries_.clear();
}

}  // namespace tarnhold
