#include "nginx/actions.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/log.h"
#include "daemon/event.h"
#include "daemon/payload.h"
#include "nginx/change_lock.h"
#include "nginx/log_excerpt.h"
#include "nginx/manager.h"

namespace tarnhold::nginx {
namespace {

using Clock = std::chrono::system_clock;
// An event id longer than this is not used to find an earlier delivery's
// rows (ids are UUIDs; the history rows keep it in their metadata).
constexpr size_t kMaxEventIDLength = 128;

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

// The history rows' metadata: the event that asked for the action, so a
// redelivered event finds that it was already carried out.
std::string EventMetadata(std::string_view event_id) {
  if (event_id.empty()) return std::string(kEmptyJSONObject);
  // Replaces invalid UTF-8 rather than throwing.
  return nlohmann::json{{"event_id", event_id}}.dump(-1, ' ', false,
                                                     nlohmann::json::error_handler_t::replace);
}

// Logs a failed outcome write naming the row; true when PostgreSQL could
// not be reached, so the event must come again rather than end here.
bool OutcomeWriteFailed(const Error& err, std::string_view row, std::string_view runtime_id) {
  log::Logf("[Nginx] error: could not record {} | runtime_id={} error={}", row, Excerpt(runtime_id),
            Excerpt(err.Message()));
  return err.Is(Code::kUnavailable);
}

}  // namespace

Status Executor::HandleAction(const Context& ctx, std::string_view action,
                              std::string_view triggered_by, std::string_view event_id) {
  if (!IsSupported(action)) {
    return Fail(Errorf(Code::kInvalidArgument, "unsupported action: {}", Excerpt(action)));
  }
  if (event_id.size() > kMaxEventIDLength) event_id = {};
  auto runtime = repository_.GetLocalRuntime(ctx);
  if (!runtime) {
    Error err = Wrap(runtime.error(), "get runtime");
    return Fail(runtime.error().Is(Code::kUnavailable) ? RetryLater(err) : err);
  }
  if (!*runtime || !(*runtime)->IsInstalled) {
    return Fail(Error("nginx runtime not installed", Code::kFailedPrecondition));
  }
  Manager manager = managerFromRecord(**runtime, runner_);
  ChangeGuard guard;
  if (!event_id.empty()) {
    auto done = alreadyDone(OutcomeContext(), (*runtime)->ID, event_id);
    if (!done) {
      Error err = Wrap(done.error(), "look up earlier delivery");
      return Fail(done.error().Is(Code::kUnavailable) ? RetryLater(err) : err);
    }
    if (*done) {
      log::Logf("[Nginx] already done: action={} event={} was recorded before", action,
                Excerpt(event_id));
      return Ok();
    }
  }
  if (action == "backup") return runBackup(**runtime, manager, triggered_by, event_id);
  return runTestAndAction(ctx, **runtime, manager, action, triggered_by, event_id);
}

Result<bool> Executor::alreadyDone(const Context& ctx, std::string_view runtime_id,
                                   std::string_view event_id) {
  auto rows = TRY(
      pool_.Query(ctx,
                  "SELECT EXISTS (SELECT 1 FROM nginx_reload_events WHERE runtime_id = $1 AND "
                  "metadata->>'event_id' = $2) OR EXISTS (SELECT 1 FROM nginx_config_backups WHERE "
                  "runtime_id = $1 AND metadata->>'event_id' = $2)",
                  {db::Text(runtime_id), db::Text(event_id)}));
  return !rows.empty() && rows.Get(0, 0) == "t";
}

// The runtime row's columns are written first and the history row last: a
// history row carrying the event's id means the whole outcome is recorded.
Status Executor::runTestAndAction(const Context& ctx, const NginxRuntime& runtime, Manager& manager,
                                  std::string_view action, std::string_view triggered_by,
                                  std::string_view event_id) {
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
  const int64_t duration_ms = Millis(std::chrono::steady_clock::now() - start);

  // The outcome gets a budget of its own: the action's may have gone to
  // the wait for the nginx lock.
  const Context out = OutcomeContext();
  ActionOutcome outcome;
  outcome.config_test_passed = test.Valid;
  outcome.validation_error = ValidationError(test);
  outcome.at = Clock::now();
  if (action != "validate") {
    outcome.reload_status = status;
    outcome.reload_error = NonEmpty(failure);
  }
  if (auto st = repository_.UpdateActionOutcome(out, runtime.ID, outcome); !st) {
    if (OutcomeWriteFailed(st.error(), "action outcome in nginx_runtimes", runtime.ID))
      return Fail(RetryLater(Wrap(st.error(), "update runtime after action")));
  }
  Status synced = Ok();
  if (action == "restart") {
    synced = syncProcessState(ctx, out, runtime, manager);
    if (!synced &&
        OutcomeWriteFailed(synced.error(), "process fields in nginx_runtimes", runtime.ID))
      return Fail(RetryLater(synced.error()));
  }

  NginxReloadEvent event;
  event.RuntimeID = runtime.ID;
  event.ActionType = std::string(action);
  event.Status = status;
  event.TriggeredBy = std::string(triggered_by);
  event.ConfigTestPassed = test.Valid;
  event.ValidationOutput = NonEmpty(test.Report());
  event.ErrorOutput = NonEmpty(failure);
  event.DurationMS = duration_ms;
  event.Metadata = EventMetadata(event_id);
  if (auto stored = repository_.StoreReloadEvent(out, event); !stored) {
    if (OutcomeWriteFailed(stored.error(), "nginx_reload_events row", runtime.ID))
      return Fail(RetryLater(Wrap(stored.error(), "store reload event")));
  }
  return synced;
}

Status Executor::syncProcessState(const Context& ctx, const Context& out,
                                  const NginxRuntime& runtime, Manager& manager) {
  const NginxMetrics sample = manager.GetMetrics(ctx);
  return repository_.UpdateProcessFields(
      out, runtime.ID,
      ProcessFields{sample.Running ? "running" : "stopped", sample.MasterPID,
                    sample.WorkerProcesses, sample.UptimeSeconds});
}

Status Executor::runBackup(const NginxRuntime& runtime, Manager& manager,
                           std::string_view triggered_by, std::string_view event_id) {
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
  row.Metadata = EventMetadata(event_id);
  if (auto stored = repository_.StoreBackup(OutcomeContext(), row); !stored) {
    if (OutcomeWriteFailed(stored.error(), "nginx_config_backups row", runtime.ID)) {
      // The next delivery makes its own copy: this one, which no row names,
      // goes, so one event leaves one copy.
      if (auto removed = fs::RemoveAll(copy.DestinationPath); !removed)
        log::Logf("[Nginx] warning: unrecorded backup left in place: {}",
                  Excerpt(removed.error().Message()));
      return Fail(RetryLater(Wrap(stored.error(), "store backup")));
    }
    return Fail(Wrap(stored.error(), "store backup"));
  }
  log::Logf("[Nginx] backup created: {} ({} files)", Excerpt(copy.DestinationPath),
            copy.FilesBackedUp);
  return Ok();
}

bool NginxOperationsHandler::CanHandle(std::string_view event_type) const {
  return event_type == daemon::kEventNginxRuntimeAction;
}

Status NginxOperationsHandler::Handle(const daemon::Event& event) {
  // The whole payload is checked before anything is read or logged.
  const std::string action = daemon::payload::String(event.Payload, "action");
  if (action.empty()) return Fail(Error("missing action in payload", Code::kInvalidArgument));
  if (!IsSupported(action)) {
    const std::string shown = Excerpt(action);
    return Fail(Wrapf(Errorf(Code::kInvalidArgument, "unsupported action: {}", shown),
                      "nginx action {}", shown));
  }
  std::string triggered_by = daemon::payload::String(event.Payload, "triggered_by");
  if (triggered_by.empty()) triggered_by = "panel";

  // The action's own deadline, independent of the daemon's shutdown; it
  // includes the wait for the nginx lock.
  const Context ctx = Context::Background().WithTimeout(timeout_);
  log::Logf("[Nginx] executing action={} triggered_by={}", action, Excerpt(triggered_by));
  if (auto st = executor_.HandleAction(ctx, action, triggered_by, event.ID); !st) {
    return Fail(Wrapf(st.error(), "nginx action {}", action));
  }
  return Ok();
}

}  // namespace tarnhold::nginx
