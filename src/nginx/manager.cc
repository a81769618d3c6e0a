/*
 * Carries out the operations on one nginx installation: testing its configuration, reloading or
 * restarting its service unit and copying its configuration aside. Manager delegates each task to
 * a member object and guards them with one lock, which tests, samples, version reads and backups
 * share, while reload, restart and the setters hold it alone. Validation, reload and backup report
 * failure inside their result structs, so callers must look at the flag in them. A backup is
 * assembled under a hidden temporary name and renamed once complete, so no half-made copy appears
 * under a final name.
 */
#include "nginx/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "metrics/metrics.h"
#include "nginx/runtime.h"

namespace tarnhold::nginx {
namespace {

using Clock = std::chrono::system_clock;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> NonBlankLines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : SplitLines(text)) {
    line = TrimSpace(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// ---- Copying a configuration tree ----

struct CopyStats {
  // Counts regular files and symbolic links, but not directories; bytes covers regular files only.
  int files = 0;
  int64_t bytes = 0;
};

Status CopyFileContent(const std::string& src, const std::string& dst, const struct stat& st) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, for instance one
  // put there after CopyEntry examined the file.
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return Fail(Error::FromErrno("open " + src, errno));
  // O_EXCL refuses to write into anything that already exists, and mode 0600 keeps the content
  // private until the real mode is set at the end.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return Fail(Error::FromErrno("open " + dst, errno));
  off_t remaining = st.st_size;
  bool fallback = false;
  while (remaining > 0 && !fallback) {
    // Null offsets make the kernel advance both descriptors' own positions. A short copy therefore
    // continues where it stopped, and the read loop below can take over at the same byte if the
    // call turns out to be unsupported.
    ssize_t n =
        ::copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(remaining), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean that this pair of files cannot be copied inside the kernel, not that the
      // data is bad, so a plain read and write loop is tried instead.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        fallback = true;
        break;
      }
      return Fail(Error::FromErrno("copy " + src, errno));
    }
    if (n == 0) break;  // the file shrank while copying
    remaining -= n;
  }
  if (fallback) {
    char buf[1 << 16];
    // Reads to the end of the file and not to st_size, so bytes added since the stat are included
    // on this path.
    while (true) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("read " + src, errno));
      if (n == 0) break;
      TRY(WriteAll(out.get(), std::string_view(buf, static_cast<size_t>(n)), "write " + dst));
    }
  }
  // Owner first: chown clears set-id bits, the mode then restores them.
  if (::geteuid() == 0) (void)::fchown(out.get(), st.st_uid, st.st_gid);
  // The mask keeps the set-id and sticky bits along with the permissions and drops the file type.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
    return Fail(Error::FromErrno("chmod " + dst, errno));
  }
  return Ok();
}

// Declared ahead because CopyTree and CopyEntry call each other.
Status CopyEntry(const std::string& src, const std::string& dst, CopyStats& stats);

Status CopyTree(const std::string& src, const std::string& dst, const struct stat& st,
                CopyStats& stats) {
  // The directory must not exist yet. It starts as 0700 so that it can be filled even if the
  // source directory is read-only, and it gets its real mode only after its contents are in place.
  if (::mkdir(dst.c_str(), 0700) != 0) return Fail(Error::FromErrno("mkdir " + dst, errno));
  DIR* dir = ::opendir(src.c_str());
  if (dir == nullptr) return Fail(Error::FromErrno("open " + src, errno));
  // All names are read and the directory closed before any entry is copied, so a deep tree does
  // not hold one open directory per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  // Sorted names give a repeatable order, and the first entry that fails ends the copy. What was
  // made so far stays on disk for BackupConfig to remove.
  for (const auto& name : names) TRY(CopyEntry(src + "/" + name, dst + "/" + name, stats));
  if (::geteuid() == 0) (void)::lchown(dst.c_str(), st.st_uid, st.st_gid);
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) {
    return Fail(Error::FromErrno("chmod " + dst, errno));
  }
  return Ok();
}

