// The hosting-account handlers.
//
// UserProvisioningHandler ("user.provisioning.requested", payload
// "task_id") runs the steps the panel planned for a user_provisioning_task
// in step_order, one account command set per step, and writes each step's
// status and the task's progress ((k*100)/n after step k of n, then
// "completed" 100) as it goes. The first failing step stops the task: that
// step and the task become "failed" with its error (the task's progress
// drops to 0) and later steps keep their status. A password is removed from
// its step's payload once it has been applied.
//
// UserDeprovisioningHandler ("user.deprovisioning.requested", payload
// "user_id" and "username") removes the Linux account and its home, then
// the user's provisioning steps and tasks. Every failure on the way is a
// log line; only a missing "user_id" or "username" is an error.
//
// Both take the account lock (LockSpace::kAccount) of every name they touch for
// the whole run, and each has a UserExecutor of its own. Database calls run
// without a deadline and commands without a time limit: these programs end
// by themselves.
//
// Thread safety: Handle may run concurrently for many events; the account
// lock and each executor's own lock order what must be ordered.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "accounts/executor.h"
#include "accounts/provisioning_service.h"
#include "accounts/user_executor.h"
#include "daemon/handler.h"
#include "db/pool.h"

namespace tarnhold::accounts {

inline constexpr std::string_view kUserProvisioningHandlerName = "user-provisioning-handler";
inline constexpr std::string_view kUserDeprovisioningHandlerName = "user-deprovisioning-handler";

class UserProvisioningHandler : public daemon::Handler {
 public:
  // `db` must outlive the handler. `shell` runs the account commands (the
  // agent's process runner unless a test forces a fault).
  UserProvisioningHandler(db::Querier& db, std::unique_ptr<exec::Executor> shell);

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return std::string(kUserProvisioningHandlerName); }

 private:
  Status executeStep(const ProvisioningStep& step);

  ProvisioningService service_;
  std::unique_ptr<exec::Executor> shell_;
  UserExecutor executor_;
};

class UserDeprovisioningHandler : public daemon::Handler {
 public:
  // `shell` as for provisioning.
  UserDeprovisioningHandler(db::Querier& db, std::unique_ptr<exec::Executor> shell);

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return std::string(kUserDeprovisioningHandlerName); }

 private:
  ProvisioningService service_;  // held for symmetry with provisioning; the deletes are below
  std::unique_ptr<exec::Executor> shell_;
  UserExecutor executor_;
  db::Querier& db_;
};

// Progress after `done` of `total` steps, rounded down: 3 steps give 33, 66,
// 100.
int StepProgress(int done, int total);

}  // namespace tarnhold::accounts
