/*
 * Takes snapshots of the nginx processes by reading /proc, with pgrep and ps as separate probes
 * that CollectMetrics does not call. CollectMetrics first settles on a master pid, then derives
 * the workers, uptime, memory and CPU use from that pid. Text from /proc, pid files and program
 * output goes through strict parsers, and a failure at any stage becomes 0, an empty list or
 * nullopt instead of an error. The one piece of state shared between collectors is the table of
 * earlier CPU samples, which a mutex guards.
 */
#include "nginx/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>

#include "base/fd.h"
#include "base/format.h"
#include "base/paths.h"
#include "nginx/detector.h"

namespace tarnhold::nginx {
namespace {

constexpr std::string_view kMasterTitle = "nginx: master process";
constexpr std::string_view kWorkerTitle = "nginx: worker process";

std::string ProcPath(int pid, std::string_view leaf) {
  return std::string(paths::kProcDir) + "/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::optional<std::string> ReadSmall(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// The command line with its NUL separators turned into spaces.
std::string Cmdline(int pid) {
  // A process that has exited gives an empty string, which fails the title checks of the callers.
  auto raw = ReadSmall(ProcPath(pid, "cmdline")).value_or("");
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

// Succeeds only when the whole view is one number that fits T: "1234\n", "+5" and "12 34" all give
// nullopt, so callers trim whitespace first.
template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Returns 0 for an unreadable file, bad content or a pid that is not a live master, so callers can
// test the result directly as a condition.
int MasterFromFile(const std::string& path) {
  auto content = ReadSmall(path);
  if (!content) return 0;
  auto pid = ParsePidFile(*content);
  return pid && IsNginxMaster(*pid) ? *pid : 0;
}

std::vector<int> ProcPids() {
  std::vector<int> pids;
  DIR* dir = ::opendir(std::string(paths::kProcDir).c_str());
  if (dir == nullptr) return pids;
  while (dirent* e = ::readdir(dir)) {
    // The directory also holds entries such as "self" and "uptime"; the strict parse drops these
    // and keeps the process directories.
    if (auto pid = ParseNumber<int>(e->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

long TicksPerSecond() {
  static const long kTicks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    // The fallback keeps the divisor positive, since callers divide by this value.
    return t > 0 ? t : 100;
  }();
  return kTicks;
}

// The previous CPU sample of each master, shared by every collector.
struct CpuSample {
  // Tells a master from a later process that was given the same pid.
  uint64_t starttime = 0;
  uint64_t ticks = 0;
  std::chrono::steady_clock::time_point at;
};
std::mutex& CpuMu() {
  static std::mutex mu;
  return mu;
}
std::map<int, CpuSample>& CpuSamples() {
  static std::map<int, CpuSample> samples;  // guarded by CpuMu()
  return samples;
}

std::vector<int> ParsePidLines(std::string_view out) {
  std::vector<int> pids;
  for (auto line : SplitLines(out)) {
    if (auto pid = ParseNumber<int>(TrimSpace(line))) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace

std::optional<int> ParsePidFile(std::string_view content) {
  auto pid = ParseNumber<int>(TrimSpace(content));
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ..." where comm may hold spaces and parentheses:
  // it ends at the last ')'.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat st;
  auto pid = ParseNumber<int>(TrimSpace(text.substr(0, open)));
  if (!pid) return std::nullopt;
  st.pid = *pid;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  size_t i = close + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  auto field = [&](size_t n) -> std::string_view {
    // Numbers follow the stat layout, where state is field 3: field(14) reads fields[11] and
    // field(22) reads fields[19].
    return n - 3 < fields.size() ? fields[n - 3] : std::string_view();
  };
  // Field 22, the start time, is the last one needed, and it exists only with 20 entries after the
  // command name.
  if (fields.size() < 20) return std::nullopt;
  st.ppid = ParseNumber<int>(field(4)).value_or(0);
  st.utime = ParseNumber<uint64_t>(field(14)).value_or(0);
  st.stime = ParseNumber<uint64_t>(field(15)).value_or(0);
  st.starttime = ParseNumber<uint64_t>(field(22)).value_or(0);
  return st;
}

bool IsNginxMaster(int pid) {
  if (pid <= 0) return false;
  auto comm = ReadSmall(ProcPath(pid, "comm"));
  if (!comm || TrimSpace(*comm) != "nginx") return false;
  // Workers also have the comm "nginx", so the title is what singles out the master.
  return Cmdline(pid).starts_with(kMasterTitle);
}

int FindMasterFromPidFiles(const std::string& pid_file) {
  if (int pid = MasterFromFile(pid_file)) return pid;
  for (auto fallback : paths::kNginxFallbackPidFiles) {
    if (int pid = MasterFromFile(std::string(fallback))) return pid;
  }
  return 0;
}

MetricsCollector::MetricsCollector(std::string binary_path, std::string config_path,
                                   std::string status_url, std::string pid_file,
                                   tarnhold::Executor& runner)
    : binaryPath_(std::move(binary_path)),
      configPath_(std::move(config_path)),
      statusURL_(std::move(status_url)),
      pidFile_(std::move(pid_file)),
      runner_(&runner) {}

std::pair<int, bool> MetricsCollector::GetMasterPID(const Context&) const {
  // A master found through a pid file is accepted without comparing its executable; binaryPath_
  // matters only in the scan below.
  if (int pid = FindMasterFromPidFiles(pidFile_)) return {pid, true};
  // The process table: a master whose title names our executable (the
  // title reads "nginx: master process /usr/sbin/nginx -c ...").
  for (int pid : ProcPids()) {
    if (!IsNginxMaster(pid)) continue;
    if (binaryPath_.empty() || Cmdline(pid).find(binaryPath_) != std::string::npos) {
      return {pid, true};
    }
  }
  return {0, false};
}

std::vector<int> MetricsCollector::GetWorkerPIDs(int master_pid) const {
  std::vector<int> workers;
  if (master_pid <= 0) return workers;
  for (int pid : ProcPids()) {
    auto text = ReadSmall(ProcPath(pid, "stat"));
    // A process may exit between the listing and this read; it is then skipped.
    if (!text) continue;
    auto st = ParseProcStat(*text);
    if (!st || st->ppid != master_pid) continue;
    // Being a child is not enough: nginx's cache manager, for example, has the same parent but
    // another title.
    if (Cmdline(pid).starts_with(kWorkerTitle)) workers.push_back(pid);
  }
  return workers;
}

int64_t MetricsCollector::GetUptimeSeconds(int pid) const {
  if (pid <= 0) return 0;
  auto stat = ReadSmall(ProcPath(pid, "stat"));
  auto uptime = ReadSmall(std::string(paths::kProcDir) + "/uptime");
  if (!stat || !uptime) return 0;
  auto st = ParseProcStat(*stat);
  if (!st) return 0;
  std::string_view up = *uptime;
  // Keeps the whole seconds of the first figure: "12345.67 54321.00" becomes "12345". With a start
  // time of 1000000 ticks at 100 per second, the uptime is 12345 - 10000 = 2345 s.
  up = up.substr(0, up.find(' '));
  up = up.substr(0, up.find('.'));
  auto boot_seconds = ParseNumber<int64_t>(up);
  if (!boot_seconds) return 0;
  int64_t elapsed = *boot_seconds - static_cast<int64_t>(st->starttime / TicksPerSecond());
  return elapsed > 0 ? elapsed : 0;
}

uint64_t MetricsCollector::GetProcessMemory(int pid) const {
  if (pid <= 0) return 0;
  auto status = ReadSmall(ProcPath(pid, "status"));
  if (!status) return 0;
  for (std::string_view line : SplitLines(*status)) {
    if (!line.starts_with("VmRSS:")) continue;
    // The value is in kB: "VmRSS:   5124 kB" is cut to "5124" and returned as 5246976 bytes.
    line = TrimSpace(line.substr(6));
    line = line.substr(0, line.find_first_of(" \t"));
    if (auto kb = ParseNumber<uint64_t>(line)) return *kb * 1024;
  }
  return 0;
}

// Each call also replaces the stored sample, so a call from any collector starts a new interval
// for the next one. With 150 more ticks at 100 per second over 5 s, the result is 1.5 / 5 * 100 =
// 30; several busy workers can push it above 100.
double MetricsCollector::GetProcessCPU(int master_pid, const std::vector<int>& workers) const {
  if (master_pid <= 0) return 0;
  auto master_text = ReadSmall(ProcPath(master_pid, "stat"));
  if (!master_text) return 0;
  auto master = ParseProcStat(*master_text);
  if (!master) return 0;
  uint64_t ticks = master->utime + master->stime;
  for (int w : workers) {
    if (auto text = ReadSmall(ProcPath(w, "stat"))) {
      if (auto st = ParseProcStat(*text)) ticks += st->utime + st->stime;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  // Taken after the /proc reads, so that other threads do not wait on them.
  std::lock_guard lock(CpuMu());
  auto& samples = CpuSamples();
  double percent = 0;
  auto it = samples.find(master_pid);
  // The sum can fall when a worker exits and its ticks drop out; the unsigned subtraction below
  // would then wrap. In that case, or when the pid was reused, the result is 0 and the new sample
  // becomes the baseline.
  if (it != samples.end() && it->second.starttime == master->starttime &&
      ticks >= it->second.ticks) {
    const double wall = std::chrono::duration<double>(now - it->second.at).count();
    // The clock was read before locking, so another thread may have stored a later sample, making
    // the interval zero or negative.
    if (wall > 0) {
      percent = static_cast<double>(ticks - it->second.ticks) / TicksPerSecond() / wall * 100.0;
    }
  }
  // Clearing invalidates the iterator, so this must come after its last use. Other masters then
  // report 0 at their next snapshot.
  if (samples.size() > 64) samples.clear();  // masters come and go; keep it small
  samples[master_pid] = CpuSample{master->starttime, ticks, now};
  return percent;
}

NginxMetrics MetricsCollector::CollectMetrics(const Context& ctx) const {
  NginxMetrics m;
  m.Timestamp = std::chrono::system_clock::now();
  m.BinaryPath = binaryPath_;
  m.ConfigPath = configPath_;
  auto [pid, found] = GetMasterPID(ctx);
  m.Running = found;
  m.MasterPID = pid;
  m.Status = found ? "running" : "stopped";
  // For a stopped nginx the process figures keep their zero defaults.
  if (found) {
    m.WorkerPIDs = GetWorkerPIDs(pid);
    m.WorkerProcesses = static_cast<int>(m.WorkerPIDs.size());
    m.UptimeSeconds = GetUptimeSeconds(pid);
    // Resident memory of the master alone, whereas the CPU figure includes the workers.
    m.MemoryUsage = GetProcessMemory(pid);
    m.CPUUsage = GetProcessCPU(pid, m.WorkerPIDs);
  }
  return m;
}

int MetricsCollector::GetPIDViaPsCommand(const Context& ctx) const {
  ProcessOptions opts;
  opts.argv = {"pgrep", "-f", binaryPath_};
  auto res = RunWithLimit(*runner_, ctx, opts, "pgrep", kProbeTimeout);
  if (!res || !res->Success()) return 0;
  // With -f, pgrep matches whole command lines, so unrelated processes mentioning the path can be
  // listed; the first real master wins.
  for (int pid : ParsePidLines(TrimSpace(res->out))) {
    if (IsNginxMaster(pid)) return pid;
  }
  return 0;
}

std::vector<int> MetricsCollector::GetWorkerPIDsViaPgrep(const Context& ctx, int master_pid) const {
  ProcessOptions opts;
  opts.argv = {"pgrep", "-P", std::to_string(master_pid), "-f", binaryPath_};
  auto res = RunWithLimit(*runner_, ctx, opts, "pgrep", kProbeTimeout);
  if (!res || !res->Success()) return {};
  // The pids are returned as pgrep lists them, without the title check that GetWorkerPIDs makes.
  return ParsePidLines(res->out);
}

int MetricsCollector::GetWorkerCountFromProcessName(const Context& ctx) const {
  for (const std::string& pattern : {std::string(kWorkerTitle), binaryPath_}) {
    ProcessOptions opts;
    opts.argv = {"pgrep", "-fc", pattern};
    auto res = RunWithLimit(*runner_, ctx, opts, "pgrep", kProbeTimeout);
    // The first run that succeeds decides the count, even if its output does not parse and gives
    // 0; the executable path is tried only when the title pattern fails.
    if (res && res->Success()) return ParseNumber<int>(TrimSpace(res->out)).value_or(0);
  }
  return 0;
}

int64_t MetricsCollector::GetUptimeSecondsViaPs(const Context& ctx, int pid) const {
  if (pid <= 0) return 0;
  ProcessOptions opts;
  // The trailing "=" suppresses the column header, leaving just the elapsed seconds for the strict
  // parse.
  opts.argv = {"ps", "-o", "etimes=", "-p", std::to_string(pid)};
  auto res = RunWithLimit(*runner_, ctx, opts, "ps", kProbeTimeout);
  if (!res || !res->Success()) return 0;
  return ParseNumber<int64_t>(TrimSpace(res->out)).value_or(0);
}

}  // namespace tarnhold::nginx
