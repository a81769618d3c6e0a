#include "accounts/account_handlers.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "daemon/event.h"
#include "daemon/payload.h"

namespace tarnhold::accounts {
namespace {

using Clock = std::chrono::steady_clock;

std::string Since(Clock::time_point start) { return FormatDuration(Clock::now() - start); }

// The string value of `key`, nullopt when it is absent or not a string.
constexpr std::string_view kCreateLinuxUser = "create_linux_user";
constexpr std::string_view kSetLinuxPassword = "set_linux_password";
constexpr std::string_view kCreateHomeDirectory = "create_home_directory";
constexpr std::string_view kCreatePublicHtmlDirectory = "create_public_html_directory";
constexpr std::string_view kCreateLogsDirectory = "create_logs_directory";
constexpr std::string_view kCreateSshDirectory = "create_ssh_directory";
constexpr std::string_view kSetupPermissions = "setup_permissions";

}  // namespace

int StepProgress(int done, int total) { return total > 0 ? done * 100 / total : 0; }

// ---- Provisioning -----------------------------------------------------

UserProvisioningHandler::UserProvisioningHandler(db::Querier& db,
                                                 std::unique_ptr<exec::Executor> shell)
    : service_(db), shell_(std::move(shell)), executor_(*shell_) {}

bool UserProvisioningHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventUserProvisioningRequested;
}

Status UserProvisioningHandler::Handle(const daemon::Event& event) {
  const auto task_start = Clock::now();
  auto task_id_field = daemon::payload::OptionalString(event.Payload, "task_id");
  if (!task_id_field)
    return Fail(Error("missing task_id in event payload", Code::kInvalidArgument));
  const std::string task_id = *task_id_field;
  // Fields that come from outside are escaped in log lines, so they can
  // never end a line or forge another.
  const std::string task_field = EscapeField(task_id);
  log::Logf("[TASK] start | task_id={} | handler={}", task_field, kUserProvisioningHandlerName);

  const Context ctx = Context::Background();
  const auto load_start = Clock::now();
  auto loaded = service_.GetStepsByTaskID(ctx, task_id);
  if (!loaded) {
    log::Logf("[TASK] db_error | task_id={} | op=load_steps | error={} | duration={}", task_field,
              EscapeField(loaded.error().Message()), Since(load_start));
    return Fail(Wrap(loaded.error(), "load steps"));
  }
  const std::vector<ProvisioningStep> steps = std::move(*loaded);
  log::Logf("[TASK] loaded | task_id={} | steps={} | duration={}", task_field, steps.size(),
            Since(load_start));
  if (steps.empty()) {
    log::Logf("[TASK] empty | task_id={} | no steps found", task_field);
    return Fail(Errorf(Code::kNotFound, "no steps found for task {}", task_id));
  }

  // Every account the steps name stays ours until the task has ended.
  std::vector<std::string> usernames;
  for (const auto& step : steps) {
    if (auto name = daemon::payload::OptionalString(step.Payload, "username"))
      usernames.push_back(*name);
  }
  KeyedLock account_lock = KeyedLock::AcquireAll(LockSpace::kAccount, std::move(usernames));

  const int n = static_cast<int>(steps.size());
  for (int k = 1; k <= n; ++k) {
    const ProvisioningStep& step = steps[k - 1];
    const std::string step_field = EscapeField(step.ID);
    log::Logf("[STEP] start | task_id={} | step={}/{} | key={} | step_id={}", task_field, k, n,
              EscapeField(step.StepKey), step_field);
    if (auto st = service_.UpdateStepStatus(ctx, step.ID, "processing", std::nullopt); !st) {
      log::Logf("[STEP] status_error | task_id={} | step_id={} | error={}", task_field, step_field,
                EscapeField(st.error().Message()));
    }

    const auto step_start = Clock::now();
    auto result = executeStep(step);
    if (!result) {
      const std::string text = result.error().Message();
      log::Logf("[STEP] failed | task_id={} | step={}/{} | key={} | duration={} | error={}",
                task_field, k, n, EscapeField(step.StepKey), Since(step_start), EscapeField(text));
      (void)service_.UpdateStepStatus(ctx, step.ID, "failed", text);
      (void)service_.UpdateTaskStatus(ctx, task_id, "failed", 0, text);
      log::Logf("[TASK] failed | task_id={} | failed_at_step={} | total_duration={}", task_field, k,
                Since(task_start));
      return Fail(Wrapf(result.error(), "step {} failed", step.StepKey));
    }
    log::Logf("[STEP] success | task_id={} | step={}/{} | key={} | duration={}", task_field, k, n,
              EscapeField(step.StepKey), Since(step_start));
    if (auto st = service_.UpdateStepStatus(ctx, step.ID, "completed", std::nullopt); !st) {
      log::Logf("[STEP] status_error | task_id={} | step_id={} | error={}", task_field, step_field,
                EscapeField(st.error().Message()));
    }
    if (step.StepKey == kSetLinuxPassword) {
      // The password has done its work; it does not stay at rest in the row.
      if (auto st = service_.RemovePayloadKey(ctx, step.ID, "password"); !st) {
        log::Logf("[STEP] payload_error | task_id={} | step_id={} | error={}", task_field,
                  step_field, EscapeField(st.error().Message()));
      }
    }
    const int progress = StepProgress(k, n);
    if (auto st = service_.UpdateTaskStatus(ctx, task_id, "processing", progress, std::nullopt);
        !st) {
      log::Logf("[TASK] progress_error | task_id={} | progress={} | error={}", task_field, progress,
                EscapeField(st.error().Message()));
    }
    log::Logf("[TASK] progress | task_id={} | step={}/{} | progress={}% | elapsed={}", task_field,
              k, n, progress, Since(task_start));
  }

  if (auto st = service_.UpdateTaskStatus(ctx, task_id, "completed", 100, std::nullopt); !st) {
    log::Logf("[TASK] complete_error | task_id={} | error={}", task_field,
              EscapeField(st.error().Message()));
  }
  log::Logf("[TASK] completed | task_id={} | steps={} | total_duration={}", task_field, n,
            Since(task_start));
  return Ok();
}