Status CopyEntry(const std::string& src, const std::string& dst, CopyStats& stats) {
  struct stat st {};
  // lstat does not follow links, so a link inside the tree is recreated as a link and its target
  // is not copied.
  if (::lstat(src.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat " + src, errno));
  if (S_ISDIR(st.st_mode)) return CopyTree(src, dst, st, stats);
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report size 0 for a link, so 4096 stands in then. readlink writes no
    // terminator and returns a length: a target of 6 characters gets a buffer of 7 and is cut back
    // to 6.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Error::FromErrno("readlink " + src, errno));
    target.resize(static_cast<size_t>(n));
    // The target text is kept verbatim, so a relative link is resolved from its new place in the
    // copy.
    if (::symlink(target.c_str(), dst.c_str()) != 0) {
      return Fail(Error::FromErrno("symlink " + dst, errno));
    }
    if (::geteuid() == 0) (void)::lchown(dst.c_str(), st.st_uid, st.st_gid);
    ++stats.files;
    return Ok();
  }
  if (S_ISREG(st.st_mode)) {
    TRY(CopyFileContent(src, dst, st));
    ++stats.files;
    // Adds the size lstat saw, which may differ from the bytes copied if the file changed
    // meanwhile.
    stats.bytes += st.st_size;
  }
  // Sockets, FIFOs and devices are not configuration: skipped.
  return Ok();
}

void RemoveAll(const std::string& path) {
  // The error code overload keeps remove_all from throwing on a file system error. Cleaning up is
  // best effort, and the caller reports the failure that led here.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string LocalStamp(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // The formatted stamp takes 19 characters plus the terminator. It is exact only to the second,
  // so two backups can ask for the same name; BackupConfig resolves that with a numeric suffix.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm);
  return buf;
}

// The canonical form of a path whose tail may not exist yet: the deepest
// existing ancestor resolved through its links, the rest appended.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  // If the links cannot be resolved, the path is only cleaned as text.
  return ec ? CleanPath(path) : p.string();
}

bool IsWithin(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  // The added separator stops a mere name prefix from matching: "/etc/nginx-old" is not within
  // "/etc/nginx", but "/etc/nginx/old" is. Both arguments have to be in the same form, which is
  // why the caller passes both through Canonical.
  std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  return path.starts_with(prefix);
}

}  // namespace

// ---- Validator ----

ValidationResult Validator::ValidateConfig(const Context& ctx) const {
  ValidationResult result;
  result.ConfigPath = configPath_;
  std::string file;
  if (!configPath_.empty())
    file = IsDirectory(configPath_) ? configPath_ + "/nginx.conf" : configPath_;

  ProcessOptions opts;
  opts.argv = {binaryPath_, "-t", "-c", file};
  auto res = RunWithLimit(*runner_, ctx, opts, "nginx -t", kNginxCommandTimeout);
  bool exited_zero = false;
  if (res) {
    result.Output = res->out;
    result.ErrorOutput = res->err;
    exited_zero = res->Success();
  } else {
    // Could not run, or cut short: the failure is the test's report.
    result.ErrorOutput = res.error().Message();
  }
  const std::string& report = result.Report();
  // Both signs are needed: exit status zero and the word "successful" in the report, in any letter
  // case. A zero exit without that word counts as invalid.
  result.Valid = exited_zero && Lower(report).find("successful") != std::string::npos;
  metrics::NginxConfigTest(result.Valid);
  if (result.Valid) {
    result.StatusCode = 0;
    return result;
  }
  result.StatusCode = 1;
  // The non-blank lines of the report are all kept as errors, in their order, with no attempt to
  // separate warnings from the line that caused the failure.
  result.Errors = NonBlankLines(report);
  return result;
}

// ---- Reloader ----

std::string Reloader::DefaultPidFile() { return std::string(paths::kNginxPidFile); }

std::string Reloader::normalizeServiceName(const std::string& name) const {
  std::string trimmed(TrimSpace(name));
  // The generic name "nginx" is replaced by the agent's own unit only if the binary's path
  // contains "tarnhold-nginx"; for any other binary it stays as given. A blank name comes back
  // empty, which the Manager constructor treats as no choice.
  if (trimmed == "nginx" && binaryPath_.find("tarnhold-nginx") != std::string::npos) {
    return std::string(kDefaultServiceName);
  }
  return trimmed;
}

ReloadResult Reloader::run(const Context& ctx, const char* action, const char* failure_prefix,
                           const char* success_message, std::chrono::milliseconds settle) const {
  const auto start = std::chrono::steady_clock::now();
  ReloadResult r;
  r.Timestamp = Clock::now();
  r.Command = fmt::format("systemctl {} {}", action, serviceName_);
  // Must be read before systemctl runs, since a restart can replace the master process and with it
  // the recorded pid.
  r.PreviousPID = FindMasterFromPidFiles(pidFile_);

  ProcessOptions opts;
  opts.argv = {"systemctl", action, serviceName_};
  auto res = RunWithLimit(*runner_, ctx, opts, r.Command, kSystemctlTimeout);
  // Gathers both kinds of failure, a command that could not be completed and one that ended
  // unsuccessfully. Either way ExitCode is set to 1, so the real exit status is not available
  // there.
  std::optional<std::string> failure;
  if (!res) {
    r.ExitCode = 1;
    failure = res.error().Message();
  } else {
    r.Output = res->out;
    r.ErrorOutput = res->err;
    if (!res->Success()) {
      r.ExitCode = 1;
      failure = res->Describe();
    }
  }
  if (failure) {
    r.Success = false;
    r.Message = failure_prefix + *failure;
  } else {
    r.Success = true;
    r.ExitCode = 0;
    r.Message = success_message;
    // The pause of 100 ms for a reload and 200 ms for a restart lets the pid file settle before it
    // is read again. It happens only after success, so NewPID is not filled in when the action
    // failed.
    ctx.SleepFor(settle);
    r.NewPID = FindMasterFromPidFiles(pidFile_);
  }
  // The duration includes the pause above.
  r.Duration = std::chrono::steady_clock::now() - start;
  metrics::NginxReload(action, r.Success);
  return r;
}

