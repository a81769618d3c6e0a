// One lock per account name, process-wide, shared by the provisioning and
// the deprovisioning handler: runs for the same account never interleave (a
// deprovisioning in the middle of a provisioning would leave a root-owned
// home behind a deleted account), while runs for different accounts proceed
// side by side.
//
// A provisioning run names its accounts up front and takes all of them,
// one by one in sorted order, so two runs that share several names cannot
// deadlock.
//
// Thread safety: Acquire may be called from any thread. Not re-entrant: a
// thread holding a name must not take it again.
#pragma once

#include <string>
#include <vector>

namespace tarnhold::accounts {

class [[nodiscard]] AccountLock {
 public:
  // Blocks until every named account is free; duplicates are taken once.
  static AccountLock Acquire(std::vector<std::string> usernames);

  AccountLock(AccountLock&& other) noexcept : names_(std::move(other.names_)) {
    other.names_.clear();
  }
  AccountLock& operator=(AccountLock&&) = delete;
  AccountLock(const AccountLock&) = delete;
  ~AccountLock();

  const std::vector<std::string>& names() const { return names_; }

 private:
  explicit AccountLock(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> names_;  // sorted, unique, all held
};

}  // namespace tarnhold::accounts
