// Process-wide locks by key: runs that work on the same site, account,
// domain or backup never overlap, while runs on different keys proceed side
// by side. A key's lock exists only while someone holds or waits for it, so
// the registry never grows with the keys it has seen.
//
// Keys live in spaces (LockSpace), one per kind of key: a site id and a
// domain that happen to be the same string never share a lock.
//
// A guard may hold several keys of one space (AcquireAll). They are taken
// one by one in ascending order, so two runs whose key sets overlap cannot
// deadlock; duplicates are taken once.
//
// Thread safety: every function may be called from any thread. Not
// re-entrant: a thread holding a key must not take the same key again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnhold {

enum class LockSpace : uint8_t {
  kSite,       // site id: configuration and deletion of one site
  kAccount,    // Linux account name: provisioning and deprovisioning
  kDomain,     // primary domain: certificate issue, installation and renewal
  kBackupRun,  // backup id: the run that holds the backup's working directory
};

class [[nodiscard]] KeyedLock {
 public:
  // Blocks until the key is free.
  static KeyedLock Acquire(LockSpace space, std::string_view key);
  // Blocks until every key is free.
  static KeyedLock AcquireAll(LockSpace space, std::vector<std::string> keys);
  // The key's lock when it is free right now; a guard that holds nothing
  // (held() is false) otherwise. Never blocks on the key.
  static KeyedLock TryAcquire(LockSpace space, std::string_view key);

  KeyedLock(KeyedLock&& other) noexcept;
  KeyedLock& operator=(KeyedLock&& other) noexcept;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;
  ~KeyedLock();

  bool held() const { return !entries_.empty(); }

  struct Entry;

 private:
  KeyedLock() = default;
  void release();

  std::vector<std::shared_ptr<Entry>> entries_;  // all held, in the order taken
};

}  // namespace tarnhold
