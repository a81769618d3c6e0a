#include "accounts/account_handlers.h"

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/format.h"
#include "base/keyed_lock.h"
#include "base/log.h"
#include "base/uuid.h"
#include "daemon/event.h"
#include "daemon/payload.h"

namespace tarnhold::accounts {
namespace {

using Clock = std::chrono::steady_clock;

std::string Since(Clock::time_point start) { return FormatDuration(Clock::now() - start); }

constexpr std::string_view kTaskTable = "user_provisioning_task";
constexpr std::string_view kStepTable = "user_provisioning_step";
constexpr std::string_view kCompleted = "completed";

// PostgreSQL could not be reached (refused, reset, or no answer within an
// outcome write's own budget): nothing final happened, so the event is
// delivered again later. The pool reports unreachability as kUnavailable;
// nothing else these handlers call does.
bool Unreachable(const Error& err) {
  return err.Is(Code::kUnavailable) || err.Is(Code::kDeadlineExceeded);
}

constexpr std::string_view kCreateLinuxUser = "create_linux_user";
constexpr std::string_view kSetLinuxPassword = "set_linux_password";
constexpr std::string_view kCreateHomeDirectory = "create_home_directory";
constexpr std::string_view kCreatePublicHtmlDirectory = "create_public_html_directory";
constexpr std::string_view kCreateLogsDirectory = "create_logs_directory";
constexpr std::string_view kCreateSshDirectory = "create_ssh_directory";
constexpr std::string_view kSetupPermissions = "setup_permissions";

// The checks a step passes before any step of its task runs: a known key,
// a valid username, and a usable password where one is needed. Texts as
// the step's failure stores them.
Status CheckStep(const ProvisioningStep& step) {
  const std::string_view key = step.StepKey;
  auto username = daemon::payload::OptionalString(step.Payload, "username");
  if (!username) return Fail(Error("missing username in step payload", Code::kInvalidArgument));
  if (key == kSetLinuxPassword) {
    auto password = daemon::payload::OptionalString(step.Payload, "password");
    if (!password) return Fail(Error("missing password in step payload", Code::kInvalidArgument));
    // chpasswd would read a line break as a second "user:password" line.
    if (!CheckPassword(*password)) {
      return Fail(Error("invalid password in step payload", Code::kInvalidArgument));
    }
  } else if (key != kCreateLinuxUser && key != kCreateHomeDirectory &&
             key != kCreatePublicHtmlDirectory && key != kCreateLogsDirectory &&
             key != kCreateSshDirectory && key != kSetupPermissions) {
    return Fail(Errorf(Code::kInvalidArgument, "unknown step key: {}", ShortText(key, 128)));
  }
  TRY_CTX(CheckUsername(*username), "{}", key);
  return Ok();
}

}  // namespace

int StepProgress(int done, int total) { return total > 0 ? done * 100 / total : 0; }

// ---- Provisioning -----------------------------------------------------

UserProvisioningHandler::UserProvisioningHandler(db::Querier& db,
                                                 std::unique_ptr<exec::Executor> shell,
                                                 std::chrono::nanoseconds run_timeout)
    : service_(db), shell_(std::move(shell)), executor_(*shell_), run_timeout_(run_timeout) {}

bool UserProvisioningHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventUserProvisioningRequested;
}