Status UserProvisioningHandler::executeStep(const ProvisioningStep& step) {
  auto username_field = daemon::payload::OptionalString(step.Payload, "username");
  if (!username_field) {
    return Fail(Error("missing username in step payload", Code::kInvalidArgument));
  }
  const std::string& u = *username_field;
  log::Logf("[EXEC] running | step={} | username={}", EscapeField(step.StepKey), EscapeField(u));

  const std::string_view key = step.StepKey;
  Status st;
  if (key == kCreateLinuxUser) {
    st = executor_.CreateLinuxUser(u);
  } else if (key == kSetLinuxPassword) {
    auto password = daemon::payload::OptionalString(step.Payload, "password");
    if (!password) return Fail(Error("missing password in step payload", Code::kInvalidArgument));
    // chpasswd would read a line break as a second "user:password" line.
    if (!CheckPassword(*password)) {
      return Fail(Error("invalid password in step payload", Code::kInvalidArgument));
    }
    st = executor_.SetPassword(u, *password);
  } else if (key == kCreateHomeDirectory) {
    st = executor_.CreateHomeDirectory(u);
  } else if (key == kCreatePublicHtmlDirectory) {
    st = executor_.CreatePublicHTML(u);
  } else if (key == kCreateLogsDirectory) {
    st = executor_.CreateLogsDirectory(u);
  } else if (key == kCreateSshDirectory) {
    st = executor_.CreateSSHDirectory(u);
  } else if (key == kSetupPermissions) {
    st = executor_.SetupPermissions(u);
  } else {
    return Fail(Errorf(Code::kInvalidArgument, "unknown step key: {}", key));
  }
  if (!st) return Fail(Wrapf(st.error(), "{}", key));
  log::Logf("[EXEC] done | step={} | username={}", EscapeField(step.StepKey), EscapeField(u));
  return Ok();
}

// ---- Deprovisioning ---------------------------------------------------

UserDeprovisioningHandler::UserDeprovisioningHandler(db::Querier& db,
                                                     std::unique_ptr<exec::Executor> shell)
    : service_(db), shell_(std::move(shell)), executor_(*shell_), db_(db) {}

bool UserDeprovisioningHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventUserDeprovisioningRequested;
}

Status UserDeprovisioningHandler::Handle(const daemon::Event& event) {
  auto user_id = daemon::payload::OptionalString(event.Payload, "user_id");
  if (!user_id) return Fail(Error("missing user_id in event payload", Code::kInvalidArgument));
  auto username = daemon::payload::OptionalString(event.Payload, "username");
  if (!username) return Fail(Error("missing username in event payload", Code::kInvalidArgument));
  const std::string user_field = EscapeField(*user_id);
  const std::string name_field = EscapeField(*username);
  log::Logf("[DEPROVISION] start | user_id={} | username={}", user_field, name_field);
  KeyedLock account_lock = KeyedLock::Acquire(LockSpace::kAccount, *username);

  log::Logf("[DEPROVISION] deleting linux user: {}", name_field);
  if (auto st = executor_.DeleteLinuxUser(*username); !st) {
    log::Logf("[DEPROVISION] delete linux user warning (may not exist): {}",
              EscapeField(st.error().Message()));
  }
  log::Logf("[DEPROVISION] removing home directory: /home/{}", name_field);
  if (auto st = executor_.RemoveHomeDirectory(*username); !st) {
    log::Logf("[DEPROVISION] remove home directory error: {}", EscapeField(st.error().Message()));
  }

  const Context ctx = Context::Background();
  log::Logf("[DEPROVISION] deleting execution tasks for user_id: {}", user_field);
  // Steps first: a failure of the second delete leaves tasks without steps,
  // never steps without their task.
  if (auto r = db_.Exec(ctx,
                        "DELETE FROM user_provisioning_step WHERE task_id IN "
                        "(SELECT id FROM user_provisioning_task WHERE user_id = $1)",
                        {db::Text(*user_id)});
      !r) {
    log::Logf("[DEPROVISION] failed to delete provisioning steps: {}",
              EscapeField(r.error().Message()));
  }
  if (auto r = db_.Exec(ctx, "DELETE FROM user_provisioning_task WHERE user_id = $1",
                        {db::Text(*user_id)});
      !r) {
    log::Logf("[DEPROVISION] failed to delete provisioning tasks: {}",
              EscapeField(r.error().Message()));
  }
  log::Logf("[DEPROVISION] completed successfully | user_id={} | username={}", user_field,
            name_field);
  return Ok();
}

}  // namespace tarnhold::accounts