ReloadResult Reloader::Reload(const Context& ctx) const {
  return run(ctx, "reload",
             "Failed to reload configuration: ", "Configuration reloaded successfully",
             std::chrono::milliseconds(100));
}

ReloadResult Reloader::Restart(const Context& ctx) const {
  return run(ctx, "restart", "Failed to restart nginx service: ", "Nginx restarted successfully",
             std::chrono::milliseconds(200));
}

// ---- BackupManager ----

BackupResult BackupManager::BackupConfig() const {
  const auto start = std::chrono::steady_clock::now();
  BackupResult r;
  r.Timestamp = Clock::now();
  r.SourcePath = configPath_;

  // A copy inside the tree it copies would copy itself (and land in what
  // nginx reads); a relative directory depends on the working directory.
  if (backupDir_.empty() || backupDir_.front() != '/') {
    r.Message =
        fmt::format("Invalid backup directory: {} is not an absolute path", Quote(backupDir_));
    return r;
  }
  // Both paths are resolved through their links first, so a backup directory that reaches the
  // configuration tree by way of a link is refused as well. With /etc/nginx as the source,
  // /etc/nginx/bak is refused and /etc/nginx-bak is accepted.
  if (!configPath_.empty() && IsWithin(Canonical(backupDir_), Canonical(configPath_))) {
    r.Message = fmt::format("Invalid backup directory: {} is inside the configuration path {}",
                            backupDir_, configPath_);
    return r;
  }

  // 0755 is the mode of a directory made here; one that exists keeps its
  // own (a runtime row may name a directory kept private on purpose).
  if (auto made = fs::MkdirAll(backupDir_, 0755); !made) {
    r.Message = "Failed to create backup directory: " + made.error().Message();
    return r;
  }
  const std::string stamp = LocalStamp(r.Timestamp);
  // Whatever the ending suggests, what ends up under this name is a plain copy of the directory or
  // file. The name is provisional until the rename below succeeds.
  r.BackupName = fmt::format("nginx-config-{}.tar.gz", stamp);
  r.DestinationPath = backupDir_ + "/" + r.BackupName;

  struct stat st {};
  if (::stat(configPath_.c_str(), &st) != 0) {
    r.Message =
        "Configuration path not found: " + Error::FromErrno("stat " + configPath_, errno).Message();
    return r;
  }

  // The temporary name lies in the backup directory itself, so the rename normally stays within
  // one file system. The piece of a fresh UUID keeps backups begun in the same second apart.
  const std::string tmp =
      backupDir_ + "/.nginx-config-" + stamp + "." + NewUUID().substr(0, 8) + ".tmp";
  CopyStats stats;
  // The lambda gives TRY a function returning Status to return from; used directly here it would
  // try to return from BackupConfig, whose result type is different.
  Status copied = S_ISDIR(st.st_mode) ? CopyTree(configPath_, tmp, st, stats) : [&]() -> Status {
    TRY(CopyFileContent(configPath_, tmp, st));
    stats.files = 1;
    stats.bytes = st.st_size;
    return Ok();
  }();
  if (!copied) {
    RemoveAll(tmp);
    r.Message = "Backup failed: " + copied.error().Message();
    return r;
  }

  // Into place under the first free name: never over an earlier copy.
  for (int n = 1;; ++n) {
    // The first attempt uses the plain name, the second appends "-2", the third "-3" and so on.
    std::string name = n == 1 ? r.BackupName : fmt::format("nginx-config-{}-{}.tar.gz", stamp, n);
    std::string dest = backupDir_ + "/" + name;
    // RENAME_NOREPLACE joins the existence check and the move in one step, so a name taken by
    // another process in between is not overwritten.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      r.BackupName = name;
      r.DestinationPath = dest;
      break;
    }
    // Only a taken name leads to another attempt, and after 1001 names the loop gives up. errno is
    // saved first because removing the temporary copy can change it.
    if (errno != EEXIST || n > 1000) {
      int err = errno;
      RemoveAll(tmp);
      r.Message = "Backup failed: " + Error::FromErrno("rename " + dest, err).Message();
      return r;
    }
  }
  r.FilesBackedUp = stats.files;
  r.FileSize = stats.bytes;
  r.Success = true;
  r.Message = fmt::format("Configuration backed up to {}", r.BackupName);
  r.Duration = std::chrono::steady_clock::now() - start;
  return r;
}