Status UserProvisioningHandler::Handle(const daemon::Event& event) {
  const auto task_start = Clock::now();
  // The payload is checked whole before anything is logged or read.
  auto task_id_field = daemon::payload::OptionalString(event.Payload, "task_id");
  if (!task_id_field)
    return Fail(Error("missing task_id in event payload", Code::kInvalidArgument));
  if (!IsUUID(*task_id_field)) {
    return Fail(Error("invalid task_id in event payload: not a UUID", Code::kInvalidArgument));
  }
  const std::string task_id = *task_id_field;
  const std::string task_field = EscapeField(task_id);
  log::Logf("[TASK] start | task_id={} | handler={}", task_field, kUserProvisioningHandlerName);

  const Context ctx = Context::Background().WithTimeout(run_timeout_);
  // A task already completed is a replay of an event whose outcome is in.
  auto task_status = service_.GetTaskStatus(ctx, task_id);
  if (!task_status) {
    log::Logf("[TASK] db_error | task_id={} | op=load_task | error={}", task_field,
              LogField(task_status.error().Message()));
    Error err = Wrap(task_status.error(), "load task");
    return Fail(Unreachable(task_status.error()) ? RetryLater(err) : err);
  }
  if (*task_status == "completed") {
    log::Logf("[TASK] already done | task_id={} | status=completed", task_field);
    return Ok();
  }

  const auto load_start = Clock::now();
  auto loaded = service_.GetStepsByTaskID(ctx, task_id);
  if (!loaded) {
    log::Logf("[TASK] db_error | task_id={} | op=load_steps | error={} | duration={}", task_field,
              LogField(loaded.error().Message()), Since(load_start));
    Error err = Wrap(loaded.error(), "load steps");
    return Fail(Unreachable(loaded.error()) ? RetryLater(err) : err);
  }
  const std::vector<ProvisioningStep> steps = std::move(*loaded);
  log::Logf("[TASK] loaded | task_id={} | steps={} | duration={}", task_field, steps.size(),
            Since(load_start));
  if (steps.empty()) {
    log::Logf("[TASK] empty | task_id={} | no steps found", task_field);
    return Fail(Errorf(Code::kNotFound, "no steps found for task {}", task_id));
  }
  const int n = static_cast<int>(steps.size());

  // Every step still to run is checked before the first one runs, so a bad
  // plan fails before it has changed the host.
  for (int k = 1; k <= n; ++k) {
    const ProvisioningStep& step = steps[k - 1];
    if (step.Status == kCompleted) continue;
    if (auto st = CheckStep(step); !st) {
      return failTask(task_id, step, k, n, st.error(), Clock::now(), task_start);
    }
  }

  // Every account the steps name stays ours until the task has ended.
  std::vector<std::string> usernames;
  for (const auto& step : steps) {
    auto name = daemon::payload::OptionalString(step.Payload, "username");
    if (name && CheckUsername(*name)) usernames.push_back(*name);
  }
  KeyedLock account_lock = KeyedLock::AcquireAll(LockSpace::kAccount, std::move(usernames));

  for (int k = 1; k <= n; ++k) {
    const ProvisioningStep& step = steps[k - 1];
    const std::string step_field = EscapeField(step.ID);
    const std::string key_field = LogField(step.StepKey);
    if (step.Status == kCompleted) {
      // Done by an earlier delivery of this event: never run twice.
      log::Logf("[STEP] skip | task_id={} | step={}/{} | key={} | already completed", task_field, k,
                n, key_field);
      if (step.StepKey == kSetLinuxPassword && step.Payload.contains("password")) {
        if (auto st = service_.RemovePayloadKey(OutcomeContext(), step.ID, "password"); !st) {
          logOutcomeError(kStepTable, step.ID, "payload", st.error());
          if (Unreachable(st.error())) return Fail(RetryLater(st.error()));
        }
      }
      continue;
    }
    log::Logf("[STEP] start | task_id={} | step={}/{} | key={} | step_id={}", task_field, k, n,
              key_field, step_field);
    const auto step_start = Clock::now();
    if (ctx.Done()) {
      return failTask(task_id, step, k, n, Wrap(ctx.Err(), "not started"), step_start, task_start);
    }
    // A step left "processing" was started by a delivery that did not live
    // to record its end.
    const bool resumed = step.Status == "processing";
    // An account that exists before its step was first started is not
    // ours: that step fails without ever reading "processing", so that a
    // later delivery cannot take the account for one it created.
    bool mark_processing = true;
    if (step.StepKey == kCreateLinuxUser && !resumed) {
      auto exists = executor_.AccountExists(
          daemon::payload::OptionalString(step.Payload, "username").value_or(""));
      mark_processing = exists && !*exists;
    }
    if (mark_processing) {
      if (auto st =
              service_.UpdateStepStatus(OutcomeContext(), step.ID, "processing", std::nullopt);
          !st) {
        log::Logf("[STEP] status_error | task_id={} | step_id={} | error={}", task_field,
                  step_field, LogField(st.error().Message()));
        if (Unreachable(st.error())) return Fail(RetryLater(st.error()));
      }
    }

    auto result = executeStep(step, resumed);
    if (!result) return failTask(task_id, step, k, n, result.error(), step_start, task_start);
    log::Logf("[STEP] success | task_id={} | step={}/{} | key={} | duration={}", task_field, k, n,
              key_field, Since(step_start));
    if (auto st = service_.UpdateStepStatus(OutcomeContext(), step.ID, "completed", std::nullopt);
        !st) {
      log::Logf("[STEP] status_error | task_id={} | step_id={} | error={}", task_field, step_field,
                LogField(st.error().Message()));
      if (Unreachable(st.error())) return Fail(RetryLater(st.error()));
    }
    if (step.StepKey == kSetLinuxPassword) {
      // The password has done its work; it does not stay at rest in the row.
      if (auto st = service_.RemovePayloadKey(OutcomeContext(), step.ID, "password"); !st) {
        log::Logf("[STEP] payload_error | task_id={} | step_id={} | error={}", task_field,
                  step_field, LogField(st.error().Message()));
        if (Unreachable(st.error())) return Fail(RetryLater(st.error()));
      }
    }
    const int progress = StepProgress(k, n);
    if (auto st = service_.UpdateTaskStatus(OutcomeContext(), task_id, "processing", progress,
                                            std::nullopt);
        !st) {
      log::Logf("[TASK] progress_error | task_id={} | progress={} | error={}", task_field, progress,
                LogField(st.error().Message()));
      if (Unreachable(st.error())) return Fail(RetryLater(st.error()));
    }
    log::Logf("[TASK] progress | task_id={} | step={}/{} | progress={}% | elapsed={}", task_field,
              k, n, progress, Since(task_start));
  }

  if (auto st =
          service_.UpdateTaskStatus(OutcomeContext(), task_id, "completed", 100, std::nullopt);
      !st) {
    log::Logf("[TASK] complete_error | task_id={} | error={}", task_field,
              LogField(st.error().Message()));
    if (Unreachable(st.error())) return Fail(RetryLater(st.error()));
  }
  log::Logf("[TASK] completed | task_id={} | steps={} | total_duration={}", task_field, n,
            Since(task_start));
  return Ok();
}

