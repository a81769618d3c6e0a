/*
 * Records what can be observed about the host's nginx in a stored row and later refreshes its
 * process facts. Initialize detects the binary, reads its build flags, derives the pid file from
 * them and the configuration, then samples the processes, hashes the binary and tests the
 * configuration before storing the record. With no binary found it stores an uninstalled record
 * instead. A failed version read or configuration test does not stop it, but a storage error does.
 * UpdateMetrics starts from the stored row and builds its manager from that.
 */
#include "nginx/initializer.h"

#include <sys/stat.h>

#include <fmt/core.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "nginx/manager.h"

namespace tarnhold::nginx {
namespace {

using Clock = std::chrono::system_clock;

// A module entry names a feature with or without its "_module" ending.
bool HasModule(const std::vector<std::string>& modules, std::string_view name) {
  for (const auto& m : modules) {
    // The comparison is exact apart from the suffix: "stream" matches "stream" and "stream_module"
    // but not "stream_ssl_module".
    if (m == name || m == std::string(name) + "_module") return true;
  }
  return false;
}

// --add-module=/src/ngx_brotli and --add-dynamic-module=... name third-party
// modules by their source directory.
bool HasAddedModule(const std::vector<std::string>& flags, std::string_view name) {
  for (const auto& f : flags) {
    // The offsets 13 and 21 below are the lengths of the two option prefixes and must change along
    // with them.
    std::string_view path;
    if (f.starts_with("--add-module=")) {
      path = std::string_view(f).substr(13);
    } else if (f.starts_with("--add-dynamic-module=")) {
      path = std::string_view(f).substr(21);
    } else {
      continue;
    }
    while (path.ends_with('/')) path.remove_suffix(1);
    // Only the last path component is searched, so a parent directory cannot cause a match.
    // "/src/ngx_brotli/" loses its trailing slash, leaves "ngx_brotli" and matches "brotli", while
    // "/src/lua/echo" does not match "lua".
    std::string_view last =
        path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (last.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// Purely informative: whatever stat says is logged and the caller carries on. ENOENT is told apart
// from other errors because a path that cannot be examined may still exist.
void LogPath(const char* name, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    log::Logf("[Nginx] Path {} exists: {}", name, path);
  } else if (errno == ENOENT) {
    log::Logf("[Nginx] Path {} does not exist: {}", name, path);
  } else {
    log::Logf("[Nginx] Warning checking {} path: {}", name,
              Error::FromErrno("stat " + path, errno).Message());
  }
}

// Fills only empty fields, so paths already in the description win. A missing directory is logged
// and does not end detection.
void setStandardPaths(control::NginxRuntime& rt) {
  if (rt.ConfigPath.empty()) rt.ConfigPath = paths::kNginxConfigDir;
  if (rt.RuntimePath.empty()) rt.RuntimePath = paths::kNginxRuntimeDir;
  if (rt.ModulesPath.empty()) rt.ModulesPath = paths::kNginxModulesDir;
  LogPath("config", rt.ConfigPath);
  LogPath("runtime", rt.RuntimePath);
  LogPath("modules", rt.ModulesPath);
}

// Every record the agent writes carries these.
NginxRuntime BaseRecord(Clock::time_point now) {
  // Common start of the installed and the uninstalled record. The caller still has to set the
  // status, the installed flag, the modes, the install source and the binary, config and pid
  // paths.
  NginxRuntime r;
  r.ID = NewUUID();
  r.RuntimeName = "nginx";
  r.RuntimeType = "nginx";
  r.DiscoverySource = "agent-startup";
  r.NginxServiceName = std::string(kDefaultServiceName);
  r.NginxModulesPath = paths::kNginxModulesDir;
  r.NginxLogsPath = paths::kNginxLogsDir;
  r.NginxTempPath = paths::kNginxTempDir;
  r.ManagedIncludePath = paths::kNginxManagedIncludeDir;
  r.ManagedSitesPath = paths::kNginxManagedSitesDir;
  r.ManagedSSLPath = paths::kNginxManagedSslDir;
  r.ManagedUpstreamsPath = paths::kNginxUpstreamsDir;
  r.ManagedCachePath = paths::kNginxCacheDir;
  r.BackupPath = paths::kNginxBackupDir;
  r.SupportsHotReload = true;
  r.BackupEnabled = true;
  r.RollbackEnabled = true;
  r.DetectedAt = now;
  // One instant serves for all three stamps, so a new record shows the same creation, update and
  // detection time.
  r.CreatedAt = r.UpdatedAt = now;
  return r;
}

std::string MainConfigFile(const std::string& config_path) {
  struct stat st {};
  // A path that is missing or cannot be examined is returned unchanged. GetPidPath then fails to
  // read it and moves on to its next source.
  if (::stat(config_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return config_path + "/nginx.conf";
  }
  return config_path;
}

}  // namespace

FeatureFlags DeriveFeatureFlags(const std::vector<std::string>& modules,
                                const std::vector<std::string>& flags) {
  // The first four features are looked up in the module list alone. The other four may also have
  // been compiled in through --add-module or --add-dynamic-module, which ParseBuildReport does not
  // turn into module names, so the raw flags are searched as well.
  FeatureFlags f;
  f.http2 = HasModule(modules, "http_v2");
  f.http3 = HasModule(modules, "http_v3");
  f.stream = HasModule(modules, "stream");
  f.mail = HasModule(modules, "mail");
  auto third_party = [&](std::string_view name) {
    return HasModule(modules, name) || HasAddedModule(flags, name);
  };
  f.brotli = third_party("brotli");
  f.geoip2 = third_party("geoip2");
  f.modsecurity = third_party("modsecurity");
  f.lua = third_party("lua");
  return f;
}

std::string GetPidPath(const std::string& config_path, const std::vector<std::string>& flags,
                       const std::string& runtime_path) {
  std::string prefix;
  std::optional<std::string> pid_flag;
  for (const auto& f : flags) {
    // The first --pid-path and the first non-empty --prefix win; 11 and 9 are the lengths of the
    // option names with their "=".
    if (!pid_flag && f.starts_with("--pid-path=")) pid_flag = f.substr(11);
    if (prefix.empty() && f.starts_with("--prefix=")) prefix = f.substr(9);
  }
  if (!config_path.empty()) {
    if (auto conf = ReadFile(MainConfigFile(config_path))) {
      if (auto pid = ReadPidDirective(*conf)) {
        // With --prefix=/usr/share/nginx, "pid run/nginx.pid;" gives
        // "/usr/share/nginx/run/nginx.pid". A relative value without a known prefix cannot be
        // placed, so the search falls through to --pid-path and then to the default.
        if (pid->starts_with('/')) return CleanPath(*pid);
        if (!prefix.empty()) return CleanPath(prefix + "/" + *pid);
      }
    }
  }
  // The flag's value is returned as written, without the cleaning that values from the
  // configuration get.
  if (pid_flag && !pid_flag->empty()) return *pid_flag;
  return (runtime_path.empty() ? std::string(paths::kNginxRuntimeDir) : runtime_path) +
         "/run/nginx.pid";
}

std::string GetBinaryHash(const std::string& path) {
  auto fd = OpenForReading(path);
  if (!fd) {
    log::Logf("[Nginx] Warning: Could not hash binary: {}", fd.error().Message());
    return "";
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing and is simply repeated. Any other error
    // drops the digest and returns an empty string, so a hash over part of the file never reaches
    // the record.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::Logf("[Nginx] Warning: Could not hash binary: {}",
                Error::FromErrno("read " + path, errno).Message());
      EVP_MD_CTX_free(md);
      return "";
    }
    if (n == 0) break;
    // The file is fed in pieces of at most 64 KiB, so memory use does not grow with the size of
    // the binary.
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  // Two digits per byte keep leading zeros: 0x0a is written as "0a", and the 16 bytes of an MD5
  // digest make 32 characters.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<NginxRuntime> NginxInitializer::Initialize(const Context& ctx) {
  log::Logf("[Nginx] Starting nginx runtime detection...");
  control::NginxRuntime desc = control::DefaultRuntime();
  Detector detector(desc);
  // Detection fills desc through the reference the detector was given, which is why the code below
  // reads desc and not the returned value.
  if (!detector.Detect()) {
    log::Logf("[Nginx] Nginx not found in standard paths, trying custom paths...");
    auto custom = detector.DetectWithCustomPaths(StandardSearchPaths());
    if (!custom) {
      log::Logf("[Nginx] Nginx detection failed: {}", custom.error().Message());
      // A host without nginx is not an error for the caller. It receives the stored row as a
      // success and has to look at IsInstalled.
      return createUninstalledRecord(ctx);
    }
  }
  log::Logf("[Nginx] Detected nginx at: {}", desc.BinaryPath);

  Manager manager = NewManagerWithRuntime(desc, runner_);
  auto version = manager.GetVersion(ctx);
  // A failed read only costs detail: info holds whatever could be parsed, possibly nothing, and
  // the steps below cope with an empty version and an empty flag list.
  if (version.error) {
    log::Logf("[Nginx] Warning: Failed to get version info: {}", version.error->Message());
  }
  const VersionInfo& info = version.info;
  setStandardPaths(desc);
  // Order matters here. The pid path depends on the build flags, so the version is read first, and
  // SetCustomPidFile also changes the metrics collector's pid file, so it must come before
  // GetMetrics.
  const std::string pid_path = GetPidPath(desc.ConfigPath, info.CompileFlags, desc.RuntimePath);
  manager.SetCustomPidFile(pid_path);
  NginxMetrics sample = manager.GetMetrics(ctx);
  const std::string hash = GetBinaryHash(desc.BinaryPath);

  const auto now = Clock::now();
  NginxRuntime r = BaseRecord(now);
  r.Status = sample.Running ? "running" : "stopped";
  r.IsInstalled = true;
  r.ManagementMode = "full";
  r.ConfigMode = "full";
  r.InstallSource = "discovered";
  r.DetectedVersion = info.Version;
  r.BinaryHash = hash;
  r.ConfigureArguments = fmt::format("{}", fmt::join(info.CompileFlags, " "));
  r.NginxBinaryPath = desc.BinaryPath;
  r.NginxConfigPath = desc.ConfigPath;
  r.NginxPidPath = pid_path;
  // Replaces the default that BaseRecord put in with the path from the description.
  r.NginxModulesPath = desc.ModulesPath;
  const FeatureFlags f = DeriveFeatureFlags(info.Modules, info.CompileFlags);
  r.SupportsHTTP2 = f.http2;
  r.SupportsHTTP3 = f.http3;
  r.SupportsStream = f.stream;
  r.SupportsMail = f.mail;
  r.SupportsBrotli = f.brotli;
  r.SupportsGeoIP2 = f.geoip2;
  r.SupportsModSecurity = f.modsecurity;
  r.SupportsLua = f.lua;
  r.MetricsEnabled = true;
  // A zero in the sample is not copied; the record's field then keeps the value it was constructed
  // with.
  if (sample.MasterPID != 0) r.MasterPID = sample.MasterPID;
  if (sample.WorkerProcesses != 0) r.WorkerCount = sample.WorkerProcesses;
  if (sample.UptimeSeconds != 0) r.UptimeSeconds = sample.UptimeSeconds;

  // An invalid configuration is recorded in the row and does not fail the call.
  ValidationResult test = Validator(desc.BinaryPath, desc.ConfigPath, runner_).ValidateConfig(ctx);
  r.LastValidationStatus = test.Valid ? "valid" : "invalid";
  // Errors holds the non-blank lines of the report, so this keeps the first of them. The list can
  // be empty when the test failed without printing anything.
  if (!test.Valid && !test.Errors.empty()) r.LastValidationError = test.Errors.front();
  // The clock is read again because the steps since `now`, above all the test with its limit of 60
  // s, can take noticeable time.
  r.LastValidationAt = Clock::now();

  // r is moved from here on; the log lines below and the return value use the row the repository
  // handed back.
  auto stored = repository_.CreateOrUpdateSingleton(ctx, std::move(r));
  if (!stored) {
    log::Logf("[Nginx] Failed to store runtime info: {}", stored.error().Message());
    return Fail(stored.error());
  }
  log::Logf("[Nginx] Successfully initialized nginx runtime (ID: {}, single-node)", stored->ID);
  log::Logf("[Nginx] Binary: {}", stored->NginxBinaryPath);
  log::Logf("[Nginx] Config: {}", stored->NginxConfigPath);
  log::Logf("[Nginx] Version: {}", stored->DetectedVersion);
  log::Logf("[Nginx] Status: {} (Running: {}, PID: {}, Workers: {})", stored->Status,
            sample.Running, sample.MasterPID, sample.WorkerProcesses);
  return stored;
}

Result<NginxRuntime> NginxInitializer::createUninstalledRecord(const Context& ctx) {
  log::Logf("[Nginx] Creating uninstalled nginx record");
  NginxRuntime r = BaseRecord(Clock::now());
  r.Status = "unknown";
  r.IsInstalled = false;
  r.ManagementMode = "unmanaged";
  r.ConfigMode = "readonly";
  r.InstallSource = "not-found";
  // These paths are defaults, not findings: no executable passed the search.
  r.NginxBinaryPath = paths::kNginxOwnBinary;
  r.NginxConfigPath = paths::kNginxConfigDir;
  r.NginxPidPath = paths::kNginxUninstalledPidFile;
  auto stored = repository_.CreateOrUpdateSingleton(ctx, std::move(r));
  if (!stored) {
    log::Logf("[Nginx] Failed to store uninstalled record: {}", stored.error().Message());
    return Fail(stored.error());
  }
  return stored;
}

Status NginxInitializer::UpdateMetrics(const Context& ctx, const std::string& runtime_id) {
  auto row = repository_.GetByID(ctx, runtime_id);
  if (!row) return Fail(Wrap(row.error(), "failed to get runtime"));
  // Two levels are checked: a failed query was handled above, while an empty result means there is
  // no such row. A row marked uninstalled gets the same not-found error.
  if (!*row || !(*row)->IsInstalled) {
    return Fail(Error("nginx not installed or runtime not found", Code::kNotFound));
  }
  // The row says where this host's nginx lives and which pid file it writes.
  Manager manager = managerFromRecord(**row, runner_);
  NginxMetrics sample = manager.GetMetrics(ctx);

  NginxRuntimeMetrics m;
  m.RuntimeID = (*row)->ID;
  m.ActiveConnections = sample.ActiveConnections;
  m.CPUPercent = sample.CPUUsage;
  m.MemoryBytes = static_cast<int64_t>(sample.MemoryUsage);
  m.CollectionSource = "agent";
  m.CollectedAt = Clock::now();
  // The sample is stored first; if that fails, the call returns before the row's process fields
  // are updated.
  if (auto stored = repository_.StoreMetrics(ctx, m); !stored) {
    return Fail(Wrap(stored.error(), "failed to store metrics"));
  }
  // Status, master pid, worker count and uptime are matched by position. Unlike in Initialize,
  // zeros are passed on too, so a stopped nginx does not go on being described by the numbers of
  // its last run.
  return repository_.UpdateProcessFields(
      ctx, (*row)->ID,
      ProcessFields{sample.Running ? "running" : "stopped", sample.MasterPID,
                    sample.WorkerProcesses, sample.UptimeSeconds});
}

}  // namespace tarnhold::nginx
