// Control of the host's nginx: test the configuration (`nginx -t`), reload
// or restart it through systemctl, copy the configuration aside, read the
// build report and sample the processes. A `Manager` bundles the five
// single-purpose services, each built from one control description; handlers
// build a fresh Manager per task (usually with `managerFromRecord`) and drop
// it afterwards.
//
// Callers that change the configuration hold the nginx change lock
// (nginx/change_lock.h) from their first write or test until their outcome is
// recorded; the Manager itself does not take it.
//
// Time limits: nginx -t 60 s, systemctl 120 s; on expiry the process group is
// killed and the step fails with "<command> timed out after <limit>".
//
// Failures of a test, reload, restart or copy are reported inside the
// result records, never as error values.
//
// Thread safety: a Manager carries a readers-writer lock: SetCustomPidFile,
// SetBackupDir, ReloadConfig and RestartServer are exclusive; the others may
// run together. The services alone are not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "nginx/detector.h"
#include "nginx/metrics.h"

namespace tarnhold::nginx {

struct NginxRuntime;  // nginx/runtime.h

inline constexpr std::string_view kDefaultServiceName = "tarnhold-nginx";
// The stub-status page the metrics collector names (never fetched).
inline constexpr std::string_view kStubStatusURL = "http://127.0.0.1:80/nginx_status";

struct ValidationResult {
  bool Valid = false;
  std::string ConfigPath;
  int StatusCode = 0;
  std::string Output;
  std::string ErrorOutput;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;

  // What nginx reported: standard error, else standard output.
  const std::string& Report() const { return ErrorOutput.empty() ? Output : ErrorOutput; }
  // The first error line, else the test's standard error.
  std::string FailureText() const { return Errors.empty() ? ErrorOutput : Errors.front(); }
};

struct ReloadResult {
  bool Success = false;
  std::string Command;
  std::string Output;
  std::string ErrorOutput;
  int ExitCode = 0;
  std::chrono::nanoseconds Duration{0};
  std::chrono::system_clock::time_point Timestamp{};
  int PreviousPID = 0;
  int NewPID = 0;
  std::string Message;

  // systemctl's standard error, else the message.
  std::string FailureText() const { return ErrorOutput.empty() ? Message : ErrorOutput; }
};

struct BackupResult {
  bool Success = false;
  std::string SourcePath;
  std::string DestinationPath;
  std::string BackupName;
  int64_t FileSize = 0;  // bytes of the regular files copied
  std::chrono::system_clock::time_point Timestamp{};
  std::chrono::nanoseconds Duration{0};
  std::string Message;
  int FilesBackedUp = 0;
};

class Validator {
 public:
  Validator(std::string binary_path, std::string config_path, tarnhold::Executor& runner)
      : binaryPath_(std::move(binary_path)),
        configPath_(std::move(config_path)),
        runner_(&runner) {}

  // `nginx -t -c <file>`; a configuration directory means its nginx.conf.
  ValidationResult ValidateConfig(const Context& ctx) const;

 private:
  std::string binaryPath_;
  std::string configPath_;
  tarnhold::Executor* runner_;
};

class Reloader {
 public:
  Reloader(std::string binary_path, tarnhold::Executor& runner)
      : binaryPath_(std::move(binary_path)),
        serviceName_(kDefaultServiceName),
        pidFile_(DefaultPidFile()),
        runner_(&runner) {}

  ReloadResult Reload(const Context& ctx) const;
  ReloadResult Restart(const Context& ctx) const;

  // Trimmed; "nginx" means the agent's unit when the executable is the
  // agent's own build; empty keeps the current unit.
  std::string normalizeServiceName(const std::string& name) const;
  void setServiceName(std::string name) { serviceName_ = std::move(name); }
  void setPidFile(std::string pid_file) { pidFile_ = std::move(pid_file); }
  const std::string& serviceName() const { return serviceName_; }
  const std::string& pidFile() const { return pidFile_; }

 private:
  static std::string DefaultPidFile();
  ReloadResult run(const Context& ctx, const char* action, const char* failure_prefix,
                   const char* success_message, std::chrono::milliseconds settle) const;

  std::string binaryPath_;
  std::string serviceName_;
  std::string pidFile_;
  tarnhold::Executor* runner_;
};

class BackupManager {
 public:
  BackupManager(std::string config_path, std::string backup_dir)
      : configPath_(std::move(config_path)), backupDir_(std::move(backup_dir)) {}

  // Copies the configuration (a tree or a file) into a new entry of the
  // backup directory named "nginx-config-<local time>.tar.gz" (a plain copy,
  // despite the name; "-2", "-3"... when the name is taken). The copy is
  // made in a temporary sibling and renamed into place, so it is complete
  // or absent. Modes and owners are kept, symbolic links stay links
  // (counted as files), sockets, FIFOs and devices are skipped.
  BackupResult BackupConfig() const;

  void setBackupDir(std::string dir) { backupDir_ = std::move(dir); }
  const std::string& backupDir() const { return backupDir_; }

 private:
  std::string configPath_;
  std::string backupDir_;
};

class Manager {
 public:
  Manager(const control::NginxRuntime& runtime, tarnhold::Executor& runner);
  Manager(Manager&& other) noexcept;
  Manager& operator=(Manager&&) = delete;

  // When path is not empty: the pid file of the reloader and the metrics
  // collector.
  void SetCustomPidFile(const std::string& path);
  // When dir is not empty: where configuration copies go.
  void SetBackupDir(const std::string& dir);

  ValidationResult ValidateConfig(const Context& ctx) const;
  Parser::Outcome GetVersion(const Context& ctx) const;
  NginxMetrics GetMetrics(const Context& ctx) const;
  ReloadResult ReloadConfig(const Context& ctx);
  ReloadResult RestartServer(const Context& ctx);
  BackupResult BackupConfiguration() const;

  const control::NginxRuntime& runtime() const { return runtime_; }
  const std::string& serviceName() const { return reloader_.serviceName(); }
  const std::string& pidFile() const { return reloader_.pidFile(); }

 private:
  control::NginxRuntime detectorRuntime_;
  Detector detector_;
  Validator validator_;
  Parser parser_;
  MetricsCollector metricsCollector_;
  Reloader reloader_;
  BackupManager backupManager_;
  control::NginxRuntime runtime_;
  mutable std::shared_mutex mu_;
};

// Detects nginx on the standard paths and builds a Manager for it;
// "nginx not found in any standard path" when there is none.
Result<Manager> NewManager(tarnhold::Executor& runner);
// Builds a Manager from a description, without looking at the host.
Manager NewManagerWithRuntime(const control::NginxRuntime& runtime, tarnhold::Executor& runner);
// Builds a Manager from a stored runtime record: its paths, unit, installed
// flag and (when set) pid file.
Manager managerFromRecord(const NginxRuntime& record, tarnhold::Executor& runner);

}  // namespace tarnhold::nginx