// The failing step and the task both read "failed" with the error, the
// task's progress at 0. When PostgreSQL cannot be reached to say so, the
// event is kept for another delivery instead: a failure nobody recorded
// would leave the task "processing" for good.
Status UserProvisioningHandler::failTask(const std::string& task_id, const ProvisioningStep& step,
                                         int k, int n, const Error& err,
                                         Clock::time_point step_start,
                                         Clock::time_point task_start) {
  const std::string task_field = EscapeField(task_id);
  const std::string text = err.Message();
  log::Logf("[STEP] failed | task_id={} | step={}/{} | key={} | duration={} | error={}", task_field,
            k, n, LogField(step.StepKey), Since(step_start), LogField(text));
  const Context outcome = OutcomeContext();
  bool unreachable = false;
  if (auto st = service_.UpdateStepStatus(outcome, step.ID, "failed", text); !st) {
    logOutcomeError(kStepTable, step.ID, "failed", st.error());
    unreachable = unreachable || Unreachable(st.error());
  }
  if (auto st = service_.UpdateTaskStatus(outcome, task_id, "failed", 0, text); !st) {
    logOutcomeError(kTaskTable, task_id, "failed", st.error());
    unreachable = unreachable || Unreachable(st.error());
  }
  log::Logf("[TASK] failed | task_id={} | failed_at_step={} | total_duration={}", task_field, k,
            Since(task_start));
  Error failed = Wrapf(err, "step {} failed", ShortText(step.StepKey, 128));
  if (unreachable) return Fail(RetryLater(failed));
  return Fail(failed);
}

void UserProvisioningHandler::logOutcomeError(std::string_view table, const std::string& id,
                                              std::string_view what, const Error& err) {
  log::Logf("[ERROR] outcome write failed | table={} | id={} | write={} | error={}", table,
            LogField(id), what, LogField(err.Message()));
}

