/*
 * Hands out per-site locks from a shared map, with one mutex guarding the entries and one
 * condition variable waking waiters.
 */
#include "sites/site_lock.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace tarnhold::sites {

struct SiteLock::Entry {
  bool held = false;
  int users = 0;  // holders and waiters
};

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
std::map<std::string, std::shared_ptr<SiteLock::Entry>> g_locks;  // guarded by g_mu

}  // namespace

SiteLock SiteLock::Acquire(const std::string& site_id) {
  std::unique_lock lock(g_mu);
  auto& slot = g_locks[site_id];
  if (!slot) slot = std::make_shared<Entry>();
  auto entry = slot;
  // Counted before waiting, so the current holder's release cannot erase the entry and let a
  // newcomer create a second one.
  ++entry->users;
  g_cv.wait(lock, [&] { return !entry->held; });
  entry->held = true;
  return SiteLock(site_id, entry);
}

SiteLock SiteLock::TryAcquire(const std::string& site_id) {
  std::lock_guard lock(g_mu);
  auto& slot = g_locks[site_id];
  if (!slot) slot = std::make_shared<Entry>();
  if (slot->held) return SiteLock(site_id, nullptr);
  slot->held = true;
  ++slot->users;
  return SiteLock(site_id, slot);
}

SiteLock::~SiteLock() {
  if (!entry_) return;
  {
    std::lock_guard lock(g_mu);
    entry_->held = false;
    if (--entry_->users == 0) g_locks.erase(id_);
  }
  // Waiters for different sites share g_cv, so notify_one could wake the wrong one.
  g_cv.notify_all();
}

}  // namespace tarnhold::sites