// ---- Manager ----

Manager::Manager(const control::NginxRuntime& runtime, tarnhold::Executor& runner)
    : detectorRuntime_(control::DefaultRuntime()),
      detector_(detectorRuntime_),
      validator_(runtime.BinaryPath, runtime.ConfigPath, runner),
      parser_(runtime.BinaryPath, runner),
      metricsCollector_(runtime.BinaryPath, runtime.ConfigPath, std::string(kStubStatusURL),
                        std::string(paths::kNginxPidFile), runner),
      reloader_(runtime.BinaryPath, runner),
      backupManager_(runtime.ConfigPath, std::string(paths::kNginxBackupDir)),
      runtime_(runtime) {
  // Without a usable unit name the reloader keeps the one it was constructed with.
  std::string unit = reloader_.normalizeServiceName(runtime.ServiceName);
  if (!unit.empty()) reloader_.setServiceName(unit);
}

// detector_ is built anew because a Detector holds a pointer to its description; a moved one would
// still point into the old manager. The lock is not moved either: the new manager starts with its
// own, so a manager must not be moved while other threads are using it.
Manager::Manager(Manager&& o) noexcept
    : detectorRuntime_(std::move(o.detectorRuntime_)),
      detector_(detectorRuntime_),
      validator_(std::move(o.validator_)),
      parser_(std::move(o.parser_)),
      metricsCollector_(std::move(o.metricsCollector_)),
      reloader_(std::move(o.reloader_)),
      backupManager_(std::move(o.backupManager_)),
      runtime_(std::move(o.runtime_)) {}

void Manager::SetCustomPidFile(const std::string& path) {
  // An empty path means keep the current file, which lets managerFromRecord pass a record's field
  // without checking it.
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  // Both members change under one exclusive lock, so no operation sees the reloader and the
  // collector with different pid files.
  reloader_.setPidFile(path);
  metricsCollector_.setPidFile(path);
}

void Manager::SetBackupDir(const std::string& dir) {
  if (dir.empty()) return;
  // The directory is not checked here; BackupConfig refuses an unsuitable one when a backup is
  // made.
  std::unique_lock lock(mu_);
  backupManager_.setBackupDir(dir);
}

ValidationResult Manager::ValidateConfig(const Context& ctx) const {
  // Shared, so tests can run side by side but wait while this manager reloads or restarts.
  std::shared_lock lock(mu_);
  return validator_.ValidateConfig(ctx);
}

Parser::Outcome Manager::GetVersion(const Context& ctx) const {
  std::shared_lock lock(mu_);
  return parser_.ParseFullVersion(ctx);
}

NginxMetrics Manager::GetMetrics(const Context& ctx) const {
  std::shared_lock lock(mu_);
  return metricsCollector_.CollectMetrics(ctx);
}

ReloadResult Manager::ReloadConfig(const Context& ctx) {
  // Held for the whole systemctl run and the pause after it, so other operations on this manager
  // can wait for up to about two minutes.
  std::unique_lock lock(mu_);
  return reloader_.Reload(ctx);
}

ReloadResult Manager::RestartServer(const Context& ctx) {
  std::unique_lock lock(mu_);
  return reloader_.Restart(ctx);
}

BackupResult Manager::BackupConfiguration() const {
  std::shared_lock lock(mu_);
  return backupManager_.BackupConfig();
}

Result<Manager> NewManager(tarnhold::Executor& runner) {
  control::NginxRuntime runtime = control::DefaultRuntime();
  Detector detector(runtime);
  // Detect writes the binary path into runtime through the detector; TRY only passes a failure on.
  TRY(detector.Detect());
  return Manager(runtime, runner);
}

Manager NewManagerWithRuntime(const control::NginxRuntime& runtime, tarnhold::Executor& runner) {
  return Manager(runtime, runner);
}

Manager managerFromRecord(const NginxRuntime& record, tarnhold::Executor& runner) {
  // Starts from an empty description and not from DefaultRuntime, so RuntimePath stays empty. The
  // record's BackupPath is not applied either; a caller that wants it has to use SetBackupDir.
  control::NginxRuntime runtime;
  runtime.BinaryPath = record.NginxBinaryPath;
  runtime.ConfigPath = record.NginxConfigPath;
  runtime.Installed = record.IsInstalled;
  runtime.ModulesPath = record.NginxModulesPath;
  runtime.ServiceName = record.NginxServiceName;
  Manager manager = NewManagerWithRuntime(runtime, runner);
  manager.SetCustomPidFile(record.NginxPidPath);
  return manager;
}

}  // namespace tarnhold::nginx