Status UserProvisioningHandler::executeStep(const ProvisioningStep& step, bool resumed) {
  TRY(CheckStep(step));
  const std::string u = *daemon::payload::OptionalString(step.Payload, "username");
  log::Logf("[EXEC] running | step={} | username={}", EscapeField(step.StepKey), EscapeField(u));

  const std::string_view key = step.StepKey;
  Status st;
  if (key == kCreateLinuxUser) {
    // Started by an earlier delivery that checked the name was free: the
    // account that exists now is the one its useradd made.
    auto exists = resumed ? executor_.AccountExists(u) : Result<bool>(false);
    if (exists && *exists) {
      log::Logf("[EXEC] already done | step={} | username={} | account exists from an earlier run",
                EscapeField(step.StepKey), EscapeField(u));
      return Ok();
    }
    st = executor_.CreateLinuxUser(u);
  } else if (key == kSetLinuxPassword) {
    st = executor_.SetPassword(u, *daemon::payload::OptionalString(step.Payload, "password"));
  } else if (key == kCreateHomeDirectory) {
    st = executor_.CreateHomeDirectory(u);
  } else if (key == kCreatePublicHtmlDirectory) {
    st = executor_.CreatePublicHTML(u);
  } else if (key == kCreateLogsDirectory) {
    st = executor_.CreateLogsDirectory(u);
  } else if (key == kCreateSshDirectory) {
    st = executor_.CreateSSHDirectory(u);
  } else {
    st = executor_.SetupPermissions(u);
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
  // The payload is checked whole before anything is logged or done.
  auto user_id = daemon::payload::OptionalString(event.Payload, "user_id");
  if (!user_id) return Fail(Error("missing user_id in event payload", Code::kInvalidArgument));
  auto username = daemon::payload::OptionalString(event.Payload, "username");
  if (!username) return Fail(Error("missing username in event payload", Code::kInvalidArgument));
  if (!IsUUID(*user_id)) {
    return Fail(Error("invalid user_id in event payload: not a UUID", Code::kInvalidArgument));
  }
  TRY_CTX(CheckUsername(*username), "username in event payload");
  const std::string user_field = EscapeField(*user_id);
  const std::string name_field = EscapeField(*username);
  log::Logf("[DEPROVISION] start | user_id={} | username={}", user_field, name_field);
  KeyedLock account_lock = KeyedLock::Acquire(LockSpace::kAccount, *username);

  // Each part converges when run again: a second userdel finds no account
  // (a warning), rm -rf finds no home, the deletes find no rows.
  log::Logf("[DEPROVISION] deleting linux user: {}", name_field);
  if (auto st = executor_.DeleteLinuxUser(*username); !st) {
    log::Logf("[DEPROVISION] delete linux user warning (may not exist): {}",
              LogField(st.error().Message()));
  }
  log::Logf("[DEPROVISION] removing home directory: /home/{}", name_field);
  if (auto st = executor_.RemoveHomeDirectory(*username); !st) {
    log::Logf("[DEPROVISION] remove home directory error: {}", LogField(st.error().Message()));
  }

  log::Logf("[DEPROVISION] deleting execution tasks for user_id: {}", user_field);
  // Steps first: a failure of the second delete leaves tasks without steps,
  // never steps without their task. When PostgreSQL cannot be reached the
  // event is delivered again, and the rows go then.
  if (auto r = db_.Exec(OutcomeContext(),
                        "DELETE FROM user_provisioning_step WHERE task_id IN "
                        "(SELECT id FROM user_provisioning_task WHERE user_id = $1)",
                        {db::Text(*user_id)});
      !r) {
    log::Logf("[DEPROVISION] failed to delete provisioning steps: {}",
              LogField(r.error().Message()));
    if (Unreachable(r.error()))
      return Fail(RetryLater(Wrap(r.error(), "delete provisioning steps")));
  }
  if (auto r = db_.Exec(OutcomeContext(), "DELETE FROM user_provisioning_task WHERE user_id = $1",
                        {db::Text(*user_id)});
      !r) {
    log::Logf("[DEPROVISION] failed to delete provisioning tasks: {}",
              LogField(r.error().Message()));
    if (Unreachable(r.error()))
      return Fail(RetryLater(Wrap(r.error(), "delete provisioning tasks")));
  }
  log::Logf("[DEPROVISION] completed successfully | user_id={} | username={}", user_field,
            name_field);
  return Ok();
}

}  // namespace tarnhold::accounts
