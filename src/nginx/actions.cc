#include "nginx/actions.h"

#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "daemon/event.h"
#include "daemon/payload.h"
#include "nginx/change_lock.h"
#include "nginx/manager.h"

namespace tarnhold::nginx {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::chrono::seconds kActionTimeout{180};

bool IsSupported(std::string_view action) {
  return action == "validate" || action == "reload" || action == "restart" || action == "backup";
}

std::optional<std::string> NonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The first error line of a failed test; nullopt when it passed.
std::optional<std::string> ValidationError(const ValidationResult& test) {
  if (test.Valid || test.Errors.empty()) return std::nullopt;
  return test.Errors.front();
}

int64_t Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Status Executor::HandleAction(const Context& ctx, std::string_view action,
                              std::string_view triggered_by) {
  auto runtime = repository_.GetLocalRuntime(ctx);
  if (!runtime) return Fail(Wrap(runtime.error(), "get runtime"));
  if (!*runtime || !(*runtime)->IsInstalled) {
    return Fail(Error("nginx runtime not installed", Code::kFailedPrecondition));
  }
  if (!IsSupported(action)) {
    return Fail(Errorf(Code::kInvalidArgument, "unsupported action: {}", action));
  }
  Manager manager = managerFromRecord(**runtime, runner_);
  ChangeGuard guard;
  if (action == "backup") return runBackup(ctx, **runtime, manager, triggered_by);
  return runTestAndAction(ctx, **runtime, manager, action, triggered_by);
}

Status Executor::runTestAndAction(const Context& ctx, const NginxRuntime& runtime, Manager& manager,
                                  std::string_view action, std::string_view triggered_by) {
  const auto start = std::chrono::steady_clock::now();
  const ValidationResult test = manager.ValidateConfig(ctx);
  std::string status = "success";
  std::string failure;
  if (!test.Valid) {
    // A reload or restart over a failing test would take every site down.
    status = "failed";
    failure = test.FailureText();
  } else if (action != "validate") {
    const ReloadResult r =
        action == "reload" ? manager.ReloadConfig(ctx) : manager.RestartServer(ctx);
    if (!r.Success) {
      status = "failed";
      failure = r.FailureText();
    }
  }

  NginxReloadEvent event;
  event.RuntimeID = runtime.ID;
  event.ActionType = std::string(action);
  event.Status = status;
  event.TriggeredBy = std::string(triggered_by);
  event.ConfigTestPassed = test.Valid;
  event.ValidationOutput = NonEmpty(test.Report());
  event.ErrorOutput = NonEmpty(failure);
  event.DurationMS = Millis(std::chrono::steady_clock::now() - start);
  if (auto stored = repository_.StoreReloadEvent(ctx, event); !stored) {
    log::Logf("[Nginx] failed to store reload event: {}", stored.error().Message());
  }

  ActionOutcome outcome;
  outcome.config_test_passed = test.Valid;
  outcome.validation_error = ValidationError(test);
  outcome.at = Clock::now();
  if (action != "validate") {
    outcome.reload_status = status;
    outcome.reload_error = NonEmpty(failure);
  }
  if (auto st = repository_.UpdateActionOutcome(ctx, runtime.ID, outcome); !st) {
    log::Logf("[Nginx] failed to update runtime after action: {}", st.error().Message());
  }

  if (action == "restart") return syncProcessState(ctx, runtime, manager);
  return Ok();
}

Status Executor::syncProcessState(const Context& ctx, const NginxRuntime& runtime,
                                  Manager& manager) {
  const NginxMetrics sample = manager.GetMetrics(ctx);
  return repository_.UpdateProcessFields(
      ctx, runtime.ID,
      ProcessFields{sample.Running ? "running" : "stopped", sample.MasterPID,
                    sample.WorkerProcesses, sample.UptimeSeconds});
}

Status Executor::runBackup(const Context& ctx, const NginxRuntime& runtime, Manager& manager,
                           std::string_view triggered_by) {
  if (!runtime.BackupPath.empty()) manager.SetBackupDir(runtime.BackupPath);
  const BackupResult copy = manager.BackupConfiguration();
  if (!copy.Success) return Fail(Errorf("backup failed: {}", copy.Message));

  NginxConfigBackup row;
  row.RuntimeID = runtime.ID;
  row.BackupName = copy.BackupName;
  row.BackupPath = copy.DestinationPath;
  row.BackupType = "manual";
  row.CreatedBy = std::string(triggered_by);
  if (copy.FilesBackedUp != 0) row.FileCount = copy.FilesBackedUp;
  if (copy.FileSize != 0) row.TotalSizeBytes = copy.FileSize;
  if (auto stored = repository_.StoreBackup(ctx, row); !stored) {
    return Fail(Wrap(stored.error(), "store backup"));
  }
  log::Logf("[Nginx] backup created: {} ({} files)", copy.DestinationPath, copy.FilesBackedUp);
  return Ok();
}

bool NginxOperationsHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventNginxRuntimeAction;
}

Status NginxOperationsHandler::Handle(const daemon::Event& event) {
  const std::string action = daemon::payload::String(event.Payload, "action");
  if (action.empty()) return Fail(Error("missing action in payload", Code::kInvalidArgument));
  std::string triggered_by = daemon::payload::String(event.Payload, "triggered_by");
  if (triggered_by.empty()) triggered_by = "panel";

  // The action's own deadline, independent of the daemon's shutdown.
  const Context ctx = Context::Background().WithTimeout(kActionTimeout);
  log::Logf("[Nginx] executing action={} triggered_by={}", EscapeField(action),
            EscapeField(triggered_by));
  if (auto st = executor_.HandleAction(ctx, action, triggered_by); !st) {
    return Fail(Wrapf(st.error(), "nginx action {}", action));
  }
  return Ok();
}

}  // namespace tarnhold::nginx
