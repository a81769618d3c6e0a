// The hosting-account handlers.
//
// UserProvisioningHandler ("user.provisioning.requested", payload
// "task_id", a UUID) runs the steps the panel planned for a
// user_provisioning_task in step_order, one account command set per step,
// and writes each step's status and the task's progress ((k*100)/n after
// step k of n, then "completed" 100) as it goes. Every step still to run is
// checked (key, username, password) before the first runs. The first
// failing step stops the task: that step and the task become "failed" with
// its error (the task's progress drops to 0) and later steps keep their
// status. A password is removed from its step's payload once it has been
// applied.
//
// Replays: a task already "completed" is logged as done and left alone;
// steps already "completed" are skipped; a step left "processing" by a
// delivery that died is run again, every step being safe to repeat
// (useradd is skipped when the account exists and the step was started
// after a check found the name free). PostgreSQL out of reach returns
// RetryLater and records nothing final.
//
// UserDeprovisioningHandler ("user.deprovisioning.requested", payload
// "user_id", a UUID, and "username", a valid account name) removes the
// Linux account and its home, then the user's provisioning steps and
// tasks. A bad payload is an error and changes nothing; later failures are
// log lines, except PostgreSQL out of reach (RetryLater).
//
// Both take the account lock (LockSpace::kAccount) of every name they touch
// for the whole run, and each has a UserExecutor of its own. Commands run
// without a time limit (these programs end by themselves, and half a
// useradd is worse than a slow one); a provisioning run starts no step once
// its own time is up. Outcome writes (step and task rows, the
// deprovisioning deletes) run under OutcomeContext(), so a run that spent
// its time can still record that it failed; a failed outcome write is
// logged naming its table and row.
//
// Thread safety: Handle may run concurrently for many events; the account
// lock and each executor's own lock order what must be ordered.
#pragma once

#include <chrono>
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
// A provisioning run's own time: no step starts after it.
inline constexpr std::chrono::minutes kProvisioningTimeout{30};

class UserProvisioningHandler : public daemon::Handler {
 public:
  // `db` must outlive the handler. `shell` runs the account commands (the
  // agent's process runner unless a test forces a fault).
  // `run_timeout` bounds the whole run (tests shorten it).
  UserProvisioningHandler(db::Querier& db, std::unique_ptr<exec::Executor> shell,
                          std::chrono::nanoseconds run_timeout = kProvisioningTimeout);

  bool CanHandle(std::string_view event_type) const override;
  Status Handle(const daemon::Event& event) override;
  std::string Name() const override { return std::string(kUserProvisioningHandlerName); }

 private:
  // `resumed`: an earlier delivery started this step and did not record its end.
  Status executeStep(const ProvisioningStep& step, bool resumed);
  Status failTask(const std::string& task_id, const ProvisioningStep& step, int k, int n,
                  const Error& err, std::chrono::steady_clock::time_point step_start,
                  std::chrono::steady_clock::time_point task_start);
  void logOutcomeError(std::string_view table, const std::string& id, std::string_view what,
                       const Error& err);

  ProvisioningService service_;
  std::unique_ptr<exec::Executor> shell_;
  UserExecutor executor_;
  std::chrono::nanoseconds run_timeout_;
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
