// One lock per site, process-wide: configuration and removal of one site
// (event runs and reconciler runs alike) never overlap. Locks exist only
// while someone holds or waits for them.
//
// Thread safety: all functions are safe from any thread. Not re-entrant:
// a thread holding a site's lock must not take it again.
#pragma once

#include <memory>
#include <string>

namespace tarnhold::sites {

class [[nodiscard]] SiteLock {
 public:
  // Blocks until the site's lock is free.
  static SiteLock Acquire(const std::string& site_id);
  // The lock when it is free right now; an empty lock otherwise.
  static SiteLock TryAcquire(const std::string& site_id);

  SiteLock(SiteLock&&) noexcept = default;
  SiteLock& operator=(SiteLock&&) noexcept = default;
  ~SiteLock();

  bool held() const { return entry_ != nullptr; }

  struct Entry;

 private:
  SiteLock(std::string id, std::shared_ptr<Entry> entry)
      : id_(std::move(id)), entry_(std::move(entry)) {}
  std::string id_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace tarnhold::sites
